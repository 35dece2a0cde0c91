// A write-back cache of buckets (groups of consecutive blocks) in front of another device, of the
// same size as that device and used in its place. Writes stay in memory unless they ask for
// write-through; flush() writes every changed bucket back in ascending block order.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/IoRequestHandler.h"
#include "platform/LargeMemoryAllocation.h"

namespace Varno {
namespace Disk {

class BlockDeviceCacheBase : public BlockDeviceSingleExtent, public IoRequestHandler {
public:
    struct Slot {
        uint64_t start = 0;              // first device block of the bucket held
        uint64_t length = 0;             // blocks in that bucket (the last one may be short)
        uint8_t* data = nullptr;
        bool dirty = false;              // some data differs from the device
        std::vector<uint8_t> blockState; // minimise-I/O strategy, one of the states below per block
    };
    enum BlockState : uint8_t { NotLoaded = 0, Clean = 1, Changed = 2 };

    ~BlockDeviceCacheBase() override;

    // Cached transfers go to the cache's own handler; everything else, and everything when the
    // cache has no buckets, goes to the device below unchanged.
    void handleIoRequest(IoRequest& request) override;
    virtual void flush();

    bool handleRead(IoRequestRead& request) override;
    bool handleWrite(IoRequestWrite& request) override;
    bool handleVerify(IoRequestVerify& request) override;
    // The system writes these blocks behind the cache: what it holds of them goes back and is
    // forgotten first, then the request goes on to the device.
    bool handleCopyFrom(IoRequestCopyFrom& request) override;
    // Writes every changed bucket back, then lets the request go on to the device.
    bool handleSync(IoRequestSync& request) override;

    uint64_t getBucketBlocks() const { return bucketBlocks_; }
    uint64_t getMaximumBuckets() const { return maximumBuckets_; }
    uint64_t getLastBucketStart() const { return lastBucketStart_; }
    uint64_t getLastBucketLength() const { return lastBucketLength_; }
    uint64_t getCachedBucketCount() const { return map_.size(); }
    bool isEnabled() const { return maximumBuckets_ != 0; }

protected:
    BlockDeviceCacheBase(BlockDevicePtr device, uint64_t bucketBlocks, uint64_t maximumBuckets,
                         Core::CountedPtr<Hal::LargeMemoryAllocation> memory);

    // The strategy's work on one bucket. `fresh` says the slot was just taken and holds nothing.
    virtual void readFromBucket(Slot& slot, bool fresh, uint64_t offset, uint64_t count,
                                uint8_t* out) = 0;
    virtual void writeIntoBucket(Slot& slot, bool fresh, uint64_t offset, uint64_t count,
                                 const uint8_t* in, bool writeThrough) = 0;
    virtual void writeBackBucket(Slot& slot) = 0;
    virtual bool isBucketDirty(const Slot& slot) const = 0;
    virtual void resetSlot(Slot& slot) = 0;

    void flushAll();
    void flushQuietly();
    // Transfers of whole device blocks, straight to the device below.
    void deviceRead(uint64_t block, uint64_t count, uint8_t* buffer);
    void deviceWrite(uint64_t block, uint64_t count, const uint8_t* buffer);
    uint8_t* scratch() { return scratch_.data(); }
    uint64_t bytesPerBlock() const { return bytesPerBlock_; }

private:
    uint64_t bucketLength(uint64_t bucketStart) const;
    bool anyCachedIn(uint64_t block, uint64_t count) const;
    Slot* findSlot(uint64_t bucketStart);
    size_t takeSlot(uint64_t bucketStart);
    bool outsideDevice(uint64_t block, uint64_t count);
    // Calls step(bucketStart, offset, count, byteOffset) for each bucket piece of the range.
    template <class Step>
    void walkBuckets(uint64_t block, uint64_t count, Step step);
    // Runs op(slot, fresh) on the bucket's slot, taking one when it is not cached; the bucket
    // counts as cached only when op succeeds.
    template <class Op>
    void withBucket(uint64_t bucketStart, Op op);
    void dropCached(uint64_t block, uint64_t count);
    void writeBackAndDropFrom(uint64_t block);
    void writeBackRange(uint64_t block, uint64_t count);

