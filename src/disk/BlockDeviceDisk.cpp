/*
 * Carries out block requests directly on a drive, one block being one sector, so block numbers go
 * to the drive unchanged. Transfers run synchronously through the drive object, and geometry,
 * preferred transfer size and identity are asked of it for each request. The device keeps a block
 * count of its own, which starts as the drive's and can be raised beyond it when the drive's
 * report is inexact or below its maximum.
 */
#include "disk/BlockDeviceDisk.h"

#include "core/TraceStack.h"
#include "disk/BlockCallback.h"
#include "disk/IoRequest.h"

namespace Varno {
namespace Disk {

// The count is read from the parameter and not from drive_, because blockCount_ is declared first
// and so is initialised before drive_.
BlockDeviceDisk::BlockDeviceDisk(DiskDrivePtr drive, bool bypass)
    : blockCount_(drive->getBlockCount()), drive_(drive), bypass_(bypass) {
    VARNO_TRACE("BlockDeviceDisk", "constructor");
}

BlockDeviceDisk::~BlockDeviceDisk() { VARNO_TRACE("BlockDeviceDisk", "destructor"); }

uint64_t BlockDeviceDisk::getBytesPerBlock() { return drive_->getBytesPerSector(); }
uint64_t BlockDeviceDisk::getBlockCount() { return blockCount_; }

bool BlockDeviceDisk::canExtend() {
    VARNO_TRACE("BlockDeviceDisk", "canExtend");
    if (!drive_->isBlockCountExact()) return true;
    return drive_->getBlockCount() < drive_->getMaximumBlockCount();
}

// When the drive names no maximum above its reported size, four more cylinders are assumed. With
// 255 heads and 63 sectors per track that adds 4 * 255 * 63 = 64260 blocks.
uint64_t BlockDeviceDisk::getMaximumBlockCount() {
    VARNO_TRACE("BlockDeviceDisk", "getMaximumBlockCount");
    uint64_t reported = drive_->getBlockCount(), maximum = drive_->getMaximumBlockCount();
    if (maximum > reported) return maximum;
    return reported + 4 * drive_->getHeads() * drive_->getSectorsPerTrack();
}

void BlockDeviceDisk::extendToMaximum() {
    VARNO_TRACE("BlockDeviceDisk", "extendToMaximum");
    if (canExtend()) blockCount_ = getMaximumBlockCount();
}

void BlockDeviceDisk::setBlockCount(uint64_t count) {
    VARNO_TRACE("BlockDeviceDisk", "setBlockCount");
    // The drive is told only of a count above its present one and within its maximum; otherwise
    // just this device's own count changes.
    if (count > drive_->getBlockCount() && count <= drive_->getMaximumBlockCount()) drive_->setBlockCount(count, false);
    blockCount_ = count;
}

bool BlockDeviceDisk::handleRead(IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceDisk", "handleRead");
    drive_->read(request.block, request.count, request.buffer, bypass_);
    return true;
}

bool BlockDeviceDisk::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceDisk", "handleWrite");
    drive_->write(request.block, request.count, request.buffer, bypass_);
    return true;
}

bool BlockDeviceDisk::handleVerify(IoRequestVerify& request) {
    VARNO_TRACE("BlockDeviceDisk", "handleVerify");
    drive_->verify(request.block, request.count, bypass_);
    return true;
}

bool BlockDeviceDisk::handleGetChsGeometry(IoRequestGetChsGeometry& request) {
    request.cylinders = drive_->getCylinders();
    request.heads = drive_->getHeads();
    request.sectorsPerTrack = drive_->getSectorsPerTrack();
    request.valid = true;
    return true;
}

bool BlockDeviceDisk::handleChsToLba(IoRequestChsToLba& request) {
    uint64_t h = drive_->getHeads(), s = drive_->getSectorsPerTrack();
    // The sector counts from zero here, as in handleLbaToChs, which this reverses.
    request.block = request.cylinder * (h * s) + request.head * s + request.sector;
    request.valid = true;
    return true;
}

bool BlockDeviceDisk::handleLbaToChs(IoRequestLbaToChs& request) {
    uint64_t h = drive_->getHeads(), s = drive_->getSectorsPerTrack();
    // Without a geometry the divisions below are impossible, so the request is left unhandled.
    if (h == 0 || s == 0) return false;
    // With 255 heads and 63 sectors per track a cylinder has 16065 blocks; block 20000 is cylinder
    // 1, head 62, sector 29.
    request.cylinder = request.block / (h * s);
    request.head = (request.block - request.cylinder * h * s) / s;
    request.sector = request.block % s;
    request.valid = true;
    return true;
}

bool BlockDeviceDisk::handleGetPreferredBlockCount(IoRequestGetPreferredBlockCount& request) {
    request.count = drive_->getPreferredBlockCount();
    return true;
}

bool BlockDeviceDisk::handleGetExtents(IoRequestGetExtents& request) {
    DiskExtentInfo info;
    info.drive = drive_.get();
    info.hasDriveNumber = drive_->hasDriveNumber();
    info.driveNumber = drive_->getDriveNumber();
    info.secondaryDriveNumber = drive_->getSecondaryDriveNumber();
    info.hasNumericId = drive_->hasId(101);
    // The id is fetched only when the drive has one; zero alone does not tell, so readers must
    // look at hasNumericId.
    info.numericId = info.hasNumericId ? drive_->getNumericId(101) : 0;
    info.isFloppy = drive_->isFloppy();
    info.startBlock = request.block;
    info.blockCount = request.count;
    request.extents.push_back(info);
    return true;
}

bool BlockDeviceDisk::handleBlockCallback(IoRequestBlockCallback& request) {
    // The range reaching this point is already in the drive's own blocks, since the layers above
    // have translated it. Without a callback the request still counts as handled.
    if (request.callback) request.callback->onBlocks(*this, request.block, request.count);
    return true;
}

// A drive's blocks are already absolute, so the number stays as it is.
bool BlockDeviceDisk::handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) { return true; }

// Granted without asking the drive, so a drive never makes a composite's lock fail.
bool BlockDeviceDisk::handleLock(IoRequestLock& request) {
    request.locked = true;
    return true;
}

bool BlockDeviceDisk::handleUnlock(IoRequestUnlock& request) {
    request.unlocked = true;
    return true;
}

}  // namespace Disk
}  // namespace Varno
