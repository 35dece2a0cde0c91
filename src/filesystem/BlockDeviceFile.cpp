/*
 * Serves block requests out of a stream by turning block numbers into byte positions. Requests
 * enter through handleIoRequest, which passes the device itself as handler, and answers go back in
 * the request's own fields. Reads, writes and copies go through streamPosition first, while the
 * address and geometry handlers add or subtract baseBlock_ to move between device-relative and
 * absolute numbers. The constructor fixes all the fields, and later calls change only the stream
 * and its position, which reads and writes share.
 */
#include "filesystem/BlockDeviceFile.h"

#include <utility>

#include "core/TraceStack.h"
#include "disk/IoRequest.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Filesystem {

namespace {

// (length - offset + 1) / block size, so a stream one byte short of a whole block still counts
// that block. A stream shorter than the offset has no blocks at all.
uint64_t derivedBlockCount(LfoStream& stream, uint64_t byteOffset, uint64_t bytesPerBlock) {
    // Signed arithmetic matters here: with a stream shorter than byteOffset an unsigned difference
    // would wrap to a huge block count. With 512-byte blocks and no offset, 1023 bytes give 1024 /
    // 512 = 2 blocks, and 1022 bytes give 1.
    const int64_t length = static_cast<int64_t>(stream.getLength());
    const int64_t blocks = (length - static_cast<int64_t>(byteOffset) + 1) /
                           static_cast<int64_t>(bytesPerBlock);
    return blocks > 0 ? static_cast<uint64_t>(blocks) : 0;
}

// Where `block` starts in the stream, or false when that lies beyond any stream position.
bool streamPosition(uint64_t block, uint64_t count, uint64_t bytesPerBlock, uint64_t byteOffset,
                    uint64_t& position, uint64_t& bytes) {
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    // Dividing the limit instead of multiplying the inputs keeps both products below from
    // overflowing. With 512-byte blocks the highest block accepted is 18014398509481983. The
    // divisor is nonzero because the constructor refuses a block size of 0.
    if (block > limit / bytesPerBlock || count > limit / bytesPerBlock) return false;
    position = block * bytesPerBlock;
    bytes = count * bytesPerBlock;
    // The offset is taken from the limit before it is added to the position, so the test itself
    // does not depend on a sum that has already overflowed.
    if (position > limit - byteOffset) return false;
    position += byteOffset;
    return true;
}

}  // namespace

BlockDeviceFile::BlockDeviceFile(LfoStreamPtr stream, uint64_t bytesPerBlock,
                                 uint64_t sectorsPerTrack, uint64_t heads, uint64_t baseBlock,
                                 uint64_t byteOffset, uint64_t blockCount, uint32_t extentAttribute)
    : baseBlock_(baseBlock),
      sectorsPerTrack_(sectorsPerTrack),
      heads_(heads),
      cylinders_(0),
      byteOffset_(byteOffset),
      blockCount_(blockCount),
      bytesPerBlock_(bytesPerBlock),
      extentAttribute_(extentAttribute),
      stream_(std::move(stream)) {
    VARNO_TRACE("BlockDeviceFile", "constructor");
    // Both checks must come before the block count is derived, which divides by the block size and
    // dereferences the stream.
    if (bytesPerBlock_ == 0) throw Disk::XDiskError(VARNO_HERE, "Invalid block size");
    if (!stream_) throw Disk::XDiskError(VARNO_HERE, "No stream");
    // A nonzero count from the caller is kept as given and is not compared with the stream's
    // length.
    if (blockCount_ == 0) blockCount_ = derivedBlockCount(*stream_, byteOffset_, bytesPerBlock_);
    // Whole cylinders only, the remainder being dropped: 2880 blocks with 18 sectors per track and
    // 2 heads give 80. Without a geometry the count stays 0 and the division by zero is avoided.
    if (sectorsPerTrack_ != 0 && heads_ != 0) cylinders_ = blockCount_ / (sectorsPerTrack_ * heads_);
}

