// A volume of the NT family ("\\.\C:") as a block device, with its extents on the physical
// disks and the volume locks that raw writing needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Win32 {
class Win32File;
}
namespace Disk {

class BlockDeviceNtVolume : public BlockDevice {
public:
    struct Extent {
        uint32_t diskNumber;
        uint64_t start;  // on that disk, in sectors
        uint64_t count;
    };

    // Null when the volume cannot be opened or has no extents.
    static Core::CountedPtr<BlockDeviceNtVolume> make(const std::string& path);
    ~BlockDeviceNtVolume() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;
    void handleIoRequest(IoRequest& request) override;
    std::string getVolumePath() override;
    // The drive root ("C:\") of a volume opened by its volume name.
    void setRootPath(const std::string& root) { root_ = root; }

    const std::vector<Extent>& getVolumeExtents() const;
    // The number after "\Harddisk" in a device name such as "\Device\Harddisk1\Partition2".
    static bool diskNumberFromDeviceName(const std::string& name, uint32_t& number);

    class Imp;

private:
    explicit BlockDeviceNtVolume(Imp* imp);
    Imp* imp_;
    std::string root_;
};

typedef Core::CountedPtr<BlockDeviceNtVolume> BlockDeviceNtVolumePtr;

// The volumes of the NT family: every volume name where the system can list them (Windows 2000
// and later), else one per drive letter.
class BlockDeviceNtVolumeManager {
public:
    BlockDeviceNtVolumeManager();
    uint32_t getBlockDeviceNtVolumeCount();
    BlockDeviceNtVolumePtr getBlockDeviceNtVolume(uint32_t index);
    // The volume whose root path is `root` ("C:\"), or null.
    BlockDeviceNtVolumePtr findBlockDevice(const std::string& root);

private:
    bool loadBlockDeviceNtVolumesW2k();
    void loadBlockDeviceNtVolumesNt();

    std::vector<BlockDeviceNtVolumePtr> volumes_;
};

}  // namespace Disk
}  // namespace Varno
