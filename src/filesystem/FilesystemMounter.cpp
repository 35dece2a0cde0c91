#include "filesystem/FilesystemMounter.h"

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Filesystem {

DeviceLock::DeviceLock(const Disk::BlockDevicePtr& device, int level, bool force) : device_(device), level_(level) {
    granted_ = device_->lock(level_, force, &inUse_);
}

DeviceLock::~DeviceLock() {
    if (!granted_) return;
    try {
        device_->unlock(level_);
    } catch (...) {
    }
}

namespace {
FilesystemMounter* theMounter = nullptr;

void destroyMounter() {
    VARNO_TRACE("FilesystemMounter", "destroy");
    FilesystemMounter* m = theMounter;
    theMounter = nullptr;
    delete m;
}
}  // namespace

FilesystemMounter& FilesystemMounter::instance() {
    if (!theMounter) {
        // The manager first, so that it outlives the mounter that observes it.
        FilesystemManager::instance();
        theMounter = new FilesystemMounter();
        Core::registerAtExit(destroyMounter);
    }
    return *theMounter;
}

FilesystemMounter::FilesystemMounter() { VARNO_TRACE("FilesystemMounter", "constructor"); }

FilesystemMounter::~FilesystemMounter() {
    VARNO_TRACE("FilesystemMounter", "destructor");
    // Volumes flush as they go; the locks go after them.
    for (auto& m : mounted_) m.second.filesystem.reset();
    mounted_.clear();
}

FileBasedFilesystemPtr FilesystemMounter::mount(FilesystemError& error, const Disk::PartitionNodePtr& node,
                                                bool lockForce, int mountType, int forceType) {
    VARNO_TRACE("FilesystemMounter", "mount");
    error.clear();
    FilesystemManager& manager = FilesystemManager::instance();
    FilesystemType* type = manager.getFilesystemType(node);
    if (!type) {
        error.set(FilesystemError::NotRecognized);
        return FileBasedFilesystemPtr();
    }
    FilesystemMountFacet* facet = type->getFacet<FilesystemMountFacet>();
    if (!facet) {
        error.set(FilesystemError::NotSupported);
        return FileBasedFilesystemPtr();
    }
    std::unique_ptr<DeviceLock> lock(new DeviceLock(node->getBlockDevice(), 1, lockForce));
    if (!lock->isGranted()) {
        error.set(FilesystemError::ShareViolation);
        return FileBasedFilesystemPtr();
    }
    FilesystemRecognitionPtr record = manager.getRecognition(node);
    FileBasedFilesystemPtr fs = facet->mount(error, node, record, mountType, forceType);
    if (!fs) return fs;
    Mounted& m = mounted_[node.get()];
    m.filesystem.reset();
    m.lock.reset();
    m.node = node;
    m.lock = std::move(lock);
    m.filesystem = fs;
    return fs;
}

bool FilesystemMounter::isFilesystemMounted(const Disk::PartitionNodePtr& node) const {
    VARNO_TRACE("FilesystemMounter", "isFilesystemMounted");
    return mounted_.count(node.get()) != 0;
}

void FilesystemMounter::onPrepareForFormat(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("FilesystemMounter", "onPrepareForFormat");
    auto it = mounted_.find(node.get());
    if (it == mounted_.end()) return;
    it->second.filesystem.reset();
    it->second.lock.reset();
    mounted_.erase(it);
}

}  // namespace Filesystem
}  // namespace Varno
