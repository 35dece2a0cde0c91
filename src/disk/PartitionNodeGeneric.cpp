/*
 * Answers the node queries from the values given at construction; only the device can be replaced
 * afterwards, so role, format and description stay the same after a swap.
 */
#include "disk/PartitionNodeGeneric.h"

#include <utility>

#include "core/TraceStack.h"

namespace Varno {
namespace Disk {

PartitionNodeGeneric::PartitionNodeGeneric(BlockDevicePtr device, int role, int format,
                                           std::string description)
    : device_(std::move(device)), role_(role), format_(format), description_(std::move(description)) {
    VARNO_TRACE("PartitionNodeGeneric", "constructor");
}

PartitionNodeGeneric::~PartitionNodeGeneric() { VARNO_TRACE("PartitionNodeGeneric", "destructor"); }

int PartitionNodeGeneric::getRole() { return role_; }
int PartitionNodeGeneric::getFormat() { return format_; }
std::string PartitionNodeGeneric::getDescription() { return description_; }
BlockDevicePtr PartitionNodeGeneric::getBlockDevice() { return device_; }

void PartitionNodeGeneric::setBlockDevice(BlockDevicePtr device) {
    device_ = std::move(device);
    // Sent after the assignment, so whoever reacts by calling getBlockDevice() gets the new
    // device. Setting the same device again notifies too.
    notifyChanged();
}

}  // namespace Disk
}  // namespace Varno
