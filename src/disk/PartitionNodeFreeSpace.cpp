/*
 * Stands for an unused range of a parent device in the partition tree. It grants each request to
 * create, truncate or remove without looking at the range, so any limits have to be applied by the
 * caller.
 */
#include "disk/PartitionNodeFreeSpace.h"

#include "core/TraceStack.h"
#include "disk/BlockDeviceSingleExtent.h"

namespace Varno {
namespace Disk {

// parent_, start_ and count_ are kept beside device_ because createCopy() needs them.
PartitionNodeFreeSpace::PartitionNodeFreeSpace(IoRequestReceiverPtr parentDevice, uint64_t start,
                                               uint64_t count)
    : parent_(parentDevice), start_(start), count_(count),
      device_(new BlockDeviceSingleExtent(parentDevice, start, count)) {
    VARNO_TRACE("PartitionNodeFreeSpace", "constructor");
}

PartitionNodeFreeSpace::~PartitionNodeFreeSpace() { VARNO_TRACE("PartitionNodeFreeSpace", "destructor"); }

int PartitionNodeFreeSpace::getRole() { return RoleUnformatted; }
int PartitionNodeFreeSpace::getFormat() { return FormatUnformatted; }
std::string PartitionNodeFreeSpace::getDescription() { return "Free space"; }
BlockDevicePtr PartitionNodeFreeSpace::getBlockDevice() { return device_; }

PartitionNodePtr PartitionNodeFreeSpace::createCopy() {
    VARNO_TRACE("PartitionNodeFreeSpace", "createCopy");
    // Built from parent_, not device_: start_ counts from the parent, so a start of 100 applied to
    // device_ would land at 200.
    return PartitionNodePtr(new PartitionNodeFreeSpace(parent_, start_, count_));
}

bool PartitionNodeFreeSpace::canCreateChildren() { return true; }
bool PartitionNodeFreeSpace::allowTruncation(uint64_t, uint64_t) { return true; }
bool PartitionNodeFreeSpace::allowRemoval() { return true; }
bool PartitionNodeFreeSpace::allowChild(uint64_t, uint64_t, int) { return true; }
// Only a node that is itself unformatted space is accepted.
bool PartitionNodeFreeSpace::acceptsNode(PartitionNode& node) { return node.getRole() == RoleUnformatted; }

}  // namespace Disk
}  // namespace Varno
