/*
 * Passes part of a block request on to another receiver by building a smaller request of the same
 * kind on the stack.
 */
#include "disk/IoRequest.h"

#include "disk/IoRequestReceiver.h"

namespace Varno {
namespace Disk {

IoRequestReceiver::~IoRequestReceiver() {}

IoRequest::~IoRequest() {}

// Kinds without an override end here: the target is never called.
void IoRequestBlock::forward(uint64_t, IoRequestReceiver&, uint64_t, uint64_t) {}

void IoRequestRead::forward(uint64_t offsetBlocks, IoRequestReceiver& target, uint64_t block,
                            uint64_t count) {
    // The offset is scaled by the target's block size: 8 blocks of 512 bytes move the buffer 4096
    // bytes.
    IoRequestRead part(block, count, buffer + offsetBlocks * target.getBytesPerBlock(), bypassCache);
    target.handleIoRequest(part);
}

void IoRequestWrite::forward(uint64_t offsetBlocks, IoRequestReceiver& target, uint64_t block,
                             uint64_t count) {
    IoRequestWrite part(block, count, buffer + offsetBlocks * target.getBytesPerBlock(), bypassCache,
                        writeThrough);
    target.handleIoRequest(part);
}

void IoRequestBlockCallback::forward(uint64_t, IoRequestReceiver& target, uint64_t block,
                                     uint64_t count) {
    IoRequestBlockCallback part(block, count, callback);
    target.handleIoRequest(part);
}

}  // namespace Disk
}  // namespace Varno