BlockDeviceFile::~BlockDeviceFile() { VARNO_TRACE("BlockDeviceFile", "destructor"); }

uint64_t BlockDeviceFile::getBytesPerBlock() {
    VARNO_TRACE("BlockDeviceFile", "getBytesPerBlock");
    return bytesPerBlock_;
}

uint64_t BlockDeviceFile::getBlockCount() {
    VARNO_TRACE("BlockDeviceFile", "getBlockCount");
    return blockCount_;
}

void BlockDeviceFile::handleIoRequest(Disk::IoRequest& request) {
    VARNO_TRACE("BlockDeviceFile", "handleIoRequest");
    request.dispatch(*this);
}

// The device lists no extent objects, so getExtent answers null for every index. Extent
// information is given through handleGetExtents instead.
uint32_t BlockDeviceFile::getExtentCount() {
    VARNO_TRACE("BlockDeviceFile", "getExtentCount");
    return 0;
}

Disk::BlockDeviceExtent* BlockDeviceFile::getExtent(uint32_t) {
    VARNO_TRACE("BlockDeviceFile", "getExtent");
    return nullptr;
}

bool BlockDeviceFile::handleBlock(Disk::IoRequestBlock&) { return false; }

bool BlockDeviceFile::handleAbsoluteLbaBlock(Disk::IoRequestAbsoluteLbaBlock& request) {
    VARNO_TRACE("BlockDeviceFile", "handleAbsoluteLbaBlock");
    // The request is changed in place, so handling the same one twice would add the base twice.
    // With a base of 63, block 10 becomes 73.
    request.block += baseBlock_;
    return true;
}

bool BlockDeviceFile::handleBlockCallback(Disk::IoRequestBlockCallback& request) {
    VARNO_TRACE("BlockDeviceFile", "handleBlockCallback");
    // The callback gets the block number as it stands in the request, without baseBlock_ added. A
    // request with no callback still counts as handled.
    if (request.callback) request.callback->onBlocks(*this, request.block, request.count);
    return true;
}

bool BlockDeviceFile::handleChsToLba(Disk::IoRequestChsToLba& request) {
    VARNO_TRACE("BlockDeviceFile", "handleChsToLba");
    // Sectors count from 0 here, matching handleLbaToChs. The product is an absolute disk block,
    // and subtracting the base makes it relative to this device. With 255 heads, 63 sectors per
    // track and a base of 63, cylinder 0, head 1, sector 0 gives 63 - 63 = block 0.
    request.block = (request.cylinder * heads_ + request.head) * sectorsPerTrack_ + request.sector -
                    baseBlock_;
    request.valid = true;
    return true;
}

bool BlockDeviceFile::handleGetChsGeometry(Disk::IoRequestGetChsGeometry& request) {
    VARNO_TRACE("BlockDeviceFile", "handleGetChsGeometry");
    request.cylinders = cylinders_;
    request.heads = heads_;
    request.sectorsPerTrack = sectorsPerTrack_;
    request.valid = true;
    return true;
}

bool BlockDeviceFile::handleGetExtents(Disk::IoRequestGetExtents& request) {
    VARNO_TRACE("BlockDeviceFile", "handleGetExtents");
    Disk::DiskExtentInfo info;
    // The whole attribute word is stored, not just a yes or no, so values such as 2 survive.
    info.isFloppy = extentAttribute_;
    info.startBlock = request.block + baseBlock_;
    info.blockCount = request.count;
    // One extent is appended and whatever the list already holds stays. The count is passed on as
    // asked, without clipping to blockCount_.
    request.extents.push_back(info);
    return true;
}

bool BlockDeviceFile::handleGetPreferredBlockCount(Disk::IoRequestGetPreferredBlockCount&) {
    return false;
}

