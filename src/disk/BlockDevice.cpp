/*
 * Turns plain calls such as read, lock or getExtents into request objects and hands them to the
 * virtual handleIoRequest, then copies the results out of the request. A derived device therefore
 * changes what the helpers do by overriding that one method or by also being an IoRequestHandler.
 * Each request lives on the helper's stack, so a handler must be done with it, and with the
 * caller's buffer, before it returns.
 */
#include "disk/BlockDevice.h"

#include "core/TraceStack.h"

namespace Varno {
namespace Disk {

BlockDevice::~BlockDevice() {}

void BlockDevice::handleIoRequest(IoRequest& request) {
    // The result of dispatch is dropped, so a caller learns that nothing handled the request only
    // from the outputs left in it.
    if (IoRequestHandler* handler = dynamic_cast<IoRequestHandler*>(this)) request.dispatch(*handler);
}

// The defaults from here to getVolumePath describe a device of fixed size without extents: the
// setters do nothing, and a count of 0 goes with a null extent.
bool BlockDevice::canExtend() { return false; }
void BlockDevice::extendToMaximum() {}
uint64_t BlockDevice::getMaximumBlockCount() { return 0; }
void BlockDevice::setBlockCount(uint64_t) {}
uint32_t BlockDevice::getExtentCount() { return 0; }
BlockDeviceExtent* BlockDevice::getExtent(uint32_t) { return nullptr; }
void BlockDevice::setExtentStart(uint32_t, uint64_t) {}
void BlockDevice::setExtentEnd(uint32_t, uint64_t) {}
std::string BlockDevice::getVolumePath() { return std::string(); }

void BlockDevice::read(uint64_t block, uint64_t count, void* buffer, bool bypassCache) {
    VARNO_TRACE("BlockDevice", "read");
    // The buffer must have room for count blocks of getBytesPerBlock() bytes each.
    IoRequestRead request(block, count, buffer, bypassCache);
    handleIoRequest(request);
}

void BlockDevice::write(uint64_t block, uint64_t count, const void* buffer, bool bypassCache,
                        bool writeThrough) {
    VARNO_TRACE("BlockDevice", "write");
    IoRequestWrite request(block, count, buffer, bypassCache, writeThrough);
    handleIoRequest(request);
}

bool BlockDevice::copyFrom(uint64_t block, uint64_t count, HANDLE source, uint64_t sourceOffset) {
    VARNO_TRACE("BlockDevice", "copyFrom");
    IoRequestCopyFrom request(block, count, source, sourceOffset);
    handleIoRequest(request);
    return request.copied;
}

void BlockDevice::verify(uint64_t block, uint64_t count) {
    VARNO_TRACE("BlockDevice", "verify");
    // Nothing is read back from the request, so a failed verify reaches the caller only as an
    // exception.
    IoRequestVerify request(block, count);
    handleIoRequest(request);
}

bool BlockDevice::sync() {
    VARNO_TRACE("BlockDevice", "sync");
    IoRequestSync request;
    handleIoRequest(request);
    return request.synced;
}

void BlockDevice::processBlocks(uint64_t block, uint64_t count, BlockCallback& callback) {
    VARNO_TRACE("BlockDevice", "processBlocks");
    IoRequestBlockCallback request(block, count, &callback);
    handleIoRequest(request);
}

void BlockDevice::getChsGeometry(uint64_t& cylinders, uint64_t& heads, uint64_t& sectors) {
    VARNO_TRACE("BlockDevice", "getChsGeometry");
    IoRequestGetChsGeometry request;
    handleIoRequest(request);
    // The outputs are set after the request has returned, so an exception leaves the caller's
    // variables as they were.
    cylinders = request.cylinders;
    heads = request.heads;
    sectors = request.sectorsPerTrack;
}

uint64_t BlockDevice::chsToLba(uint64_t cylinder, uint64_t head, uint64_t sector) {
    VARNO_TRACE("BlockDevice", "chsToLba");
    IoRequestChsToLba request(cylinder, head, sector);
    handleIoRequest(request);
    return request.block;
}

void BlockDevice::lbaToChs(uint64_t block, uint64_t& cylinder, uint64_t& head, uint64_t& sector) {
    VARNO_TRACE("BlockDevice", "lbaToChs");
    IoRequestLbaToChs request(block);
    handleIoRequest(request);
    cylinder = request.cylinder;
    head = request.head;
    sector = request.sector;
}

uint64_t BlockDevice::getAbsoluteLba(uint64_t block) {
    VARNO_TRACE("BlockDevice", "getAbsoluteLba");
    IoRequestAbsoluteLbaBlock request(block);
    handleIoRequest(request);
    return request.block;
}

uint64_t BlockDevice::getPreferredBlockCount() {
    VARNO_TRACE("BlockDevice", "getPreferredBlockCount");
    IoRequestGetPreferredBlockCount request;
    handleIoRequest(request);
    return request.count;
}

bool BlockDevice::lock(int level, bool force, bool* inUse) {
    VARNO_TRACE("BlockDevice", "lock");
    IoRequestLock request(level, force);
    handleIoRequest(request);
    // The caller may pass null when only the result of the lock matters.
    if (inUse) *inUse = request.inUse;
    return request.locked;
}

bool BlockDevice::unlock(int level) {
    VARNO_TRACE("BlockDevice", "unlock");
    IoRequestUnlock request(level);
    handleIoRequest(request);
    return request.unlocked;
}

std::vector<DiskExtentInfo> BlockDevice::getExtents() {
    VARNO_TRACE("BlockDevice", "getExtents");
    IoRequestGetExtents request(0, getBlockCount());
    handleIoRequest(request);
    // A member of a local is not moved implicitly on return; without std::move the whole vector
    // would be copied.
    return std::move(request.extents);
}

}  // namespace Disk
}  // namespace Varno
