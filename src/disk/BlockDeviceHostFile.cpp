/*
 * Serves block requests from a byte range of a host file. The factory opens the file, claims it as
 * the single writer and settles the block count, so an existing device has an open file and a
 * nonzero block size. Transfers turn a block number into a file position, move the bytes and throw
 * XDiskError on failure or on a short transfer. CHS requests are plain arithmetic on the given
 * geometry and are declined when heads or sectors per track are zero.
 */
#include "disk/BlockDeviceHostFile.h"

#include "core/TraceStack.h"
#include "disk/BlockCallback.h"
#include "disk/IoRequest.h"
#include "disk/XDiskError.h"
#include "platform/ErrorWin32.h"
#include "platform/Win32File.h"

namespace Varno {
namespace Disk {

Core::CountedPtr<BlockDeviceHostFile> BlockDeviceHostFile::make(const std::string& path, uint64_t bytesPerBlock,
                                                                uint64_t heads, uint64_t sectorsPerTrack,
                                                                uint64_t dataOffset, uint64_t blockCount,
                                                                bool* inUse) {
    VARNO_TRACE("BlockDeviceHostFile", "make");
    Core::CountedPtr<BlockDeviceHostFile> none;
    // Cleared before the first return, so the caller can tell a busy file from other reasons for a
    // null result.
    if (inUse) *inUse = false;
    if (bytesPerBlock == 0) return none;
    // Others may still open the file for reading, but sharing no write access makes a second
    // opener that wants to write fail with a sharing violation.
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!file) {
        // The error code has to be read straight after the failed open, before another system call
        // replaces it.
        if (inUse && GetLastError() == ERROR_SHARING_VIOLATION) *inUse = true;
        return none;
    }
    // A file system that takes no locks at all leaves the file without one.
    Core::ErrorPtr locked = file->lockWriterNoThrow();
    if (locked && Win32::isLockConflict(locked)) {
        if (inUse) *inUse = true;
        return none;
    }
    if (blockCount == 0) {
        uint64_t length = 0;
        // A file whose length cannot be read gives a null device rather than an exception.
        try {
            length = file->getLength();
        } catch (const Core::GeneralException&) {
            return none;
        }
        // Without this test the unsigned subtraction below would wrap to a huge length.
        if (length < dataOffset) return none;
        blockCount = (length - dataOffset + 1) / bytesPerBlock;
        if (blockCount == 0) return none;
    }
    return Core::CountedPtr<BlockDeviceHostFile>(
        new BlockDeviceHostFile(file, bytesPerBlock, heads, sectorsPerTrack, dataOffset, blockCount));
}

BlockDeviceHostFile::BlockDeviceHostFile(Core::CountedPtr<Win32::Win32File> file, uint64_t bytesPerBlock,
                                         uint64_t heads, uint64_t sectorsPerTrack, uint64_t dataOffset,
                                         uint64_t blockCount)
    : file_(file), bytesPerBlock_(bytesPerBlock), heads_(heads), sectorsPerTrack_(sectorsPerTrack),
      dataOffset_(dataOffset), blockCount_(blockCount) {
    VARNO_TRACE("BlockDeviceHostFile", "constructor");
}

BlockDeviceHostFile::~BlockDeviceHostFile() { VARNO_TRACE("BlockDeviceHostFile", "destructor"); }

uint64_t BlockDeviceHostFile::getBytesPerBlock() { return bytesPerBlock_; }
uint64_t BlockDeviceHostFile::getBlockCount() { return blockCount_; }

// Block 3 of 512 bytes behind a data offset of 1024 lies at byte 2560. The transfer that follows
// relies on this file position.
void BlockDeviceHostFile::seekTo(uint64_t block) {
    Core::ErrorPtr error = file_->seekNoThrow(static_cast<int64_t>(block * bytesPerBlock_ + dataOffset_),
                                              FILE_BEGIN, nullptr);
    if (error) throw XDiskError(VARNO_HERE, error);
}

bool BlockDeviceHostFile::handleRead(IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceHostFile", "handleRead");
    // An empty request succeeds without moving the file position.
    if (request.count == 0) return true;
    seekTo(request.block);
    DWORD want = static_cast<DWORD>(request.count * bytesPerBlock_), done = 0;
    Core::ErrorPtr error = file_->readNoThrow(want, request.buffer, &done);
    if (error) throw XDiskError(VARNO_HERE, error);
    // Reading past the end gives fewer bytes without an error from the system, so the shortfall is
    // turned into one here.
    if (done != want) throw XDiskError(VARNO_HERE, Core::ErrorPtr(new Win32::ErrorWin32(ERROR_HANDLE_EOF)));
    return true;
}

bool BlockDeviceHostFile::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceHostFile", "handleWrite");
    if (request.count == 0) return true;
    seekTo(request.block);
    DWORD want = static_cast<DWORD>(request.count * bytesPerBlock_), done = 0;
    Core::ErrorPtr error = file_->writeNoThrow(want, request.buffer, &done);
    if (error) throw XDiskError(VARNO_HERE, error);
    // A short write without an error code is reported as a full disk.
    if (done != want) throw XDiskError(VARNO_HERE, Core::ErrorPtr(new Win32::ErrorWin32(ERROR_DISK_FULL)));
    return true;
}

