// A Windows 9x drive letter as a block device, through the DOS absolute-disk services
// (interrupts 25h/26h, or 21h function 7305h on FAT32 volumes), and the DOS drive queries.
#pragma once

#include <cstdint>
#include <string>

#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Disk {

class BlockDeviceDosDrive : public BlockDevice, public IoRequestHandler {
public:
    // `drive`: 0 = A. Null when DOS reports no parameters for the drive.
    static Core::CountedPtr<BlockDeviceDosDrive> make(uint32_t drive);
    ~BlockDeviceDosDrive() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;
    std::string getVolumePath() override;

    bool handleRead(IoRequestRead& request) override;
    bool handleWrite(IoRequestWrite& request) override;
    bool handleVerify(IoRequestVerify& request) override;
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) override;
    bool handleGetChsGeometry(IoRequestGetChsGeometry& request) override;
    bool handleChsToLba(IoRequestChsToLba& request) override;
    bool handleLbaToChs(IoRequestLbaToChs& request) override;
    bool handleGetExtents(IoRequestGetExtents& request) override;
    bool handleLock(IoRequestLock& request) override;
    bool handleUnlock(IoRequestUnlock& request) override;

    bool usesExtendedServices() const { return extended_; }

protected:
    explicit BlockDeviceDosDrive(uint32_t drive);
    // The drive's parameters from DOS; false when it reports none.
    bool loadParameters();
    virtual void transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer);

    uint32_t drive_;
    uint64_t bytesPerSector_ = 0, sectorCount_ = 0, heads_ = 0, sectorsPerTrack_ = 0, hiddenSectors_ = 0;
    bool extended_ = false;
};

// DOS IOCTL 440Dh, CX = 486Fh (falling back to 086Fh): the 16-byte drive map of `letter`.
bool getDriveMapInfo(char letter, uint8_t buffer[16]);
// 7 mapped to another letter, 0 unknown, 6 substituted, 4 CD-ROM, 5 remote, 1 removable,
// 2 or 3 by the device parameters (fixed disk or other).
int getDriveType(uint32_t drive);

}  // namespace Disk
}  // namespace Varno
