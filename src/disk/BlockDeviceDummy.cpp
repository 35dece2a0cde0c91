/*
 * Stands in for a device without a medium: it reports the size it was built with and answers each
 * request through a handler that holds no state. Block requests that land in handleBlock end in an
 * exception, while queries about placement get harmless fixed answers.
 */
#include "disk/BlockDeviceDummy.h"

#include "core/TraceStack.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

bool IoRequestHandlerFail::handleBlock(IoRequestBlock&) {
    throw XDiskError(VARNO_HERE, "Medium not present");
}

// Leaves the block number as it is and counts as handled, so a pure address query does not raise
// the missing-medium error.
bool IoRequestHandlerFail::handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) { return true; }

bool IoRequestHandlerFail::handleGetExtents(IoRequestGetExtents& request) {
    DiskExtentInfo info;
    info.startBlock = request.block;
    info.blockCount = request.count;
    request.extents.push_back(info);
    return true;
}

// Any block maps to 0/0/0 and is still marked valid.
bool IoRequestHandlerFail::handleLbaToChs(IoRequestLbaToChs& request) {
    request.cylinder = 0;
    request.head = 0;
    request.sector = 0;
    request.valid = true;
    return true;
}

// The refusal travels in the flag; the return value says that the request was dealt with.
bool IoRequestHandlerFail::handleLock(IoRequestLock& request) {
    request.locked = false;
    return true;
}

bool IoRequestHandlerFail::handleUnlock(IoRequestUnlock& request) {
    request.unlocked = false;
    return true;
}

BlockDeviceDummy::BlockDeviceDummy(uint64_t blockCount, uint64_t bytesPerBlock)
    : blockCount_(blockCount), bytesPerBlock_(bytesPerBlock) {
    VARNO_TRACE("BlockDeviceDummy", "constructor");
}

BlockDeviceDummy::~BlockDeviceDummy() { VARNO_TRACE("BlockDeviceDummy", "destructor"); }

uint64_t BlockDeviceDummy::getBytesPerBlock() {
    VARNO_TRACE("BlockDeviceDummy", "getBytesPerBlock");
    return bytesPerBlock_;
}

uint64_t BlockDeviceDummy::getBlockCount() {
    VARNO_TRACE("BlockDeviceDummy", "getBlockCount");
    return blockCount_;
}

void BlockDeviceDummy::handleIoRequest(IoRequest& request) {
    VARNO_TRACE("BlockDeviceDummy", "handleIoRequest");
    IoRequestHandlerFail handler;
    request.dispatch(handler);
}

}  // namespace Disk
}  // namespace Varno
