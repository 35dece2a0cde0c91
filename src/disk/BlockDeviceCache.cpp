/*
 * Serves reads and writes of a block device from fixed-size buckets in one large allocation, and
 * holds changed data back until a flush, an eviction or the destructor writes it. A request is
 * split at bucket boundaries; each piece finds its slot through map_ or takes a new one, and a
 * strategy decides what to load, mark and write back. A handler that returns false leaves the
 * request to extent_, the device below, after bringing that device up to date where needed.
 * Changed data lives only in the slots, so it must be written back before a slot is dropped or
 * reused.
 */
#include "disk/BlockDeviceCache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/GeneralException.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Disk {

namespace {

// Taking one off the count keeps a device that ends on a bucket boundary from getting an empty
// last bucket. With buckets of 64 blocks, 1000 blocks give 960, leaving 40 in the last bucket, and
// 1024 blocks also give 960, leaving a full 64.
uint64_t lastBucketStartOf(uint64_t blockCount, uint64_t bucketBlocks) {
    return blockCount == 0 ? 0 : ((blockCount - 1) / bucketBlocks) * bucketBlocks;
}

}  // namespace

// The last bucket's start and length are computed from blockCount_, so the class must declare that
// member before them: members are initialised in order of declaration.
BlockDeviceCacheBase::BlockDeviceCacheBase(BlockDevicePtr device, uint64_t bucketBlocks,
                                           uint64_t maximumBuckets,
                                           Core::CountedPtr<Hal::LargeMemoryAllocation> memory)
    : BlockDeviceSingleExtent(device, 0, device->getBlockCount()),
      device_(device),
      bucketBlocks_(bucketBlocks),
      maximumBuckets_(maximumBuckets),
      bytesPerBlock_(device->getBytesPerBlock()),
      blockCount_(device->getBlockCount()),
      lastBucketStart_(lastBucketStartOf(blockCount_, bucketBlocks)),
      lastBucketLength_(blockCount_ - lastBucketStartOf(blockCount_, bucketBlocks)),
      memory_(std::move(memory)) {
    VARNO_TRACE("BlockDeviceCacheBase", "constructor");
    if (maximumBuckets_ != 0) {
        // With the full capacity reserved, slots_ never reallocates while it grows, so references
        // and pointers to slots stay valid. With no buckets, neither slots nor scratch space are
        // needed.
        slots_.reserve(maximumBuckets_);
        scratch_.resize(bucketBlocks_ * bytesPerBlock_);
    }
}

BlockDeviceCacheBase::~BlockDeviceCacheBase() { VARNO_TRACE("BlockDeviceCacheBase", "destructor"); }

void BlockDeviceCacheBase::handleIoRequest(IoRequest& request) {
    VARNO_TRACE("BlockDeviceCacheBase", "handleIoRequest");
    // A request that no handler completed falls through to the device, and so does everything
    // while the cache is disabled.
    if (isEnabled() && request.dispatch(*this)) return;
    extent_.handleIoRequest(request);
}

void BlockDeviceCacheBase::flush() {
    VARNO_TRACE("BlockDeviceCache", "flush");
    flushAll();
}

void BlockDeviceCacheBase::flushAll() {
    // The map is ordered by start block, so buckets go back in ascending order.
    for (auto& entry : map_) {
        Slot& slot = slots_[entry.second];
        if (isBucketDirty(slot)) writeBackBucket(slot);
    }
}

void BlockDeviceCacheBase::flushQuietly() {
    // Called from the destructor, where an escaping exception would end the process; a failed
    // write-back is therefore only traced. Callers who must know about it have to call flush
    // first.
    try {
        flushAll();
    } catch (const Core::GeneralException& e) {
        traceMessage("BlockDeviceCache: changed buckets not written back: %s\n", e.toString().c_str());
    } catch (...) {
        traceMessage("BlockDeviceCache: changed buckets not written back\n");
    }
}

uint64_t BlockDeviceCacheBase::bucketLength(uint64_t bucketStart) const {
    return bucketStart == lastBucketStart_ ? lastBucketLength_ : bucketBlocks_;
}

bool BlockDeviceCacheBase::anyCachedIn(uint64_t block, uint64_t count) const {
    // An empty range has to be ruled out here: with 64-block buckets, block 100 and count 0, the
    // test below would accept a cached bucket 64, as 64 is less than 100.
    if (count == 0 || map_.empty()) return false;
    // Keys of map_ are bucket starts, so the search begins at the bucket that holds the block,
    // which may start before it.
    uint64_t first = block - block % bucketBlocks_;
    auto it = map_.lower_bound(first);
    return it != map_.end() && it->first < block + count;
}