    BlockDevicePtr device_;
    uint64_t bucketBlocks_;
    uint64_t maximumBuckets_;
    uint64_t bytesPerBlock_;
    uint64_t blockCount_;
    uint64_t lastBucketStart_;
    uint64_t lastBucketLength_;
    std::map<uint64_t, size_t> map_;  // bucket start -> slot index
    uint64_t replacePosition_ = 0;    // replacement visits cached buckets in ascending order
    std::vector<Slot> slots_;
    std::vector<size_t> freeSlots_;
    std::vector<uint8_t> scratch_;
    Core::CountedPtr<Hal::LargeMemoryAllocation> memory_;
};

// What a strategy reaches of its cache: the device below, one bucket of scratch, the block size.
class BlockCacheTransfers {
protected:
    virtual ~BlockCacheTransfers() {}
    virtual void transferRead(uint64_t block, uint64_t count, uint8_t* buffer) = 0;
    virtual void transferWrite(uint64_t block, uint64_t count, const uint8_t* buffer) = 0;
    virtual uint8_t* transferScratch() = 0;
    virtual uint64_t transferBlockBytes() const = 0;
};

// Fills and writes complete buckets.
class WholeBucketStrategy : protected BlockCacheTransfers {
protected:
    void strategyRead(BlockDeviceCacheBase::Slot& slot, bool fresh, uint64_t offset,
                      uint64_t count, uint8_t* out);
    void strategyWrite(BlockDeviceCacheBase::Slot& slot, bool fresh, uint64_t offset,
                       uint64_t count, const uint8_t* in, bool writeThrough);
    void strategyWriteBack(BlockDeviceCacheBase::Slot& slot);
    static bool strategyIsDirty(const BlockDeviceCacheBase::Slot& slot) { return slot.dirty; }
    static void strategyReset(BlockDeviceCacheBase::Slot& slot) { slot.dirty = false; }
};

// Tracks each block of a bucket and moves only the blocks needed, in as few transfers as it can.
class MinimiseIoCountStrategy : protected BlockCacheTransfers {
protected:
    void strategyRead(BlockDeviceCacheBase::Slot& slot, bool fresh, uint64_t offset,
                      uint64_t count, uint8_t* out);
    void strategyWrite(BlockDeviceCacheBase::Slot& slot, bool fresh, uint64_t offset,
                       uint64_t count, const uint8_t* in, bool writeThrough);
    void strategyWriteBack(BlockDeviceCacheBase::Slot& slot);
    static bool strategyIsDirty(const BlockDeviceCacheBase::Slot& slot);
    static void strategyReset(BlockDeviceCacheBase::Slot& slot);
};

template <class Strategy>
class BlockDeviceCache : public BlockDeviceCacheBase, protected Strategy {
public:
    // A cache of `bucketBlocks` device blocks per bucket, with at most `wantedBuckets` and at
    // least `minimumBuckets` buckets, as memory allows; null when not even the minimum fits.
    // Zero wanted buckets gives a cache that passes everything through.
    static Core::CountedPtr<BlockDeviceCache> make(BlockDevicePtr device, uint64_t bucketBlocks,
                                                   uint64_t wantedBuckets,
                                                   uint64_t minimumBuckets);
    // Flushes; a failure of that flush is traced, as nobody is left to hear of it. Users flush
    // before they let the cache go.
    ~BlockDeviceCache() override;

protected:
    BlockDeviceCache(BlockDevicePtr device, uint64_t bucketBlocks, uint64_t buckets,
                     Core::CountedPtr<Hal::LargeMemoryAllocation> memory);

    void readFromBucket(Slot& slot, bool fresh, uint64_t offset, uint64_t count,
                        uint8_t* out) override;
    void writeIntoBucket(Slot& slot, bool fresh, uint64_t offset, uint64_t count,
                         const uint8_t* in, bool writeThrough) override;
    void writeBackBucket(Slot& slot) override;
    bool isBucketDirty(const Slot& slot) const override;
    void resetSlot(Slot& slot) override;

    void transferRead(uint64_t block, uint64_t count, uint8_t* buffer) override;
    void transferWrite(uint64_t block, uint64_t count, const uint8_t* buffer) override;
    uint8_t* transferScratch() override;
    uint64_t transferBlockBytes() const override;
};

extern template class BlockDeviceCache<WholeBucketStrategy>;
extern template class BlockDeviceCache<MinimiseIoCountStrategy>;

typedef Core::CountedPtr<BlockDeviceCacheBase> BlockDeviceCachePtr;

}  // namespace Disk
}  // namespace Varno
