// Access to a disk through SCSI commands on a host adapter.
#pragma once

#include <cstdint>
#include <string>

#include "disk/AspiAdapter.h"
#include "disk/DiskDriveAccess.h"

namespace Varno {
namespace Disk {

// Objects come only from make and makeBios, because the constructor sends no command and leaves
// capacity and identity unset. An object they return has a non-zero block count and block length,
// which the limit methods rely on when they divide.
class DiskDriveAccessAspi : public DiskDriveAccess {
public:
    // Null when disabled, not a disk, not ready or without a capacity.
    // With `enableWriteCache`, a unit that supports it gets its write cache turned on.
    static Core::CountedPtr<DiskDriveAccessAspi> make(AspiAdapterPtr adapter, uint8_t target, uint8_t lun,
                                                      uint32_t unitIndex, bool enableWriteCache = false);
    // The method for the SCSI disk that the ASPI manager maps to BIOS unit `unit`, or null.
    static Core::CountedPtr<DiskDriveAccessAspi> makeBios(uint8_t unit, uint32_t unitIndex);
    ~DiskDriveAccessAspi() override;

    uint64_t getBlockCount() override;
    uint64_t getBytesPerSector() override;
    uint64_t getMaxTransferBlocks() override;
    uint64_t getMaxAsyncBlocks() override;
    bool bypassesBios() override;
    void read(uint64_t block, uint64_t count, void* buffer) override;
    void write(uint64_t block, uint64_t count, const void* buffer) override;
    void verify(uint64_t block, uint64_t count) override;
    bool supportsAsyncIo() override;
    // While a transfer is in flight the caller's buffer must stay valid; completeUnsafeAsyncIos
    // marks the point after which it may be released.
    bool isAsyncIoUnsafe() override;
    void completeUnsafeAsyncIos() override;
    Core::CountedPtr<Utilities::AsyncIo> asyncRead(uint64_t block, uint64_t count, void* buffer) override;
    Core::CountedPtr<Utilities::AsyncIo> asyncWrite(uint64_t block, uint64_t count, const void* buffer) override;
    bool isBiosMapped() override;
    void reset() override;
    bool hasId(int kind) override;
    std::string getAsciiId(int kind) override;
    uint32_t getNumericId(int kind) override;
    bool hasSerialNumber() override;
    std::string getSerialNumber() override;
    bool hasModelNumber() override;
    std::string getModelNumber() override;
    bool hasDriveNumber() override;
    uint32_t getDriveNumber() override;
    uint32_t getSecondaryDriveNumber() override;
    int getSubPriority() override;
    int getPriority() override;
    bool isFavoured() override;
    bool isBlockCountExact() override;
    bool isRemovable() override;
    Core::ErrorPtr testReadAccess() override;
    std::string getName() override;

    // True for disks whose last block number does not fit in 32 bits; they have no asynchronous
    // transfers.
    bool usesLongCommands() const { return long_; }

private:
    DiskDriveAccessAspi(AspiAdapterPtr adapter, uint8_t target, uint8_t lun, uint32_t unitIndex);
    // Null means success; errors are returned here and become exceptions only in transfer.
    Core::ErrorPtr command(const uint8_t* cdb, unsigned length, void* data, uint32_t bytes,
                           AspiAdapter::Direction direction, uint32_t timeout);
    Core::ErrorPtr testUnitReady();
    void bringUp();
    bool readCapacity();
    // Needs the full 36 bytes of standard INQUIRY data.
    void identify(const uint8_t* inquiry);
    void enableWriteCache();
    unsigned transferCommand(uint8_t op10, uint8_t op16, uint64_t block, uint64_t count, uint8_t cdb[16]) const;
    Core::CountedPtr<Utilities::AsyncIo> startAsync(uint8_t op10, uint8_t op16, uint64_t block, uint64_t count,
                                                    void* data, AspiAdapter::Direction direction);
    void transfer(uint8_t op10, uint8_t op16, int line, uint64_t block, uint64_t count, void* data,
                  AspiAdapter::Direction direction, uint32_t timeout);

    AspiAdapterPtr adapter_;
    uint8_t target_, lun_;
    uint32_t unitIndex_;
    // Both are 0 until readCapacity fills them in; the count is in blocks, the length in bytes.
    uint64_t blockCount_ = 0, blockLength_ = 0;
    // Set once by readCapacity and never cleared.
    bool long_ = false;
    bool removable_ = false;
    std::string ids_[4];  // vendor, product, revision, serial (kinds 11..14)
    std::string model_;
    // Tells whether unit_ means anything, since 0 is a valid unit as well.
    bool mapped_ = false;
    uint8_t unit_ = 0;
    // The latest asynchronous transfer, shared with the caller. It may be finished already; it is
    // dropped by completeUnsafeAsyncIos, which each new start calls first.
    Core::CountedPtr<Utilities::AsyncIo> outstanding_;
};

}  // namespace Disk
}  // namespace Varno