BlockDeviceCacheBase::Slot* BlockDeviceCacheBase::findSlot(uint64_t bucketStart) {
    auto it = map_.find(bucketStart);
    return it == map_.end() ? nullptr : &slots_[it->second];
}

// Picks a slot for a bucket: a freed one first, then a new one while there is room, and last one
// taken from a cached bucket. The slot is returned empty and not yet in map_; withBucket enters it
// once it has been filled.
size_t BlockDeviceCacheBase::takeSlot(uint64_t bucketStart) {
    size_t index;
    if (!freeSlots_.empty()) {
        index = freeSlots_.back();
        freeSlots_.pop_back();
    } else if (slots_.size() < maximumBuckets_) {
        index = slots_.size();
        slots_.emplace_back();
        // Slot number index owns the bucket-sized piece at that position of the shared allocation
        // and keeps it through all later reuse.
        slots_[index].data =
            static_cast<uint8_t*>(memory_->getPointer()) + index * bucketBlocks_ * bytesPerBlock_;
    } else {
        // Eviction moves round the device in block order: after the bucket at 128 is taken, with
        // 64-block buckets, the next search starts at 192, and past the last cached bucket it
        // wraps to the first.
        auto victim = map_.lower_bound(replacePosition_);
        if (victim == map_.end()) victim = map_.begin();
        replacePosition_ = victim->first + bucketBlocks_;
        // One dirty victim has every changed bucket written, in ascending order, so the evictions
        // that follow tend to find clean ones. This comes before the erase: if a write fails, the
        // victim is still mapped and its data is kept.
        if (isBucketDirty(slots_[victim->second])) flushAll();
        index = victim->second;
        map_.erase(victim);
    }
    Slot& slot = slots_[index];
    slot.start = bucketStart;
    // The length must be set before resetSlot, since per-block tracking sizes its state array by
    // it.
    slot.length = bucketLength(bucketStart);
    resetSlot(slot);
    return index;
}

// Requests that reach past the device's end are not cached: the device below answers them, with
// the cache first made consistent with it.
bool BlockDeviceCacheBase::outsideDevice(uint64_t block, uint64_t count) {
    // Compared by subtraction so that block + count cannot wrap. With 1000 blocks, block 990 and
    // count 20, 20 exceeds the 10 that are left.
    return block >= blockCount_ || count > blockCount_ - block;
}

// A write the device takes past the cache's end: every change written back first, and the
// cached copies from the block on dropped, since they would go stale.
void BlockDeviceCacheBase::writeBackAndDropFrom(uint64_t block) {
    flushAll();
    dropCached(block, blockCount_ > block ? blockCount_ - block : 0);
}

// Frees every bucket that touches the range without writing anything, so changes still held in
// them are lost; both callers write back first. A bucket that only partly overlaps the range goes
// as a whole.
void BlockDeviceCacheBase::dropCached(uint64_t block, uint64_t count) {
    uint64_t first = block - block % bucketBlocks_;
    for (auto it = map_.lower_bound(first); it != map_.end() && it->first < block + count;) {
        freeSlots_.push_back(it->second);
        it = map_.erase(it);
    }
}

void BlockDeviceCacheBase::deviceRead(uint64_t block, uint64_t count, uint8_t* buffer) {
    // Sent to extent_ and not through this object's own read, which would enter the cache again.
    // The extent starts at block 0, so block numbers need no adjustment.
    IoRequestRead request(block, count, buffer);
    extent_.handleIoRequest(request);
}

void BlockDeviceCacheBase::deviceWrite(uint64_t block, uint64_t count, const uint8_t* buffer) {
    IoRequestWrite request(block, count, buffer);
    extent_.handleIoRequest(request);
}

// Calls step once for each bucket the range touches, in ascending order, with the bucket's start,
// the offset and count inside it, and the bytes already covered in the caller's buffer. With
// 64-block buckets of 512-byte blocks, block 100 and count 60 give (64, 36, 28, 0) and then (128,
// 0, 32, 14336).
template <class Step>
void BlockDeviceCacheBase::walkBuckets(uint64_t block, uint64_t count, Step step) {
    const uint64_t end = block + count;
    uint64_t bytes = 0;
    while (block < end) {
        const uint64_t bucketStart = block - block % bucketBlocks_;
        const uint64_t offset = block - bucketStart;
        const uint64_t n = std::min(bucketLength(bucketStart) - offset, end - block);
        step(bucketStart, offset, n, bytes);
        block += n;
        bytes += n * bytesPerBlock_;
    }
}

