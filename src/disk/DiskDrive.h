// A physical disk: its identity and geometry (the descriptor that extents point at), and the
// uniform transfer interface over its access methods.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/CountedPtr.h"

namespace Varno {
namespace Disk {

// Geometry and the identities looked up by kind must come from the derived class, while model,
// serial and drive number have defaults meaning absent. A class that overrides one of those
// getters should override its has method too, or callers that ask first will not see the value.
class DiskDriveDescriptor {
public:
    virtual ~DiskDriveDescriptor();
    virtual uint64_t getBlockCount() = 0;
    virtual uint64_t getBytesPerSector() = 0;
    virtual uint64_t getCylinders() = 0;
    virtual uint64_t getHeads() = 0;
    virtual uint64_t getSectorsPerTrack() = 0;
    // The kinds are the DiskIdKind values, such as 2 for a serial number.
    virtual bool hasId(int kind) = 0;
    virtual std::string getAsciiId(int kind) = 0;
    virtual uint32_t getNumericId(int kind) = 0;
    virtual uint32_t isFloppy() = 0;
    virtual bool hasModelNumber();
    virtual std::string getModelNumber();
    virtual bool hasSerialNumber();
    virtual std::string getSerialNumber();
    virtual bool hasDriveNumber();
    virtual uint32_t getDriveNumber();
    virtual uint32_t getSecondaryDriveNumber();
};

// A transfer started by a drive; complete() makes its errors surface as a synchronous one's.
class DiskAsyncIo {
public:
    // Virtual, because transfers are held and destroyed through pointers to this base.
    virtual ~DiskAsyncIo();
    virtual bool isComplete() = 0;
    virtual void complete(uint32_t timeoutMilliseconds) = 0;
};

typedef Core::CountedPtr<DiskAsyncIo> DiskAsyncIoPtr;

// Adds no defaults for the transfer and locking methods, so a concrete drive has to implement
// them, including the asynchronous ones.
class DiskDrive : public DiskDriveDescriptor {
public:
    virtual uint64_t getReportedBlockCount() = 0;
    virtual uint64_t getMaximumBlockCount() = 0;
    virtual bool setBlockCount(uint64_t count, bool persistent) = 0;
    virtual uint64_t getPreferredBlockCount() = 0;
    // Counts are in blocks, not bytes: the buffer needs count times the sector size, so 8 blocks
    // of 512 bytes take 4096.
    virtual void read(uint64_t block, uint64_t count, void* buffer, bool bypass) = 0;
    virtual void write(uint64_t block, uint64_t count, const void* buffer, bool bypass) = 0;
    virtual void verify(uint64_t block, uint64_t count, bool bypass) = 0;
    virtual bool lock(int level) = 0;
    virtual bool unlock(int level) = 0;
    virtual void reset() = 0;
    virtual bool canUseAsyncIo() = 0;
    virtual bool hasUnsafeAsyncIos() = 0;
    virtual void completeUnsafeAsyncIos() = 0;
    virtual uint64_t getPreferredAsyncBlockCount() = 0;
    // The caller's buffer must stay alive and in place until the transfer has completed, not just
    // until this call returns.
    virtual DiskAsyncIoPtr asyncRead(uint64_t block, uint64_t count, void* buffer, bool bypass) = 0;
    virtual DiskAsyncIoPtr asyncWrite(uint64_t block, uint64_t count, const void* buffer, bool bypass) = 0;
    virtual bool isBlockCountExact() = 0;
    virtual void diagnostic(std::ostream& out) = 0;
    virtual bool isRemovable() = 0;
};

typedef Core::CountedPtr<DiskDrive> DiskDrivePtr;

}  // namespace Disk
}  // namespace Varno
