/*
 * Presents one stretch of another device as a device of its own by passing requests to a single
 * extent. The extent holds the bounds, and the block count is worked out from them on demand, so
 * there is no separate count to keep in step.
 */
#include "disk/BlockDeviceSingleExtent.h"

#include <utility>

#include "core/TraceStack.h"

namespace Varno {
namespace Disk {

BlockDeviceSingleExtent::BlockDeviceSingleExtent(Core::CountedPtr<IoRequestReceiver> target,
                                                 uint64_t start, uint64_t count)
    : extent_(std::move(target), start, start + count) {
    VARNO_TRACE("BlockDeviceSingleExtent", "constructor");
}

BlockDeviceSingleExtent::~BlockDeviceSingleExtent() {
    VARNO_TRACE("BlockDeviceSingleExtent", "destructor");
}

uint64_t BlockDeviceSingleExtent::getBytesPerBlock() {
    VARNO_TRACE("BlockDeviceSingleExtent", "getBytesPerBlock");
    return extent_.getBytesPerBlock();
}

void BlockDeviceSingleExtent::handleIoRequest(IoRequest& request) {
    VARNO_TRACE("BlockDeviceSingleExtent", "handleIoRequest");
    extent_.handleIoRequest(request);
}

uint64_t BlockDeviceSingleExtent::getBlockCount() {
    VARNO_TRACE("BlockDeviceSingleExtent", "getBlockCount");
    // The start must not pass the end, or this unsigned subtraction wraps to a huge count.
    return extent_.getEnd() - extent_.getStart();
}

uint32_t BlockDeviceSingleExtent::getExtentCount() {
    VARNO_TRACE("BlockDeviceSingleExtent", "getExtentCount");
    return 1;
}

// The pointer refers to a member, so the caller must not delete it or use it after this device is
// gone.
BlockDeviceExtent* BlockDeviceSingleExtent::getExtent(uint32_t) {
    VARNO_TRACE("BlockDeviceSingleExtent", "getExtent");
    return &extent_;
}

void BlockDeviceSingleExtent::setExtentStart(uint32_t, uint64_t block) {
    VARNO_TRACE("BlockDeviceSingleExtent", "setExtentStart");
    extent_.setStart(block);
}

void BlockDeviceSingleExtent::setExtentEnd(uint32_t, uint64_t block) {
    VARNO_TRACE("BlockDeviceSingleExtent", "setExtentEnd");
    extent_.setEnd(block);
}

}  // namespace Disk
}  // namespace Varno