// Runs op on the bucket's slot, telling it whether the slot is fresh, that is, holds no data yet.
template <class Op>
void BlockDeviceCacheBase::withBucket(uint64_t bucketStart, Op op) {
    auto cached = map_.find(bucketStart);
    if (cached != map_.end()) {
        op(slots_[cached->second], false);
        return;
    }
    const size_t index = takeSlot(bucketStart);
    try {
        op(slots_[index], true);
    } catch (...) {
        // A slot whose loading failed goes back to the free list and never appears in map_, so no
        // later request can read its half-filled data.
        freeSlots_.push_back(index);
        throw;
    }
    // Entered only after op has succeeded.
    map_[bucketStart] = index;
}

bool BlockDeviceCacheBase::handleRead(IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceCacheBase", "handleRead");
    if (request.count == 0) return false;
    if (outsideDevice(request.block, request.count)) {
        // The device is about to answer this read, so changes from the first touched bucket
        // onwards must reach it first. The buckets stay cached, as a read does not make them
        // stale.
        uint64_t first = request.block - request.block % bucketBlocks_;
        for (auto it = map_.lower_bound(first); it != map_.end(); ++it) {
            Slot& slot = slots_[it->second];
            if (isBucketDirty(slot)) writeBackBucket(slot);
        }
        return false;
    }
    // A bypassing read with no cached bucket in its range needs nothing from the cache. If there
    // is one, it may hold newer data than the device, so the request is handled piece by piece.
    if (request.bypassCache && !anyCachedIn(request.block, request.count)) return false;

    // Uncached parts of a bypassing read go straight into the caller's buffer, one run at a time.
    uint64_t runStart = 0, runCount = 0;
    uint8_t* runBuffer = nullptr;
    walkBuckets(request.block, request.count,
                [&](uint64_t bucketStart, uint64_t offset, uint64_t n, uint64_t bytes) {
                    uint8_t* out = request.buffer + bytes;
                    if (request.bypassCache && map_.find(bucketStart) == map_.end()) {
                        if (runCount == 0) {
                            runStart = bucketStart + offset;
                            runBuffer = out;
                        }
                        runCount += n;
                        return;
                    }
                    // A cached bucket ends the run, since the uncached pieces on either side of it
                    // are not adjacent. For blocks 0 to 255 with only bucket 128 cached, the
                    // device reads 128 blocks at 0, the slot supplies 64, and the device reads 64
                    // at 192.
                    if (runCount) deviceRead(runStart, runCount, runBuffer);
                    runCount = 0;
                    withBucket(bucketStart, [&](Slot& slot, bool fresh) {
                        readFromBucket(slot, fresh, offset, n, out);
                    });
                });
    // A run that reaches the end of the request has no cached bucket after it to trigger its read.
    if (runCount) deviceRead(runStart, runCount, runBuffer);
    return true;
}

bool BlockDeviceCacheBase::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceCacheBase", "handleWrite");
    if (request.count == 0) return false;
    if (outsideDevice(request.block, request.count)) {
        writeBackAndDropFrom(request.block);
        return false;
    }
    const bool writeThrough = request.writeThrough;
    // A bypassing write must still update the buckets that are cached, or they would go stale;
    // only when there are none can it go straight to the device.
    if (request.bypassCache && !anyCachedIn(request.block, request.count)) return false;

    // Runs of uncached pieces are gathered as in handleRead, but only for a bypassing write that
    // is not write-through.
    uint64_t runStart = 0, runCount = 0;
    const uint8_t* runBuffer = nullptr;
    walkBuckets(request.block, request.count,
                [&](uint64_t bucketStart, uint64_t offset, uint64_t n, uint64_t bytes) {
                    const uint8_t* in = request.buffer + bytes;
                    if (request.bypassCache && map_.find(bucketStart) == map_.end()) {
                        if (writeThrough) return;  // the device gets it all below
                        if (runCount == 0) {
                            runStart = bucketStart + offset;
                            runBuffer = in;
                        }
                        runCount += n;
                        return;
                    }
                    if (runCount) deviceWrite(runStart, runCount, runBuffer);
                    runCount = 0;
                    withBucket(bucketStart, [&](Slot& slot, bool fresh) {
                        writeIntoBucket(slot, fresh, offset, n, in, writeThrough);
                    });
                });
    if (runCount) deviceWrite(runStart, runCount, runBuffer);
    if (writeThrough) {
        // Written after the buckets, not before: taking a slot above may flush an older copy
        // of these blocks, which this write must overwrite.
        try {
            extent_.handleIoRequest(request);
        } catch (...) {
            // The device may not have the data: keep it as changed, for a later flush.
            walkBuckets(request.block, request.count,
                        [&](uint64_t bucketStart, uint64_t offset, uint64_t n, uint64_t bytes) {
                            // A piece without a slot is passed over: the cache has no copy to
                            // mark, and the exception tells the caller that the write failed.
                            if (Slot* slot = findSlot(bucketStart))
                                writeIntoBucket(*slot, false, offset, n, request.buffer + bytes, false);
                        });
            throw;
        }
    }
    return true;
}

