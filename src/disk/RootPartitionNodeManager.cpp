/*
 * Keeps one partition tree per drive: getRootNode searches the cached entries and, on a miss,
 * opens the disk, lets DiskFormat build the tree, stores it and tells the observers. The manager
 * is created on first access and deleted by an at-exit callback, which also clears the pointer so
 * that a later access starts with an empty cache.
 */
#include "disk/RootPartitionNodeManager.h"

#include <algorithm>

#include "core/AtExitManager.h"
#include "core/TraceStack.h"
#include "disk/BlockDeviceDisk.h"
#include "disk/DiskFormat.h"

namespace Varno {
namespace Disk {

namespace {

RootPartitionNodeManager* g_manager = nullptr;

void destroyManager() {
    VARNO_TRACE("RootPartitionNodeManager", "destroy");
    delete g_manager;
    g_manager = nullptr;
}

}  // namespace

RootPartitionNodeManager& getRootPartitionNodeManager() {
    if (!g_manager) {
        g_manager = new RootPartitionNodeManager();
        Core::registerAtExit(destroyManager);
    }
    return *g_manager;
}

RootPartitionNodeManager::~RootPartitionNodeManager() { VARNO_TRACE("RootPartitionNodeManager", "destructor"); }

PartitionNodePtr RootPartitionNodeManager::getRootNode(DiskDrivePtr drive) {
    VARNO_TRACE("RootPartitionNodeManager", "getRootNode");
    for (const Entry& e : roots_)
        if (e.drive == drive) return e.root;
    BlockDevicePtr device(new BlockDeviceDisk(drive, false));
    PartitionNodePtr root = DiskFormat::loadRoot(device);
    // Stored before the observers run, so one that asks for this drive again gets this root
    // instead of a second load.
    roots_.push_back({drive, root});
    // A copy, because a callback that adds or removes observers would invalidate the iteration
    // over the member.
    std::vector<Observer*> observers = observers_;
    for (Observer* o : observers) o->onRootLoaded(*drive, *root);
    return root;
}

void RootPartitionNodeManager::addObserver(Observer* observer) {
    // A repeated registration is ignored, so an observer hears of a load once. The pointers are
    // not owned.
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
}

void RootPartitionNodeManager::removeObserver(Observer* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

}  // namespace Disk
}  // namespace Varno
