// Spanned, striped, mirrored and RAID-5 devices over memory members.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "MemoryBlockDevice.h"
#include "disk/BlockDeviceComposite.h"
#include "disk/BlockDeviceRaid5.h"

using namespace Varno;
using namespace Varno::Disk;
using DiskTest::MemoryBlockDevice;

namespace {

// Builds composite devices over in-memory members and checks which member blocks a request
// reaches. The tests keep their own counted pointers to the members, so after a transfer through
// the composite they can inspect a member's raw bytes or its logged transfers. The lock test uses
// members with a fixed answer instead.
typedef Core::CountedPtr<MemoryBlockDevice> MemPtr;

MemPtr member(uint64_t blocks) { return MemPtr(new MemoryBlockDevice(blocks)); }

class LockingDevice : public MemoryBlockDevice {
public:
    LockingDevice(bool grant) : MemoryBlockDevice(8), grant_(grant) {}
    // Returning true means the request was dealt with, even when it is refused; the grant itself
    // travels in r.locked.
    bool handleLock(IoRequestLock& r) override {
        r.locked = grant_;
        locks += grant_;
        return true;
    }
    bool handleUnlock(IoRequestUnlock& r) override {
        r.unlocked = true;
        --locks;
        return true;
    }
    // Grants minus unlocks: 0 means balanced, and an unlock without a grant would show as -1.
    int locks = 0;

private:
    bool grant_;
};

}  // namespace

TEST(BlockDeviceComposite, StripesInterleaveMembers) {
    std::vector<MemPtr> m{member(1000), member(1000), member(1000)};
    BlockDeviceStriped striped({m[0], m[1], m[2]}, 128);
    // Only whole stripes count: 1000 / 128 gives 7, so a member offers 7 * 128 = 896 blocks.
    EXPECT_EQ(3u * 896, striped.getBlockCount());
    uint32_t which;
    uint64_t block, run;
    // Block 300 is offset 44 of stripe 2, on member 2. Block 384 opens stripe 3, which wraps round
    // to member 0 at block 128.
    ASSERT_TRUE(striped.locate(300, which, block, run));
    EXPECT_EQ(2u, which);
    EXPECT_EQ(44u, block);
    ASSERT_TRUE(striped.locate(384, which, block, run));
    EXPECT_EQ(0u, which);
    EXPECT_EQ(128u, block);
    // A read over two stripe boundaries lands on three members.
    std::vector<uint8_t> buffer(200 * 512);
    // Block 250 is offset 122 of stripe 1, leaving 6 blocks there; 128 from member 2 and 66 from
    // member 0 complete the 200.
    striped.read(250, 200, buffer.data());
    EXPECT_EQ(0, std::memcmp(buffer.data(), m[1]->blockData(122), 6 * 512));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 6 * 512, m[2]->blockData(0), 128 * 512));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 134 * 512, m[0]->blockData(128), 66 * 512));
}

TEST(BlockDeviceComposite, SpansConcatenateMembers) {
    std::vector<MemPtr> m{member(100), member(50)};
    BlockDeviceSpanned spanned({m[0], m[1]});
    EXPECT_EQ(150u, spanned.getBlockCount());
    EXPECT_EQ(2u, spanned.getExtentCount());
    std::vector<uint8_t> data(20 * 512, 0x5A);
    // Blocks 90 to 109 cross the seam at 100, so each member takes 10, the second from its own
    // block 0.
    spanned.write(90, 20, data.data());
    EXPECT_EQ((std::vector<DiskTest::Transfer>{{'w', 90, 10}}), m[0]->transfers);
    EXPECT_EQ((std::vector<DiskTest::Transfer>{{'w', 0, 10}}), m[1]->transfers);
    // An extent's end is counted in member blocks: 50, not 150.
    EXPECT_EQ(50u, spanned.getExtent(1)->getEnd());
}

TEST(BlockDeviceComposite, MirrorsWriteEveryMemberAndReadTheFirst) {
    std::vector<MemPtr> m{member(64), member(64)};
    BlockDeviceMirrored mirrored({m[0], m[1]});
    std::vector<uint8_t> data(2 * 512, 0x77), back(2 * 512);
    mirrored.write(10, 2, data.data());
    mirrored.read(10, 2, back.data());
    EXPECT_EQ(data, back);
    EXPECT_EQ(0, std::memcmp(m[1]->blockData(10), data.data(), data.size()));
    EXPECT_EQ(2u, m[0]->transfers.size());
    EXPECT_EQ(1u, m[1]->transfers.size());
}

TEST(BlockDeviceComposite, Raid5KeepsEachRowsParity) {
    const uint64_t stripe = 4;
    MemPtr disk = member(3 * stripe * 10);
    // All zeros is a consistent start, because the XOR of zero data is zero parity.
    std::fill(disk->data.begin(), disk->data.end(), 0);
    BlockDeviceRaid5 raid(disk, 3, stripe);
    EXPECT_EQ(3u * stripe * 10 * 2 / 3, raid.getBlockCount());
    EXPECT_EQ(2u, raid.dataColumn(2));
    EXPECT_EQ(1u, raid.parityColumn(2 / 2));
    // Data stripes 2 and 3 make row 1: columns 2 and 0, parity in column 1.
    std::vector<uint8_t> a(stripe * 512), b(stripe * 512), back(stripe * 512);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i * 7);
        b[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    raid.write(2 * stripe, stripe, a.data());
    raid.write(3 * stripe, stripe, b.data());
    // Row 1 starts at block 12, so b lies at 12, parity at 16 and a at 20.
    const uint64_t row = 1 * 3 * stripe;
    EXPECT_EQ(0, std::memcmp(disk->blockData(row + 2 * stripe), a.data(), a.size()));
    EXPECT_EQ(0, std::memcmp(disk->blockData(row + 0 * stripe), b.data(), b.size()));
    const uint8_t* parity = disk->blockData(row + 1 * stripe);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i] ^ b[i], parity[i]) << i;
    // Rewriting a stripe keeps the parity right.
    raid.write(2 * stripe, stripe, b.data());
    // Both data stripes now hold b, and b ^ b is 0. The parity pointer looks straight into the
    // disk's memory, so it sees the update.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(0, parity[i]) << i;
    raid.read(3 * stripe, stripe, back.data());
    EXPECT_EQ(b, back);
}

TEST(BlockDeviceComposite, ALockIsAllMembersOrNone) {
    Core::CountedPtr<LockingDevice> first(new LockingDevice(true)), second(new LockingDevice(false));
    BlockDeviceSpanned spanned({first, second});
    bool inUse = false;
    EXPECT_FALSE(spanned.lock(1, false, &inUse));
    // The refusal by second must leave no lock behind on first, which would have granted one.
    EXPECT_EQ(0, first->locks);
    Core::CountedPtr<LockingDevice> third(new LockingDevice(true));
    BlockDeviceSpanned both({first, third});
    EXPECT_TRUE(both.lock(1, false));
    EXPECT_EQ(1, first->locks);
    EXPECT_TRUE(both.unlock(1));
    EXPECT_EQ(0, first->locks);
}