// The changed buckets that hold any of the range are written back whole (a bucket may reach past
// it); a failure keeps the bucket changed, as a failed write does.
void BlockDeviceCacheBase::writeBackRange(uint64_t block, uint64_t count) {
    if (!anyCachedIn(block, count)) return;
    uint64_t first = block - block % bucketBlocks_;
    for (auto it = map_.lower_bound(first); it != map_.end() && it->first < block + count; ++it)
        writeBackBucket(slots_[it->second]);
}

bool BlockDeviceCacheBase::handleVerify(IoRequestVerify& request) {
    VARNO_TRACE("BlockDeviceCacheBase", "handleVerify");
    // The device must hold the current data before it checks the range, so this only writes back
    // and lets the request go on.
    writeBackRange(request.block, request.count);
    return false;
}

bool BlockDeviceCacheBase::handleCopyFrom(IoRequestCopyFrom& request) {
    VARNO_TRACE("BlockDeviceCacheBase", "handleCopyFrom");
    if (request.count == 0) return false;
    if (outsideDevice(request.block, request.count)) {
        writeBackAndDropFrom(request.block);
        return false;
    }
    // Write-back comes before the drop because the buckets at either end may hold changes outside
    // the range, and because the device may decline the copy, in which case the old contents must
    // still be there.
    writeBackRange(request.block, request.count);
    dropCached(request.block, request.count);
    return false;
}

bool BlockDeviceCacheBase::handleSync(IoRequestSync&) {
    VARNO_TRACE("BlockDeviceCacheBase", "handleSync");
    // Changes have to reach the device before it is asked to make its data durable; returning
    // false then passes the sync on to it.
    flushAll();
    return false;
}

// Whole buckets --------------------------------------------------------------------------------

void WholeBucketStrategy::strategyRead(BlockDeviceCacheBase::Slot& slot, bool fresh,
                                       uint64_t offset, uint64_t count, uint8_t* out) {
    const uint64_t bytes = transferBlockBytes();
    // A fresh slot is loaded whole, however little was asked for, so later reads of the bucket
    // need no device access.
    if (fresh) transferRead(slot.start, slot.length, slot.data);
    std::memcpy(out, slot.data + offset * bytes, count * bytes);
}

void WholeBucketStrategy::strategyWrite(BlockDeviceCacheBase::Slot& slot, bool fresh,
                                        uint64_t offset, uint64_t count, const uint8_t* in,
                                        bool writeThrough) {
    const uint64_t bytes = transferBlockBytes();
    const bool whole = offset == 0 && count == slot.length;
    if (fresh) {
        // A partial write needs the rest of the bucket from the device, because write-back sends
        // the whole bucket. A write that covers it all saves that read.
        if (!whole) transferRead(slot.start, slot.length, slot.data);
        std::memcpy(slot.data + offset * bytes, in, count * bytes);
        slot.dirty = !writeThrough;
        return;
    }
    std::memcpy(slot.data + offset * bytes, in, count * bytes);
    // A partial write-through leaves an already dirty bucket dirty, since its other blocks may
    // still be unwritten. Only one that covers the whole bucket makes it clean.
    if (!writeThrough)
        slot.dirty = true;
    else if (whole)
        slot.dirty = false;
}

void WholeBucketStrategy::strategyWriteBack(BlockDeviceCacheBase::Slot& slot) {
    if (!slot.dirty) return;
    transferWrite(slot.start, slot.length, slot.data);
    // Cleared only after the write has returned, so a failure leaves the bucket dirty for the next
    // flush.
    slot.dirty = false;
}

