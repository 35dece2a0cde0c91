// A physical drive behind the block-device interface.
#pragma once

#include <cstdint>

#include "disk/BlockDevice.h"
#include "disk/DiskDrive.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Disk {

// The handlers return true once they have dealt with a request; a failed conversion to cylinder,
// head and sector returns false instead. Transfers pass the request's range to the drive without
// comparing it with getBlockCount().
class BlockDeviceDisk : public BlockDevice, public IoRequestHandler {
public:
    // `bypass` goes with every transfer to the drive.
    BlockDeviceDisk(DiskDrivePtr drive, bool bypass);
    ~BlockDeviceDisk() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;
    // True also when the drive's count is not exact, even if it equals the maximum.
    bool canExtend() override;
    void extendToMaximum() override;
    uint64_t getMaximumBlockCount() override;
    void setBlockCount(uint64_t count) override;

    bool handleRead(IoRequestRead& request) override;
    bool handleWrite(IoRequestWrite& request) override;
    bool handleVerify(IoRequestVerify& request) override;
    bool handleGetChsGeometry(IoRequestGetChsGeometry& request) override;
    bool handleChsToLba(IoRequestChsToLba& request) override;
    bool handleLbaToChs(IoRequestLbaToChs& request) override;
    bool handleGetPreferredBlockCount(IoRequestGetPreferredBlockCount& request) override;
    bool handleGetExtents(IoRequestGetExtents& request) override;
    bool handleBlockCallback(IoRequestBlockCallback& request) override;
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) override;
    bool handleLock(IoRequestLock& request) override;
    bool handleUnlock(IoRequestUnlock& request) override;

    const DiskDrivePtr& getDrive() const { return drive_; }

private:
    // Size reported to callers, separate from the drive's own count. It is set at construction and
    // changed only by extendToMaximum and setBlockCount. It must stay declared before drive_ or
    // after it without the constructor relying on drive_.
    uint64_t blockCount_;
    DiskDrivePtr drive_;
    bool bypass_;
};

}  // namespace Disk
}  // namespace Varno