// Lets the file copy the range from the source by itself. Where that is not supported, no error is
// thrown and copied is false, so the caller knows that no data was moved this way.
bool BlockDeviceHostFile::handleCopyFrom(IoRequestCopyFrom& request) {
    VARNO_TRACE("BlockDeviceHostFile", "handleCopyFrom");
    bool supported = true;
    Core::ErrorPtr error = file_->copyFromNoThrow(request.source, request.sourceOffset,
                                                  request.block * bytesPerBlock_ + dataOffset_,
                                                  request.count * bytesPerBlock_, &supported);
    if (error) throw XDiskError(VARNO_HERE, error);
    request.copied = supported;
    return true;
}

// Reports success without reading the file.
bool BlockDeviceHostFile::handleVerify(IoRequestVerify&) { return true; }

bool BlockDeviceHostFile::handleSync(IoRequestSync& request) {
    VARNO_TRACE("BlockDeviceHostFile", "handleSync");
    // A failed flush throws before synced is set.
    if (Core::ErrorPtr error = file_->flushNoThrow()) throw XDiskError(VARNO_HERE, error);
    request.synced = true;
    return true;
}

bool BlockDeviceHostFile::handleBlockCallback(IoRequestBlockCallback& request) {
    if (request.callback) request.callback->onBlocks(*this, request.block, request.count);
    return true;
}

bool BlockDeviceHostFile::handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) { return true; }

bool BlockDeviceHostFile::handleGetExtents(IoRequestGetExtents& request) {
    DiskExtentInfo info;
    info.startBlock = request.block;
    info.blockCount = request.count;
    request.extents.push_back(info);
    return true;
}

// Division drops an incomplete last cylinder: 100 blocks with 2 heads and 18 sectors give 2
// cylinders, and 28 blocks lie beyond them.
bool BlockDeviceHostFile::handleGetChsGeometry(IoRequestGetChsGeometry& request) {
    if (!heads_ || !sectorsPerTrack_) return false;
    request.heads = heads_;
    request.sectorsPerTrack = sectorsPerTrack_;
    request.cylinders = blockCount_ / (heads_ * sectorsPerTrack_);
    request.valid = true;
    return true;
}

// Sectors count from 0 here, unlike the usual CHS numbering from 1. With 2 heads and 18 sectors,
// 2/1/5 gives 72 + 18 + 5 = 95.
bool BlockDeviceHostFile::handleChsToLba(IoRequestChsToLba& request) {
    if (!heads_ || !sectorsPerTrack_) return false;
    request.block = request.cylinder * heads_ * sectorsPerTrack_ + request.head * sectorsPerTrack_ + request.sector;
    request.valid = true;
    return true;
}

// The inverse of handleChsToLba: 95 gives cylinder 95 / 36 = 2, head (95 - 72) / 18 = 1 and sector
// 95 % 18 = 5.
bool BlockDeviceHostFile::handleLbaToChs(IoRequestLbaToChs& request) {
    if (!heads_ || !sectorsPerTrack_) return false;
    request.cylinder = request.block / (heads_ * sectorsPerTrack_);
    request.head = (request.block - request.cylinder * heads_ * sectorsPerTrack_) / sectorsPerTrack_;
    request.sector = request.block % sectorsPerTrack_;
    request.valid = true;
    return true;
}

// Nothing is left to do, since the file was already claimed when it was opened.
bool BlockDeviceHostFile::handleLock(IoRequestLock& request) {
    request.locked = true;
    return true;
}

bool BlockDeviceHostFile::handleUnlock(IoRequestUnlock& request) {
    request.unlocked = true;
    return true;
}

}  // namespace Disk
}  // namespace Varno