// Per-block tracking ---------------------------------------------------------------------------

void MinimiseIoCountStrategy::strategyRead(BlockDeviceCacheBase::Slot& slot, bool, uint64_t offset,
                                           uint64_t count, uint8_t* out) {
    typedef BlockDeviceCacheBase B;
    const uint64_t bytes = transferBlockBytes();
    uint8_t* state = slot.blockState.data();
    bool missing = false;
    // Only the requested blocks decide whether the device is read at all.
    for (uint64_t i = offset; i < offset + count && !missing; ++i) missing = state[i] == B::NotLoaded;
    if (missing) {
        // Once a read is needed, it spans every missing block of the bucket in one request. If
        // blocks 3 and 9 are the outermost ones missing, the seven blocks 3 to 9 are read. Both
        // searches end because at least one block is known to be missing.
        uint64_t first = 0;
        while (state[first] != B::NotLoaded) ++first;
        uint64_t last = slot.length - 1;
        while (state[last] != B::NotLoaded) --last;
        // The span may cover blocks that are loaded and changed, so it is read into scratch space
        // and only the missing ones are copied; reading straight into the slot would overwrite the
        // changes.
        uint8_t* scratch = transferScratch();
        transferRead(slot.start + first, last - first + 1, scratch);
        for (uint64_t i = first; i <= last; ++i) {
            if (state[i] != B::NotLoaded) continue;
            std::memcpy(slot.data + i * bytes, scratch + (i - first) * bytes, bytes);
            state[i] = B::Clean;
        }
    }
    std::memcpy(out, slot.data + offset * bytes, count * bytes);
}

void MinimiseIoCountStrategy::strategyWrite(BlockDeviceCacheBase::Slot& slot, bool,
                                            uint64_t offset, uint64_t count, const uint8_t* in,
                                            bool writeThrough) {
    const uint64_t bytes = transferBlockBytes();
    // No device read is needed even for a fresh slot: blocks outside the write simply stay
    // NotLoaded until a read asks for them.
    std::memcpy(slot.data + offset * bytes, in, count * bytes);
    std::memset(slot.blockState.data() + offset,
                writeThrough ? BlockDeviceCacheBase::Clean : BlockDeviceCacheBase::Changed, count);
    // Set on any change and cleared by write-back, so dirtiness is known without a scan.
    if (!writeThrough) slot.dirty = true;
}

void MinimiseIoCountStrategy::strategyWriteBack(BlockDeviceCacheBase::Slot& slot) {
    typedef BlockDeviceCacheBase B;
    if (!slot.dirty) return;
    const uint64_t bytes = transferBlockBytes();
    uint8_t* state = slot.blockState.data();
    uint64_t i = 0;
    while (i < slot.length) {
        if (state[i] != B::Changed) {
            ++i;
            continue;
        }
        // A run starts at a changed block and goes on over clean ones, trading some extra blocks
        // for fewer writes. It must stop at a block that is not loaded, whose memory holds no
        // valid data. Changed, Clean, Changed, NotLoaded, Changed gives a write of three blocks
        // and one of a single block.
        uint64_t runEnd = i + 1;
        while (runEnd < slot.length && state[runEnd] != B::NotLoaded) ++runEnd;
        transferWrite(slot.start + i, runEnd - i, slot.data + i * bytes);
        i = runEnd;
    }
    // States change only after every run has been written. If a write throws, all the blocks stay
    // Changed and the next flush repeats them.
    for (uint64_t j = 0; j < slot.length; ++j)
        if (state[j] == B::Changed) state[j] = B::Clean;
    slot.dirty = false;
}

bool MinimiseIoCountStrategy::strategyIsDirty(const BlockDeviceCacheBase::Slot& slot) {
    return slot.dirty;
}

void MinimiseIoCountStrategy::strategyReset(BlockDeviceCacheBase::Slot& slot) {
    slot.dirty = false;
    // Slots are reused, so the states of the previous bucket must go; the last bucket of the
    // device may also need a shorter array.
    slot.blockState.assign(slot.length, BlockDeviceCacheBase::NotLoaded);
}

// The cache ------------------------------------------------------------------------------------

