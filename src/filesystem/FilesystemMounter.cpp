/*
 * Mounting takes the type and record from the manager, locks the node's block device, lets the
 * type's mount facet open the volume, and then stores lock and volume together in mounted_.
 * Wherever an entry is dropped, the volume goes before its lock, so that its last writes still
 * happen under the lock. As an observer of the manager, the mounter also gives up a node's volume
 * when a format is being prepared.
 */
#include "filesystem/FilesystemMounter.h"

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "filesystem/FatBpb.h"

namespace Varno {
namespace Filesystem {

DeviceLock::DeviceLock(const Disk::BlockDevicePtr& device, int level, bool force) : device_(device), level_(level) {
    granted_ = device_->lock(level_, force, &inUse_);
}

DeviceLock::~DeviceLock() {
    // A lock that was refused must not be released.
    if (!granted_) return;
    // An exception that left the destructor would end the program.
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

namespace {

// Why a device that carries a FAT boot sector's marks was still not taken, for the user.
Core::ErrorPtr refusalCause(const Disk::PartitionNodePtr& node) {
    Disk::BlockDevicePtr device = node->getBlockDevice();
    uint64_t blocks = device->getBlockCount();
    if (blocks == 0) return Core::ErrorPtr(new Core::ErrorString("the device is smaller than one sector"));
    uint64_t bps = device->getBytesPerBlock();
    // A null result means there is no cause to add to the plain "not recognised" error.
    if (bps < 512 || bps > 4096) return Core::ErrorPtr();
    FatBpb bpb(node, 0);
    const uint8_t* d = bpb.data();
    // A boot sector begins with a jump: E9, or EB with 90 as its third byte. EB 3C 90 passes, EB
    // 3C 00 does not.
    bool looksFat = d[0] == 0xE9 || (d[0] == 0xEB && d[2] == 0x90);
    if (!looksFat) return Core::ErrorPtr();
    const char* why = bpb.refusal(blocks);
    // Compared only when refusal() finds nothing, so its reason takes precedence.
    if (!why && bpb.bytesPerSector() != bps) why = "bytes per sector differ from the device's";
    if (!why) return Core::ErrorPtr();
    return Core::ErrorPtr(new Core::ErrorString(std::string("FAT boot sector refused: ") + why));
}

}  // namespace

FileBasedFilesystemPtr FilesystemMounter::mount(FilesystemError& error, const Disk::PartitionNodePtr& node,
                                                bool lockForce, MountMode mountType, MountForce forceType) {
    VARNO_TRACE("FilesystemMounter", "mount");
    error.clear();
    FilesystemManager& manager = FilesystemManager::instance();
    FilesystemType* type = manager.getFilesystemType(node);
    if (!type) {
        error.set(FilesystemError::NotRecognized, refusalCause(node));
        return FileBasedFilesystemPtr();
    }
    FilesystemMountFacet* facet = type->getFacet<FilesystemMountFacet>();
    if (!facet) {
        error.set(FilesystemError::NotSupported);
        return FileBasedFilesystemPtr();
    }
    // Taken before the facet touches the device. Until the move into mounted_ this local owns the
    // lock, so each early return, or an exception, releases it.
    std::unique_ptr<DeviceLock> lock(new DeviceLock(node->getBlockDevice(), 1, lockForce));
    if (!lock->isGranted()) {
        error.set(FilesystemError::ShareViolation);
        return FileBasedFilesystemPtr();
    }
    FilesystemRecognitionPtr record = manager.getRecognition(node);
    FileBasedFilesystemPtr fs = facet->mount(error, node, record, mountType, forceType);
    if (!fs) return fs;
    // Finds the old entry if the node is already mounted. Its volume and then its lock are dropped
    // before the new ones go in; on a fresh entry the resets do nothing.
    Mounted& m = mounted_[node.get()];
    m.filesystem.reset();
    m.lock.reset();
    // Holding the node keeps its address, the map's key, from being reused by another node.
    m.node = node;
    m.lock = std::move(lock);
    m.filesystem = fs;
    return fs;
}

bool FilesystemMounter::isFilesystemMounted(const Disk::PartitionNodePtr& node) const {
    VARNO_TRACE("FilesystemMounter", "isFilesystemMounted");
    // Compares node addresses: a second node object for the same partition counts as not mounted.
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
