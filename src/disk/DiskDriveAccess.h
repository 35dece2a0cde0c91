// One way of reaching the sectors of one physical disk (NT device I/O, BIOS Int 13h, extended
// Int 13h, SCSI). A drive holds several and chooses among them.
#pragma once

#include <cstdint>
#include <string>

#include "core/CountedPtr.h"
#include "core/GenericError.h"
#include "platform/AsyncIo.h"

namespace Varno {
namespace Disk {

// Identity kinds shared by drives and methods.
enum DiskIdKind {
    IdModel = 1,
    IdSerial = 2,
    IdFirmware = 3,
    IdScsiVendor = 11,
    IdScsiProduct = 12,
    IdScsiRevision = 13,
    IdScsiSerial = 14,
    IdBiosUnit = 101,
    IdNtDiskNumber = 102,
};

class DiskDriveAccess {
public:
    virtual ~DiskDriveAccess();
    virtual uint64_t getBlockCount() = 0;
    virtual uint64_t getBytesPerSector() = 0;
    virtual uint64_t getMaximumBlockCount();
    virtual bool setBlockCount(uint64_t count);
    virtual uint64_t getMaxTransferBlocks() = 0;
    virtual uint64_t getMaxAsyncBlocks() = 0;
    virtual bool bypassesBios();
    // Blocks are absolute sectors; a count of 0 does nothing; failures throw XDiskError.
    virtual void read(uint64_t block, uint64_t count, void* buffer) = 0;
    virtual void write(uint64_t block, uint64_t count, const void* buffer) = 0;
    virtual void verify(uint64_t block, uint64_t count) = 0;
    virtual bool supportsLocking();
    virtual bool lock(int level);
    virtual bool unlock(int level);
    virtual bool supportsAsyncIo();
    virtual bool isAsyncIoUnsafe();
    virtual void completeUnsafeAsyncIos();
    virtual Core::CountedPtr<Utilities::AsyncIo> asyncRead(uint64_t block, uint64_t count, void* buffer);
    virtual Core::CountedPtr<Utilities::AsyncIo> asyncWrite(uint64_t block, uint64_t count, const void* buffer);
    virtual bool hasGeometry();
    virtual uint64_t getSectorsPerTrack();
    virtual uint64_t getCylinders();
    virtual uint64_t getHeads();
    virtual bool isBiosMapped();
    virtual void reset();
    virtual bool hasId(int kind) = 0;
    virtual std::string getAsciiId(int kind) = 0;
    virtual uint32_t getNumericId(int kind) = 0;
    virtual bool hasSerialNumber();
    virtual std::string getSerialNumber();
    virtual bool hasModelNumber();
    virtual std::string getModelNumber();
    virtual bool hasDriveNumber();
    virtual uint32_t getDriveNumber();
    virtual uint32_t getSecondaryDriveNumber();
    virtual int getSubPriority();
    virtual int getPriority();
    virtual bool isFavoured();
    virtual bool isBlockCountExact();
    virtual bool isRemovable();
    // Reads sector 0; the error chain of the failure, or null. Never throws.
    virtual Core::ErrorPtr testReadAccess();
    virtual std::string getName() = 0;
};

typedef Core::CountedPtr<DiskDriveAccess> DiskDriveAccessPtr;

}  // namespace Disk
}  // namespace Varno
