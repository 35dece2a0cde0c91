/*
 * Gives partition nodes their default behaviour and manages their observers. The defaults refuse
 * edits, return empty or zero values and ignore setters, so a derived node overrides just what it
 * supports. Observers are held as plain pointers and told of changes through notifyChanged, and of
 * the node's end by the destructor.
 */
#include "disk/PartitionNode.h"

#include <algorithm>
#include <utility>

namespace Varno {
namespace Disk {

// The derived part is already gone here, so onNodeDestroyed may use the node for its identity but
// must not call its pure virtual methods, such as getRole.
PartitionNode::~PartitionNode() {
    // Copy: an observer may remove itself while it is told.
    std::vector<Observer*> observers = observers_;
    for (Observer* observer : observers) observer->onNodeDestroyed(*this);
}

bool PartitionNode::setRoleAndFormat(int, int) { return false; }
std::string PartitionNode::getDescription() { return std::string(); }
bool PartitionNode::isHidden() { return false; }
bool PartitionNode::isActive() { return false; }
bool PartitionNode::isPrimary() { return false; }
uint64_t PartitionNode::getSlot() { return 0; }
std::string PartitionNode::getIdentityText() { return std::string(); }
std::string PartitionNode::getVolumePath() { return std::string(); }
void PartitionNode::setBlockDevice(BlockDevicePtr) {}
void PartitionNode::callbackOnMetaDataBlocks(BlockCallback&) {}
// A null pointer means the node cannot be copied; callers must check for it.
PartitionNodePtr PartitionNode::createCopy() { return PartitionNodePtr(); }
uint32_t PartitionNode::getChildCount() { return 0; }
PartitionNodePtr PartitionNode::getChild(uint32_t) { return PartitionNodePtr(); }
bool PartitionNode::canCreateChildren() { return false; }
bool PartitionNode::allowTruncation(uint64_t, uint64_t) { return false; }
bool PartitionNode::allowRemoval() { return false; }
bool PartitionNode::allowChild(uint64_t, uint64_t, int) { return false; }
bool PartitionNode::acceptsNode(PartitionNode&) { return false; }
bool PartitionNode::doHide() { return false; }
void PartitionNode::doUnHide() {}
bool PartitionNode::doActivate() { return false; }
void PartitionNode::doDeActivate() {}
void PartitionNode::setLabelText(const std::string&) {}
// Null reports that no child was added.
PartitionNodePtr PartitionNode::doAddChild(uint64_t, uint64_t, int, int, const std::string&) {
    return PartitionNodePtr();
}
bool PartitionNode::canDeleteChild(PartitionNode&) { return false; }
void PartitionNode::doDeleteChild(PartitionNode&) {}
bool PartitionNode::doTruncateChild(PartitionNode&, uint64_t) { return false; }

void PartitionNode::addObserver(Observer* observer) {
    // Null and repeated registrations are ignored, so an observer is told once per event.
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void PartitionNode::removeObserver(Observer* observer) {
    // Removing an observer that is not registered has no effect.
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void PartitionNode::notifyChanged() {
    // Iterates over a copy because observers may add or remove themselves while being told; one
    // added now is first told at the next change.
    std::vector<Observer*> observers = observers_;
    for (Observer* observer : observers) observer->onNodeChanged(*this);
}

}  // namespace Disk
}  // namespace Varno
