// A Windows 9x drive letter whose sectors move through the VWIN32 device's logical-sector
// services (the form the running Windows 9x release supports) instead of the interrupt service.
#pragma once

#include <cstdint>

#include "disk/BlockDeviceDosDrive.h"
#include "platform/Win32File.h"

namespace Varno {
namespace Disk {

class BlockDeviceVolumeLetter9x : public BlockDeviceDosDrive {
public:
    // `drive`: 0 = A. Throws XDiskError "Can't reset device." when the drive cannot be reset,
    // and when DOS reports no parameters for it.
    explicit BlockDeviceVolumeLetter9x(uint32_t drive);
    ~BlockDeviceVolumeLetter9x() override;

protected:
    void transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer) override;

private:
    Core::CountedPtr<Win32::Win32File> device_;
};

typedef Core::CountedPtr<BlockDeviceVolumeLetter9x> BlockDeviceVolumeLetter9xPtr;

}  // namespace Disk
}  // namespace Varno