bool BlockDeviceFile::handleLbaToChs(Disk::IoRequestLbaToChs& request) {
    VARNO_TRACE("BlockDeviceFile", "handleLbaToChs");
    const uint64_t perCylinder = heads_ * sectorsPerTrack_;
    if (perCylinder == 0) return false;  // no geometry: nothing to convert with
    // The base has to go in before the divisions, since cylinders and heads are counted from the
    // start of the whole disk. With 255 heads, 63 sectors per track and a base of 63, block 0
    // becomes 63, which splits into cylinder 0, head 1, sector 0.
    const uint64_t b = request.block + baseBlock_;
    request.cylinder = b / perCylinder;
    const uint64_t r = b - request.cylinder * perCylinder;
    request.head = r / sectorsPerTrack_;
    request.sector = r - request.head * sectorsPerTrack_;
    request.valid = true;
    return true;
}

bool BlockDeviceFile::handleLock(Disk::IoRequestLock& request) {
    request.locked = true;
    return true;
}

bool BlockDeviceFile::handleRead(Disk::IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceFile", "handleRead");
    uint64_t position, bytes;
    if (!streamPosition(request.block, request.count, bytesPerBlock_, byteOffset_, position, bytes))
        throw Disk::XDiskError(Core::SourceLocation{"BlockDeviceFile", 163}, "Read stream failed");
    // The position must be set for every transfer, because the previous read or write left it
    // elsewhere.
    stream_->setPos(position);
    // A short read counts as failure, so a request running past the end of the stream throws
    // instead of returning a partly filled buffer as success.
    if (stream_->read(request.buffer, bytes) != bytes)
        throw Disk::XDiskError(Core::SourceLocation{"BlockDeviceFile", 163}, "Read stream failed");
    return true;
}

bool BlockDeviceFile::handleVerify(Disk::IoRequestVerify&) { return true; }

bool BlockDeviceFile::handleUnlock(Disk::IoRequestUnlock& request) {
    request.unlocked = true;
    return true;
}

bool BlockDeviceFile::handleSync(Disk::IoRequestSync& request) {
    VARNO_TRACE("BlockDeviceFile", "handleSync");
    try {
        // The flag is set only when the stream reports success. Otherwise it keeps its earlier
        // value and the request still counts as handled, so callers have to look at synced and not
        // just at the return value.
        if (stream_->sync()) request.synced = true;
    } catch (const Core::GeneralException&) {
        throw Disk::XDiskError(Core::SourceLocation{"BlockDeviceFile", 190}, "Sync stream failed");
    }
    return true;
}

bool BlockDeviceFile::handleCopyFrom(Disk::IoRequestCopyFrom& request) {
    VARNO_TRACE("BlockDeviceFile", "handleCopyFrom");
    uint64_t position, bytes;
    if (!streamPosition(request.block, request.count, bytesPerBlock_, byteOffset_, position, bytes))
        throw Disk::XDiskError(Core::SourceLocation{"BlockDeviceFile", 179}, "Write stream failed");
    // The target position is passed along, so no setPos is needed. The outcome goes into the
    // request and is not turned into an exception here, unlike a short write.
    request.copied = stream_->copyFrom(request.source, request.sourceOffset, position, bytes);
    return true;
}

bool BlockDeviceFile::handleWrite(Disk::IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceFile", "handleWrite");
    uint64_t position, bytes;
    if (!streamPosition(request.block, request.count, bytesPerBlock_, byteOffset_, position, bytes))
        throw Disk::XDiskError(Core::SourceLocation{"BlockDeviceFile", 179}, "Write stream failed");
    stream_->setPos(position);
    // When this throws, part of the data may already be in the stream; nothing is rolled back.
    if (stream_->write(request.buffer, bytes) != bytes)
        throw Disk::XDiskError(Core::SourceLocation{"BlockDeviceFile", 179}, "Write stream failed");
    return true;
}

}  // namespace Filesystem
}  // namespace Varno
