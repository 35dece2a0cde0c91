// The sectors of a partition drive as a block device of the FAT engine: a window of an emulated
// disk's image. Its writes are the filesystem driver's own, so they make nothing stale.
#pragma once

#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"
#include "emulation/EmulatedFilesystemDriver.h"

namespace Varno {
namespace Emulation {

class FatDriveDevice : public Disk::BlockDevice, public Disk::IoRequestHandler {
public:
    explicit FatDriveDevice(const PartitionVolume& volume) : v_(volume) {}

    uint64_t getBytesPerBlock() override { return v_.disk.bytesPerSector; }
    uint64_t getBlockCount() override { return v_.count; }
    void handleIoRequest(Disk::IoRequest& request) override;

    bool handleRead(Disk::IoRequestRead& request) override;
    bool handleWrite(Disk::IoRequestWrite& request) override;
    bool handleVerify(Disk::IoRequestVerify& request) override;
    bool handleGetChsGeometry(Disk::IoRequestGetChsGeometry& request) override;
    bool handleGetExtents(Disk::IoRequestGetExtents& request) override;
    bool handleAbsoluteLbaBlock(Disk::IoRequestAbsoluteLbaBlock& request) override;
    bool handleLock(Disk::IoRequestLock& request) override;
    bool handleUnlock(Disk::IoRequestUnlock& request) override;
    // The image's data reaches its medium.
    bool handleSync(Disk::IoRequestSync& request) override;

private:
    void check(uint64_t block, uint64_t count) const;
    PartitionVolume v_;
};

}  // namespace Emulation
}  // namespace Varno