template <class Strategy>
Core::CountedPtr<BlockDeviceCache<Strategy>> BlockDeviceCache<Strategy>::make(
    BlockDevicePtr device, uint64_t bucketBlocks, uint64_t wantedBuckets, uint64_t minimumBuckets) {
    VARNO_TRACE("BlockDeviceCache", "make");
    typedef Core::CountedPtr<BlockDeviceCache<Strategy>> Result;
    if (!device || bucketBlocks == 0) return Result();
    const uint64_t bytesPerBlock = device->getBytesPerBlock();
    // Rules out a zero divisor and a bucket size in bytes that does not fit in 64 bits.
    if (bytesPerBlock == 0 || bucketBlocks > UINT64_MAX / bytesPerBlock) return Result();
    const uint64_t bucketBytes = bytesPerBlock * bucketBlocks;
    if (wantedBuckets < minimumBuckets) wantedBuckets = minimumBuckets;
    Core::CountedPtr<Hal::LargeMemoryAllocation> memory;
    uint64_t buckets = 0;
    if (wantedBuckets != 0) {
        if (wantedBuckets > UINT64_MAX / bucketBytes) wantedBuckets = UINT64_MAX / bucketBytes;
        memory = Hal::allocateLarge(wantedBuckets * bucketBytes, minimumBuckets * bucketBytes);
        // The allocation may be smaller than wanted, and only whole buckets count: with 32768-byte
        // buckets, 100000 bytes hold three.
        buckets = memory ? memory->getSize() / bucketBytes : 0;
        if (buckets > wantedBuckets) buckets = wantedBuckets;
    }
    // Too little memory gives a null result. With a minimum of 0, a cache without buckets is still
    // created.
    if (buckets < minimumBuckets) return Result();
    return Result(new BlockDeviceCache(device, bucketBlocks, buckets, memory));
}

template <class Strategy>
BlockDeviceCache<Strategy>::BlockDeviceCache(BlockDevicePtr device, uint64_t bucketBlocks,
                                             uint64_t buckets,
                                             Core::CountedPtr<Hal::LargeMemoryAllocation> memory)
    : BlockDeviceCacheBase(std::move(device), bucketBlocks, buckets, std::move(memory)) {
    VARNO_TRACE("BlockDeviceCache", "constructor");
}

template <class Strategy>
BlockDeviceCache<Strategy>::~BlockDeviceCache() {
    VARNO_TRACE("BlockDeviceCache", "destructor");
    // The flush has to happen here and not in the base destructor: by then this class and its
    // strategy are gone, and writeBackBucket could no longer be called.
    flushQuietly();
}

template <class Strategy>
void BlockDeviceCache<Strategy>::readFromBucket(Slot& slot, bool fresh, uint64_t offset,
                                                uint64_t count, uint8_t* out) {
    Strategy::strategyRead(slot, fresh, offset, count, out);
}

template <class Strategy>
void BlockDeviceCache<Strategy>::writeIntoBucket(Slot& slot, bool fresh, uint64_t offset,
                                                 uint64_t count, const uint8_t* in,
                                                 bool writeThrough) {
    Strategy::strategyWrite(slot, fresh, offset, count, in, writeThrough);
}

template <class Strategy>
void BlockDeviceCache<Strategy>::writeBackBucket(Slot& slot) {
    Strategy::strategyWriteBack(slot);
}

template <class Strategy>
bool BlockDeviceCache<Strategy>::isBucketDirty(const Slot& slot) const {
    return Strategy::strategyIsDirty(slot);
}

template <class Strategy>
void BlockDeviceCache<Strategy>::resetSlot(Slot& slot) {
    Strategy::strategyReset(slot);
}

template <class Strategy>
void BlockDeviceCache<Strategy>::transferRead(uint64_t block, uint64_t count, uint8_t* buffer) {
    // The transfer methods are the strategy's way back to the device: the base calls the strategy
    // through the bucket methods above, and the strategy loads and stores through these.
    deviceRead(block, count, buffer);
}

template <class Strategy>
void BlockDeviceCache<Strategy>::transferWrite(uint64_t block, uint64_t count,
                                               const uint8_t* buffer) {
    deviceWrite(block, count, buffer);
}

template <class Strategy>
uint8_t* BlockDeviceCache<Strategy>::transferScratch() {
    return scratch();
}

template <class Strategy>
uint64_t BlockDeviceCache<Strategy>::transferBlockBytes() const {
    return bytesPerBlock();
}

// The template bodies are in this source file, so other units can link only the instantiations
// listed here; a new strategy needs a line of its own.
template class BlockDeviceCache<WholeBucketStrategy>;
template class BlockDeviceCache<MinimiseIoCountStrategy>;

}  // namespace Disk
}  // namespace Varno
