/*
 * Passes requests on to a target after moving them into the target's block numbers, and moves CHS
 * answers back. With a start of 63, block 5 goes down as 68, and a CHS answer of 68 comes back as
 * 5.
 */
#include "disk/BlockDeviceExtent.h"

#include <utility>

#include "core/TraceStack.h"
#include "disk/IoRequest.h"

namespace Varno {
namespace Disk {

bool BlockDeviceExtent::PreHandler::handleBlock(IoRequestBlock& request) {
    request.block += start;
    return true;
}

bool BlockDeviceExtent::PostHandler::handleChsToLba(IoRequestChsToLba& request) {
    request.block -= start;
    return true;
}

BlockDeviceExtent::BlockDeviceExtent(Core::CountedPtr<IoRequestReceiver> target, uint64_t start,
                                     uint64_t end)
    : target_(std::move(target)),
      start_(start),
      end_(end),
      preHandler_(start, end),
      postHandler_(start, end) {
    VARNO_TRACE("BlockDeviceExtent", "constructor");
}

BlockDeviceExtent::~BlockDeviceExtent() { VARNO_TRACE("BlockDeviceExtent", "destructor"); }

uint64_t BlockDeviceExtent::getBytesPerBlock() {
    VARNO_TRACE("BlockDeviceExtent", "getBytesPerBlock");
    return target_->getBytesPerBlock();
}

// The request is changed in place, so the order matters: shift, let the target answer, then
// correct the answer. An exception from the target skips the last step.
void BlockDeviceExtent::handleIoRequest(IoRequest& request) {
    VARNO_TRACE("BlockDeviceExtent", "handleIoRequest");
    request.dispatch(preHandler_);
    target_->handleIoRequest(request);
    request.dispatch(postHandler_);
}

// Both handlers keep their own copy of the bounds, so all three must change together.
void BlockDeviceExtent::setStart(uint64_t start) {
    VARNO_TRACE("BlockDeviceExtent", "setStart");
    start_ = start;
    preHandler_.start = start;
    postHandler_.start = start;
}

void BlockDeviceExtent::setEnd(uint64_t end) {
    VARNO_TRACE("BlockDeviceExtent", "setEnd");
    end_ = end;
    preHandler_.end = end;
    postHandler_.end = end;
}

}  // namespace Disk
}  // namespace Varno
