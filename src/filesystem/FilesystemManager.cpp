/*
 * Builds the filesystem types from the registered builders, asks their recognise facets in turn
 * about a node and caches the first hit under the node's address. The getters for type, record,
 * number and volume name go through recognise(), so they agree on one answer until
 * prepareForFormat() drops it. Observers join and leave through their base class's constructor and
 * destructor. The single instance is made on first use and handed to the exit manager for
 * deletion.
 */
#include "filesystem/FilesystemManager.h"

#include <algorithm>

#include "core/AtExitManager.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Filesystem {

namespace {
FilesystemManager* theManager = nullptr;

void destroyManager() {
    VARNO_TRACE("FilesystemManager", "destroy");
    FilesystemManager* m = theManager;
    // Cleared before the delete, so that an observer destroyed from here on finds no manager and
    // leaves the dying list alone.
    theManager = nullptr;
    delete m;
}
}  // namespace

FilesystemManager& FilesystemManager::instance() {
    if (!theManager) {
        theManager = new FilesystemManager();
        Core::registerAtExit(destroyManager);
    }
    return *theManager;
}

FilesystemManager::FilesystemManager() { VARNO_TRACE("FilesystemManager", "constructor"); }

FilesystemManager::~FilesystemManager() { VARNO_TRACE("FilesystemManager", "destructor"); }

FilesystemManager::Observer::Observer() { FilesystemManager::instance().observers_.push_back(this); }

FilesystemManager::Observer::~Observer() {
    // Tests the pointer instead of calling instance(), which would create a new manager just to
    // leave its list.
    if (!theManager) return;
    std::vector<Observer*>& list = theManager->observers_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

const std::vector<std::unique_ptr<FilesystemType>>& FilesystemManager::getTypes() {
    if (!built_) {
        // Set even when no builder is registered: the list is built once, and builders that join
        // later are not picked up.
        built_ = true;
        // entries() is null while no builder is registered. The registry is sorted by falling
        // priority, so types_ takes that order and recognise() tries the highest first.
        if (std::vector<FilesystemTypeBuilder*>* builders = FilesystemTypeRegistry::entries())
            for (FilesystemTypeBuilder* b : *builders) types_.emplace_back(b->build());
    }
    return types_;
}

const FilesystemManager::Known* FilesystemManager::recognise(const Disk::PartitionNodePtr& node) {
    if (!node) return nullptr;
    auto it = known_.find(node.get());
    // Only hits are cached; a node that no type recognised is probed again on the next call.
    if (it != known_.end()) return &it->second;
    for (const std::unique_ptr<FilesystemType>& type : getTypes()) {
        FilesystemRecogniseFacet* facet = type->getFacet<FilesystemRecogniseFacet>();
        if (!facet) continue;
        FilesystemRecognitionPtr record = facet->recognise(node);
        if (record) {
            Known& k = known_[node.get()];
            k.node = node;
            k.type = type.get();
            k.record = record;
            // Map entries stay put when others are added, so this pointer holds until
            // prepareForFormat() erases the node.
            return &k;
        }
    }
    return nullptr;
}

FilesystemType* FilesystemManager::getFilesystemType(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("FilesystemManager", "getFilesystemType");
    const Known* k = recognise(node);
    return k ? k->type : nullptr;
}

FilesystemRecognitionPtr FilesystemManager::getRecognition(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("FilesystemManager", "getFilesystemType");
    const Known* k = recognise(node);
    return k ? k->record : FilesystemRecognitionPtr();
}

int FilesystemManager::getFilesystemTypeNumber(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("FilesystemManager", "getFilesystemType");
    const Known* k = recognise(node);
    return k && k->record ? k->record->type : TypeUnrecognised;
}

WString FilesystemManager::getVolumeName(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("FilesystemManager", "getVolumeName");
    const Known* k = recognise(node);
    return k && k->record ? k->record->volumeName : WString();
}

void FilesystemManager::prepareForFormat(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("FilesystemManager", "prepareForFormat");
    // Walks a copy, since a callback that changes observers_ would invalidate the iterators of a
    // loop over it.
    std::vector<Observer*> list = observers_;
    for (Observer* o : list) o->onPrepareForFormat(node);
    known_.erase(node.get());
}

}  // namespace Filesystem
}  // namespace Varno
