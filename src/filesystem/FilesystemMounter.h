// Mounts recognised partitions under a device lock and keeps the mounted volumes. Per-call singleton.
#pragma once

#include <map>
#include <memory>

#include "disk/BlockDevice.h"
#include "disk/PartitionNode.h"
#include "filesystem/FileBasedFilesystem.h"
#include "filesystem/FilesystemManager.h"

namespace Varno {
namespace Filesystem {

// Holds a device lock while it lives; the release ignores errors.
class DeviceLock {
public:
    DeviceLock(const Disk::BlockDevicePtr& device, int level, bool force);
    ~DeviceLock();
    bool isGranted() const { return granted_; }
    bool isInUse() const { return inUse_; }

private:
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    Disk::BlockDevicePtr device_;
    int level_;
    bool granted_ = false;
    bool inUse_ = false;
};

class FilesystemMounter : public FilesystemManager::Observer {
public:
    static FilesystemMounter& instance();
    ~FilesystemMounter() override;

    FileBasedFilesystemPtr mount(FilesystemError& error, const Disk::PartitionNodePtr& node, bool lockForce,
                                 MountMode mountType, MountForce forceType);
    bool isFilesystemMounted(const Disk::PartitionNodePtr& node) const;
    void onPrepareForFormat(const Disk::PartitionNodePtr& node) override;

private:
    FilesystemMounter();
    struct Mounted {
        Disk::PartitionNodePtr node;
        std::unique_ptr<DeviceLock> lock;
        FileBasedFilesystemPtr filesystem;
    };
    std::map<Disk::PartitionNode*, Mounted> mounted_;
};

}  // namespace Filesystem
}  // namespace Varno
