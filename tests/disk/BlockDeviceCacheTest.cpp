/*
 * Runs the block cache over an in-memory device that logs the transfers reaching it, so the tests
 * can check both the data and the exact device traffic. A log entry holds a kind ('r', 'w' or
 * 'v'), a first block and a count. The typed tests state what both strategies share, while the two
 * classes at the end pin down where they differ: how much is read before a partial write and how
 * much is written back. Tests often clear the log after preparing the cache, so that later
 * comparisons cover just the step under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "MemoryBlockDevice.h"
#include "core/CountedPtr.h"
#include "disk/BlockDeviceCache.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;
using Varno::Core::CountedPtr;
using Varno::DiskTest::MemoryBlockDevice;
using Varno::DiskTest::Transfer;

namespace {

typedef std::vector<Transfer> Transfers;

// Bytes rise by 13 from the seed and wrap at 256. As 512 * 13 is a multiple of 256, the blocks of
// one pattern are all alike, and it is the seed that tells two writes apart.
std::vector<uint8_t> pattern(uint64_t blocks, uint8_t seed) {
    std::vector<uint8_t> out(blocks * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
    return out;
}

template <class Strategy>
class CacheTest : public ::testing::Test {
protected:
    // Puts a new device in the fixture, so its log starts empty, and passes the same number for
    // both bucket counts of the cache.
    CountedPtr<BlockDeviceCache<Strategy>> make(uint64_t blocks, uint64_t bucketBlocks,
                                                uint64_t buckets) {
        device = CountedPtr<MemoryBlockDevice>(new MemoryBlockDevice(blocks));
        auto cache = BlockDeviceCache<Strategy>::make(device, bucketBlocks, buckets, buckets);
        EXPECT_TRUE(cache);
        return cache;
    }
    // Kept beside the cache so a test can read the log, make a transfer fail, or look at the data
    // after the cache is gone.
    CountedPtr<MemoryBlockDevice> device;
};

typedef ::testing::Types<WholeBucketStrategy, MinimiseIoCountStrategy> Strategies;
// Each TYPED_TEST below runs once per strategy. The fixture is then a dependent base class, which
// is why its members are reached through this->.
TYPED_TEST_SUITE(CacheTest, Strategies);

TYPED_TEST(CacheTest, LastBucketOfA1000BlockDeviceIsShort) {
    auto cache = this->make(1000, 64, 4);
    // 1000 blocks hold 15 full buckets of 64, which end at 960, and leave 40 for the last one.
    EXPECT_EQ(cache->getLastBucketStart(), 960u);
    EXPECT_EQ(cache->getLastBucketLength(), 40u);
    EXPECT_EQ(cache->getBlockCount(), 1000u);

    std::vector<uint8_t> buffer(40 * 512);
    cache->read(960, 40, buffer.data());
    EXPECT_EQ(this->device->transfers, (Transfers{{'r', 960, 40}}));
    EXPECT_EQ(std::memcmp(buffer.data(), this->device->blockData(960), buffer.size()), 0);
    // Block 999 lies in the bucket just filled, so the number of transfers stays at one.
    cache->read(999, 1, buffer.data());
    EXPECT_EQ(this->device->transfers.size(), 1u);
}

TYPED_TEST(CacheTest, ReadAcrossTwoBucketsFillsEachWithOneTransfer) {
    auto cache = this->make(1000, 64, 4);
    std::vector<uint8_t> buffer(11 * 512);
    // Blocks 60 to 70 touch the buckets at 0 and 64. Both are filled whole, though 4 blocks of the
    // first and 7 of the second were asked for.
    cache->read(60, 11, buffer.data());
    EXPECT_EQ(this->device->transfers, (Transfers{{'r', 0, 64}, {'r', 64, 64}}));
    EXPECT_EQ(std::memcmp(buffer.data(), this->device->blockData(60), buffer.size()), 0);
    // Both buckets now answer from memory.
    cache->read(0, 128, std::vector<uint8_t>(128 * 512).data());
    EXPECT_EQ(this->device->transfers.size(), 2u);
}

TYPED_TEST(CacheTest, WriteBackReachesTheDeviceOnlyAtFlush) {
    auto cache = this->make(1000, 64, 4);
    std::vector<uint8_t> data = pattern(3, 1);
    cache->write(100, 3, data.data());
    std::vector<uint8_t> back(3 * 512);
    cache->read(100, 3, back.data());
    EXPECT_EQ(back, data);
    EXPECT_EQ(this->device->countOf('w'), 0u);
    EXPECT_NE(std::memcmp(this->device->blockData(100), data.data(), data.size()), 0);
    // The number of reads so far depends on the strategy, so the test compares with this count:
    // the flush itself must not read.
    const size_t readsBefore = this->device->countOf('r');

    cache->flush();
    EXPECT_EQ(this->device->countOf('w'), 1u);
    EXPECT_EQ(std::memcmp(this->device->blockData(100), data.data(), data.size()), 0);
    EXPECT_EQ(this->device->countOf('r'), readsBefore);
    cache->flush();  // clean now
    EXPECT_EQ(this->device->countOf('w'), 1u);
}

TYPED_TEST(CacheTest, FlushWritesBucketsInAscendingOrder) {
    auto cache = this->make(1000, 10, 8);
    std::vector<uint8_t> data = pattern(10, 5);
    // The buckets are dirtied out of order, and 8 slots hold all four, so no replacement writes
    // them early. The order seen afterwards comes from the flush alone.
    for (uint64_t bucket : {70, 10, 40, 0}) cache->write(bucket, 10, data.data());
    this->device->transfers.clear();
    cache->flush();
    EXPECT_EQ(this->device->transfers,
              (Transfers{{'w', 0, 10}, {'w', 10, 10}, {'w', 40, 10}, {'w', 70, 10}}));
}

TYPED_TEST(CacheTest, BypassingReadOfUncachedRangeIsOneDeviceRequest) {
    auto cache = this->make(1000, 64, 4);
    std::vector<uint8_t> buffer(200 * 512);
    // The fourth argument asks to bypass the cache. Blocks 30 to 229 cross several buckets, yet go
    // out as one request and take no slot.
    cache->read(30, 200, buffer.data(), true);
    EXPECT_EQ(this->device->transfers, (Transfers{{'r', 30, 200}}));
    EXPECT_EQ(cache->getCachedBucketCount(), 0u);
}

TYPED_TEST(CacheTest, BypassingReadTakesCachedBucketsFromMemoryAndTheRestInRuns) {
    auto cache = this->make(1000, 10, 4);
    std::vector<uint8_t> data = pattern(10, 9);
    cache->write(20, 10, data.data());  // bucket 20 cached and dirty
    this->device->transfers.clear();
    std::vector<uint8_t> buffer(50 * 512);
    cache->read(0, 50, buffer.data(), true);
    // Blocks 20 to 29 exist in their new form only in the cache, so they are left out of the
    // device reads. The blocks on either side are merged across buckets into runs of 20.
    EXPECT_EQ(this->device->transfers, (Transfers{{'r', 0, 20}, {'r', 30, 20}}));
    EXPECT_EQ(std::memcmp(buffer.data() + 20 * 512, data.data(), data.size()), 0);
}

TYPED_TEST(CacheTest, BypassingWriteGoesStraightToTheDeviceButUpdatesCachedBuckets) {
    auto cache = this->make(1000, 10, 4);
    std::vector<uint8_t> buffer(10 * 512);
    cache->read(10, 1, buffer.data());  // bucket 10 cached
    this->device->transfers.clear();
    std::vector<uint8_t> data = pattern(30, 3);
    cache->write(0, 30, data.data(), true);
    // The cached bucket at 10 takes its part of the write in memory, so the device sees two runs
    // around it. Those ten blocks reach the device with the flush below.
    EXPECT_EQ(this->device->transfers, (Transfers{{'w', 0, 10}, {'w', 20, 10}}));
    cache->read(10, 10, buffer.data());
    EXPECT_EQ(std::memcmp(buffer.data(), data.data() + 10 * 512, buffer.size()), 0);
    cache->flush();
    EXPECT_EQ(std::memcmp(this->device->blockData(0), data.data(), data.size()), 0);
}

TYPED_TEST(CacheTest, WriteThroughReachesTheDeviceAtOnceAndLeavesBucketsClean) {
    auto cache = this->make(1000, 64, 4);
    std::vector<uint8_t> data = pattern(4, 7);
    // The last two arguments are bypass and write-through: the data enters the cache and goes to
    // the device in the same call.
    cache->write(10, 4, data.data(), false, true);
    EXPECT_EQ(this->device->countOf('w'), 1u);
    EXPECT_EQ(std::memcmp(this->device->blockData(10), data.data(), data.size()), 0);
    std::vector<uint8_t> back(4 * 512);
    cache->read(10, 4, back.data());
    EXPECT_EQ(back, data);
    // Counts transfers of every kind, since the write-through may have needed a fill first. The
    // flush must add none.
    const size_t before = this->device->transfers.size();
    cache->flush();
    EXPECT_EQ(this->device->transfers.size(), before);
}

TYPED_TEST(CacheTest, ZeroBucketCachePassesEverythingThrough) {
    this->device = CountedPtr<MemoryBlockDevice>(new MemoryBlockDevice(100));
    auto cache = BlockDeviceCache<TypeParam>::make(this->device, 8, 0, 0);
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->isEnabled());
    std::vector<uint8_t> buffer(3 * 512);
    cache->read(5, 3, buffer.data());
    cache->write(6, 2, buffer.data());
    // Block 6 was read and written just before, yet this read goes to the device again because
    // nothing is kept.
    cache->read(6, 1, buffer.data());
    cache->verify(1, 1);
    EXPECT_EQ(this->device->transfers,
              (Transfers{{'r', 5, 3}, {'w', 6, 2}, {'r', 6, 1}, {'v', 1, 1}}));
}

TYPED_TEST(CacheTest, ControlRequestsReachTheDevice) {
    this->device = CountedPtr<MemoryBlockDevice>(new MemoryBlockDevice(1008, 512, 16, 63));
    auto cache = BlockDeviceCache<TypeParam>::make(this->device, 8, 2, 2);
    ASSERT_TRUE(cache);
    // With 63 sectors per track, head 1 starts at block 63. The sector number counts from 0 here.
    EXPECT_EQ(cache->chsToLba(0, 1, 0), 63u);
    EXPECT_EQ(cache->getAbsoluteLba(17), 17u);
}

TYPED_TEST(CacheTest, ReplacingADirtyBucketFlushesEveryDirtyBucketFirst) {
    auto cache = this->make(1000, 10, 2);
    std::vector<uint8_t> data = pattern(10, 2);
    cache->write(0, 10, data.data());
    cache->write(10, 10, data.data());
    EXPECT_EQ(this->device->transfers.size(), 0u);
    std::vector<uint8_t> buffer(512);
    cache->read(50, 1, buffer.data());  // a third bucket: one of the two must go
    // One slot is needed, but both dirty buckets are written. The one that stays is then clean, so
    // the later flush adds no write.
    EXPECT_EQ(this->device->countOf('w'), 2u);
    EXPECT_EQ(cache->getCachedBucketCount(), 2u);
    EXPECT_EQ(std::memcmp(this->device->blockData(0), data.data(), data.size()), 0);
    EXPECT_EQ(std::memcmp(this->device->blockData(10), data.data(), data.size()), 0);
    cache->flush();
    EXPECT_EQ(this->device->countOf('w'), 2u);
}

TYPED_TEST(CacheTest, ReplacementVisitsEveryCachedBucketInTurn) {
    auto cache = this->make(1000, 10, 3);
    std::vector<uint8_t> buffer(512);
    // Ten different buckets pass through three slots, so each read costs one fill.
    for (uint64_t b = 0; b < 100; b += 10) cache->read(b, 1, buffer.data());
    EXPECT_EQ(this->device->countOf('r'), 10u);
    EXPECT_EQ(cache->getCachedBucketCount(), 3u);
    // The last three buckets read are those held.
    this->device->transfers.clear();
    // Had replacement reused one slot over and over, the buckets at 70 and 80 would be gone and
    // would need new reads.
    for (uint64_t b : {70, 80, 90}) cache->read(b, 1, buffer.data());
    EXPECT_EQ(this->device->transfers.size(), 0u);
}

TYPED_TEST(CacheTest, VerifyWritesBackCachedBucketsThenTheDeviceVerifies) {
    auto cache = this->make(1000, 10, 4);
    std::vector<uint8_t> data = pattern(2, 4);
    cache->write(12, 2, data.data());
    this->device->transfers.clear();
    cache->verify(0, 30);
    ASSERT_EQ(this->device->transfers.size(), 2u);
    // Only the kind is compared, because the extent depends on the strategy: the whole bucket from
    // 10, or just the changed blocks 12 and 13. The write has to come before the verify, so that
    // the device checks current data.
    EXPECT_EQ(this->device->transfers[0].kind, 'w');
    EXPECT_EQ(this->device->transfers[1], (Transfer{'v', 0, 30}));
    EXPECT_EQ(std::memcmp(this->device->blockData(12), data.data(), data.size()), 0);
}

TYPED_TEST(CacheTest, FailedFillLeavesNothingCached) {
    auto cache = this->make(1000, 10, 4);
    std::vector<uint8_t> buffer(512);
    // Makes the next device transfer fail, which here is the fill of the bucket at 0.
    this->device->failTransfer(1);
    EXPECT_THROW(cache->read(5, 1, buffer.data()), XDiskError);
    EXPECT_EQ(cache->getCachedBucketCount(), 0u);
    cache->read(5, 1, buffer.data());
    EXPECT_EQ(std::memcmp(buffer.data(), this->device->blockData(5), 512), 0);
    // A failed transfer is not logged, so the one read is the successful second attempt. It also
    // shows that the failed bucket was not taken as filled.
    EXPECT_EQ(this->device->countOf('r'), 1u);
}

TYPED_TEST(CacheTest, DestructionFlushesAndSwallowsAFailure) {
    {
        auto cache = this->make(1000, 10, 4);
        std::vector<uint8_t> data = pattern(1, 8);
        cache->write(3, 1, data.data());
        EXPECT_EQ(this->device->countOf('w'), 0u);
        // Dropping the last reference destroys the cache, which writes the dirty block back. The
        // fixture still holds the device, so its data can be checked.
        cache.reset();
        EXPECT_EQ(std::memcmp(this->device->blockData(3), data.data(), 512), 0);
    }
    auto cache = this->make(1000, 10, 4);
    std::vector<uint8_t> data = pattern(1, 8);
    cache->write(3, 1, data.data());
    this->device->failTransfer(1);  // the flush at destruction
    // The write-back error has to end inside the destructor, since an exception leaving it would
    // end the program.
    EXPECT_NO_THROW(cache.reset());
}

TYPED_TEST(CacheTest, RequestsPastTheEndGoToTheDeviceAfterWritingBack) {
    auto cache = this->make(100, 10, 4);
    std::vector<uint8_t> data = pattern(1, 6);
    cache->write(95, 1, data.data());
    std::vector<uint8_t> buffer(10 * 512);
    // Blocks 95 to 104 run past the end at 100, so the request goes to the device as it is. The
    // dirty block 95 is written back first, or the device would work with old data.
    EXPECT_THROW(cache->read(95, 10, buffer.data()), XDiskError);  // the device refuses
    EXPECT_EQ(std::memcmp(this->device->blockData(95), data.data(), 512), 0);
}

TYPED_TEST(CacheTest, TooLittleMemoryForTheMinimumGivesNoCache) {
    this->device = CountedPtr<MemoryBlockDevice>(new MemoryBlockDevice(100));
    // No allocation can hold this many 32 MiB buckets.
    auto cache = BlockDeviceCache<TypeParam>::make(this->device, 65536, 1u << 30, 1u << 30);
    // 65536 blocks of 512 bytes are 32 MiB, and 2^30 such buckets would take 2^55 bytes. The
    // caller gets a null pointer, not an exception.
    EXPECT_FALSE(cache);
    // A bucket size of 0 blocks is refused in the same way.
    EXPECT_FALSE(BlockDeviceCache<TypeParam>::make(this->device, 0, 4, 1));
}

TYPED_TEST(CacheTest, WriteThroughIsNotUndoneByAFlushItCausesOnTheWay) {
    auto cache = this->make(1000, 10, 2);
    std::vector<uint8_t> older = pattern(1, 1), newer = pattern(11, 2), buffer(512);
    cache->write(15, 1, older.data());  // bucket 10 dirty
    cache->read(50, 1, buffer.data());  // the cache is full
    // Bucket 0 needs a slot first; taking it flushes bucket 10's older block 15.
    cache->write(5, 11, newer.data(), false, true);
    // The write covers blocks 5 to 15, so it ends in the dirty bucket at 10. If the new data went
    // to the device before the slot for bucket 0 was taken, the flush would put the older block 15
    // back over it.
    EXPECT_EQ(std::memcmp(this->device->blockData(5), newer.data(), newer.size()), 0);
    cache->read(15, 1, buffer.data());
    // Block 15 is the eleventh block of a write that starts at 5, hence offset 10.
    EXPECT_EQ(std::memcmp(buffer.data(), newer.data() + 10 * 512, 512), 0);
    cache->flush();
    EXPECT_EQ(std::memcmp(this->device->blockData(5), newer.data(), newer.size()), 0);
}

TYPED_TEST(CacheTest, FailedWriteThroughKeepsTheDataForTheNextFlush) {
    auto cache = this->make(1000, 10, 4);
    std::vector<uint8_t> data = pattern(3, 5), buffer(512);
    cache->read(20, 1, buffer.data());  // bucket 20 cached
    this->device->failTransfer(1);
    EXPECT_THROW(cache->write(21, 3, data.data(), false, true), XDiskError);
    // The caller is told of the failure, but the cache keeps the new blocks as dirty, so the flush
    // below can write them without the caller sending them again.
    EXPECT_NE(std::memcmp(this->device->blockData(21), data.data(), data.size()), 0);
    cache->flush();
    EXPECT_EQ(std::memcmp(this->device->blockData(21), data.data(), data.size()), 0);
}

TYPED_TEST(CacheTest, RandomMixOfRequestsAlwaysReadsWhatWasWritten) {
    // A small cache over a device whose last bucket is short, hit by every request kind; the
    // data read must always be the latest written, and after a flush the device holds it all.
    std::mt19937 random(7);
    // With 203 blocks, buckets of 4 leave a last bucket of 3, while sizes 1 and 7 divide evenly.
    // Three slots force constant replacement at all sizes.
    for (uint64_t bucketBlocks : {1, 4, 7}) {
        auto cache = this->make(203, bucketBlocks, 3);
        // A plain copy of the device that receives each write directly, so it shows what a correct
        // read must return.
        std::vector<uint8_t> model = this->device->data;
        for (int step = 0; step < 3000; ++step) {
            const uint64_t block = random() % 203;
            // Between 1 and 20 blocks, cut at the end of the device: from block 200 at most 3.
            // Requests past the end have their own test.
            const uint64_t count = 1 + random() % std::min<uint64_t>(20, 203 - block);
            const bool bypass = random() % 4 == 0;
            // Values 0 to 3 write, 4 to 8 read, and 9 is split between verify and flush. The fixed
            // seed makes a failing step repeatable.
            const int kind = random() % 10;
            if (kind < 4) {
                std::vector<uint8_t> data = pattern(count, static_cast<uint8_t>(random()));
                const bool writeThrough = random() % 3 == 0;
                cache->write(block, count, data.data(), bypass, writeThrough);
                std::memcpy(model.data() + block * 512, data.data(), data.size());
                if (writeThrough) {
                    // Just the written range is compared, as other blocks may still be dirty in
                    // the cache.
                    ASSERT_EQ(std::memcmp(this->device->blockData(block), data.data(), data.size()), 0);
                }
            } else if (kind < 9) {
                std::vector<uint8_t> back(count * 512);
                cache->read(block, count, back.data(), bypass);
                ASSERT_EQ(std::memcmp(back.data(), model.data() + block * 512, back.size()), 0)
                    << "bucket " << bucketBlocks << " step " << step;
            } else if (random() % 2) {
                cache->verify(block, count);
                // Verify writes cached changes back first, so the device must match the model over
                // this range even without a flush.
                ASSERT_EQ(std::memcmp(this->device->blockData(block), model.data() + block * 512, count * 512), 0);
            } else {
                cache->flush();
                ASSERT_EQ(this->device->data, model);
            }
        }
        cache->flush();
        EXPECT_EQ(this->device->data, model);
    }
}

// Strategy-specific behaviour ------------------------------------------------------------------

class WholeBucketTest : public CacheTest<WholeBucketStrategy> {};

TEST_F(WholeBucketTest, PartialWriteIntoUncachedBucketReadsItFirstAndWritesItWhole) {
    auto cache = make(1000, 16, 4);
    std::vector<uint8_t> data = pattern(2, 1);
    cache->write(20, 2, data.data());
    // Blocks 20 and 21 lie in the bucket from 16 to 31. It is written back whole, so the other 14
    // blocks have to be loaded first or the write-back would destroy them.
    EXPECT_EQ(device->transfers, (Transfers{{'r', 16, 16}}));
    cache->flush();
    EXPECT_EQ(device->transfers, (Transfers{{'r', 16, 16}, {'w', 16, 16}}));
    EXPECT_EQ(std::memcmp(device->blockData(20), data.data(), data.size()), 0);
}

TEST_F(WholeBucketTest, FullBucketWriteNeedsNoRead) {
    auto cache = make(1000, 16, 4);
    std::vector<uint8_t> data = pattern(16, 1);
    // Blocks 32 to 47 are exactly one bucket, so no old contents need to be kept.
    cache->write(32, 16, data.data());
    EXPECT_TRUE(device->transfers.empty());
}

TEST_F(WholeBucketTest, WriteThroughOfAWholeCachedBucketMakesItClean) {
    auto cache = make(1000, 16, 4);
    std::vector<uint8_t> part = pattern(1, 1), whole = pattern(16, 2);
    cache->write(0, 1, part.data());                     // dirty
    cache->write(0, 16, whole.data(), false, true);      // covers it all, written through
    device->transfers.clear();
    // The write-through also covered the earlier change to block 0, so nothing is left to write.
    cache->flush();
    EXPECT_TRUE(device->transfers.empty());
    EXPECT_EQ(std::memcmp(device->blockData(0), whole.data(), whole.size()), 0);
}

TEST_F(WholeBucketTest, PartialWriteThroughKeepsAnEarlierChangeDirty) {
    auto cache = make(1000, 16, 4);
    std::vector<uint8_t> a = pattern(1, 1), b = pattern(1, 2);
    cache->write(0, 1, a.data());
    cache->write(5, 1, b.data(), false, true);
    device->transfers.clear();
    cache->flush();
    // The write-through carried block 5 but not the older change to block 0. Marking the bucket
    // clean at that point would lose block 0, so it stays dirty and goes out whole.
    EXPECT_EQ(device->transfers, (Transfers{{'w', 0, 16}}));
    EXPECT_EQ(std::memcmp(device->blockData(0), a.data(), 512), 0);
    EXPECT_EQ(std::memcmp(device->blockData(5), b.data(), 512), 0);
}

class MinimiseIoTest : public CacheTest<MinimiseIoCountStrategy> {};

TEST_F(MinimiseIoTest, WritesIntoAnUncachedBucketNeedNoRead) {
    auto cache = make(1000, 16, 4);
    std::vector<uint8_t> data = pattern(2, 1);
    cache->write(20, 2, data.data());
    // Unlike the whole-bucket strategy, this one can hold a bucket with just the written blocks
    // present, so reading the rest waits until someone asks for it.
    EXPECT_TRUE(device->transfers.empty());
}

TEST_F(MinimiseIoTest, FillReadsTheSpanOfMissingBlocksAndKeepsChangedOnes) {
    auto cache = make(1000, 16, 4);
    std::vector<uint8_t> early = pattern(1, 1), late = pattern(1, 2);
    cache->write(16, 1, early.data());   // first block of bucket 16
    cache->write(31, 1, late.data());    // last block
    std::vector<uint8_t> buffer(16 * 512);
    cache->read(16, 16, buffer.data());
    // Blocks 16 and 31 are present, so the missing span is 17 to 30, which is 14 blocks. Reading
    // all 16 would put old device data over the two changes.
    EXPECT_EQ(device->transfers, (Transfers{{'r', 17, 14}}));
    EXPECT_EQ(std::memcmp(buffer.data(), early.data(), 512), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + 15 * 512, late.data(), 512), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + 512, device->blockData(17), 14 * 512), 0);
    // A read of loaded blocks only needs no transfer.
    cache->read(16, 1, buffer.data());
    EXPECT_EQ(device->transfers.size(), 1u);
}

// One write-back situation: how the bucket at 0 is prepared, and the exact writes that the flush
// must send.
struct WriteBackCase {
    const char* name;
    bool loadFirst;                 // read the whole bucket before writing
    std::vector<uint64_t> changed;  // blocks of bucket 0 written
    Transfers expected;
};

TEST_F(MinimiseIoTest, WriteBackSendsOneTransferPerRunFromAChangedBlockOverLoadedOnes) {
    // A run starts at a changed block and goes on while blocks are present. With blocks 4 and 5
    // not loaded, changes to 2, 3 and 6 need two writes. In a loaded bucket the run from 2 reaches
    // block 15, which gives 14 blocks and takes in the change at 6.
    const WriteBackCase cases[] = {
        {"separate changes, rest not loaded", false, {2, 3, 6}, {{'w', 2, 2}, {'w', 6, 1}}},
        {"changes inside a loaded bucket", true, {2, 6}, {{'w', 2, 14}}},
        {"whole bucket changed", false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {{'w', 0, 16}}},
        {"last block only", false, {15}, {{'w', 15, 1}}},
    };
    for (const WriteBackCase& c : cases) {
        auto cache = make(1000, 16, 4);
        std::vector<uint8_t> buffer(16 * 512);
        if (c.loadFirst) cache->read(0, 16, buffer.data());
        std::vector<uint8_t> data = pattern(1, 3);
        for (uint64_t b : c.changed) cache->write(b, 1, data.data());
        // Drops the fill read of the loaded case, so the log compared below holds the flush alone.
        device->transfers.clear();
        cache->flush();
        EXPECT_EQ(device->transfers, c.expected) << c.name;
        for (uint64_t b : c.changed)
            EXPECT_EQ(std::memcmp(device->blockData(b), data.data(), 512), 0) << c.name;
        device->transfers.clear();
        // A second flush must send nothing, which shows that the first one marked the changed
        // blocks clean.
        cache->flush();
        EXPECT_TRUE(device->transfers.empty()) << c.name;
    }
}

}  // namespace
