/*
 * Runs block requests through handlers, extents and a dummy device, and checks what comes out at
 * the far end. The far end is mostly an in-memory leaf that logs each transfer as a letter, a
 * start block and a count, so a test can see how block numbers were shifted on the way down.
 * Extents add their start going down and take it off again for answers in their own blocks. The
 * remaining checks cover the dummy, which has a size but refuses transfers, and the text of
 * XDiskError. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "MemoryBlockDevice.h"
#include "core/CountedPtr.h"
#include "disk/BlockDeviceDummy.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;
using Varno::Core::CountedPtr;
using Varno::DiskTest::MemoryBlockDevice;
using Varno::DiskTest::Transfer;

namespace {

// Every slot of the default handler, told apart by which one a request reaches.
class RecordingHandler : public IoRequestHandler {
public:
    // Returning true reports the request as handled, so the value that dispatch gives back can be
    // compared with the slot recorded here.
    bool handleBlock(IoRequestBlock&) override {
        reached = "block";
        return true;
    }
    std::string reached = "none";
};

struct DispatchCase {
    const char* kind;
    // Each call builds a fresh request, so the second dispatch of a case sees nothing that the
    // first one left behind.
    std::function<bool(IoRequestHandler&)> dispatch;
    const char* reaches;  // the default handler's answer: "block" or "none"
};

TEST(IoRequestHandlerTest, BlockKindsFallBackToHandleBlockAndControlKindsAreUnhandled) {
    uint8_t buffer[512];
    const DispatchCase cases[] = {
        {"read", [&](IoRequestHandler& h) { IoRequestRead r(1, 1, buffer); return r.dispatch(h); }, "block"},
        {"write", [&](IoRequestHandler& h) { IoRequestWrite r(1, 1, buffer); return r.dispatch(h); }, "block"},
        {"verify", [](IoRequestHandler& h) { IoRequestVerify r(1, 1); return r.dispatch(h); }, "block"},
        {"callback", [](IoRequestHandler& h) { IoRequestBlockCallback r(1, 1, nullptr); return r.dispatch(h); }, "block"},
        {"absolute", [](IoRequestHandler& h) { IoRequestAbsoluteLbaBlock r(1); return r.dispatch(h); }, "block"},
        {"extents", [](IoRequestHandler& h) { IoRequestGetExtents r(0, 1); return r.dispatch(h); }, "block"},
        {"lbaToChs", [](IoRequestHandler& h) { IoRequestLbaToChs r(1); return r.dispatch(h); }, "block"},
        {"chsToLba", [](IoRequestHandler& h) { IoRequestChsToLba r(0, 0, 1); return r.dispatch(h); }, "none"},
        {"geometry", [](IoRequestHandler& h) { IoRequestGetChsGeometry r; return r.dispatch(h); }, "none"},
        {"preferred", [](IoRequestHandler& h) { IoRequestGetPreferredBlockCount r; return r.dispatch(h); }, "none"},
        {"lock", [](IoRequestHandler& h) { IoRequestLock r(0, false); return r.dispatch(h); }, "none"},
        {"unlock", [](IoRequestHandler& h) { IoRequestUnlock r(0); return r.dispatch(h); }, "none"},
    };
    for (const DispatchCase& c : cases) {
        RecordingHandler recording;
        // The expected slot also gives the expected result: "block" demands true and "none"
        // demands false.
        EXPECT_EQ(c.dispatch(recording), std::string(c.reaches) == "block") << c.kind;
        EXPECT_EQ(recording.reached, c.reaches) << c.kind;
        // The base handler has to refuse all twelve kinds; those that fall back to handleBlock get
        // false from its default version.
        IoRequestHandler plain;
        EXPECT_FALSE(c.dispatch(plain)) << c.kind;
    }
}

TEST(BlockDeviceTest, ZeroBlockReadReachesTheLeafAndTransfersNothing) {
    MemoryBlockDevice leaf(16);
    // One byte is enough of a buffer because a zero-block read may write nothing; it must still be
    // 0xA5 afterwards.
    uint8_t canary = 0xA5;
    leaf.read(3, 0, &canary);
    ASSERT_EQ(leaf.transfers.size(), 1u);
    EXPECT_EQ(leaf.transfers[0], (Transfer{'r', 3, 0}));
    EXPECT_EQ(canary, 0xA5);
}

TEST(BlockDeviceTest, UnhandledControlRequestsLeaveTheirInitialValues) {
    MemoryBlockDevice leaf(16);
    // Non-zero starts prove that the call writes its outputs even when nobody answers: one value
    // left at 9 would spoil the zero sum.
    uint64_t c = 9, h = 9, s = 9;
    leaf.getChsGeometry(c, h, s);
    EXPECT_EQ(c + h + s, 0u);
    EXPECT_EQ(leaf.getPreferredBlockCount(), 0u);
    bool inUse = true;
    EXPECT_FALSE(leaf.lock(1, false, &inUse));
    EXPECT_FALSE(inUse);
    EXPECT_FALSE(leaf.unlock(1));
    EXPECT_TRUE(leaf.getExtents().empty());
}

TEST(BlockDeviceExtentTest, NestedExtentsAddTheirStarts) {
    CountedPtr<MemoryBlockDevice> leaf(new MemoryBlockDevice(10000));
    BlockDevicePtr outer(new BlockDeviceSingleExtent(leaf, 63, 5000));
    BlockDeviceSingleExtent inner(outer, 2048, 100);
    // 63 + 2048 = 2111: each level adds its own start before asking the device below it.
    EXPECT_EQ(inner.getAbsoluteLba(0), 2111u);
    EXPECT_EQ(inner.getAbsoluteLba(5), 2116u);
    EXPECT_EQ(inner.getBlockCount(), 100u);
    EXPECT_EQ(inner.getBytesPerBlock(), 512u);

    uint8_t buffer[2 * 512];
    // Block 1 of the inner extent is block 2049 of the outer one and 2112 of the leaf; the count
    // passes through unchanged as one transfer.
    inner.read(1, 2, buffer);
    ASSERT_EQ(leaf->transfers.size(), 1u);
    EXPECT_EQ(leaf->transfers[0], (Transfer{'r', 2112, 2}));
    EXPECT_EQ(std::memcmp(buffer, leaf->blockData(2112), sizeof buffer), 0);
}

TEST(BlockDeviceExtentTest, ChsConversionsThroughAnExtentAnswerInItsOwnBlocks) {
    // 16 heads, 63 sectors: a cylinder is 1008 blocks.
    CountedPtr<MemoryBlockDevice> leaf(new MemoryBlockDevice(4032, 512, 16, 63));
    BlockDeviceSingleExtent part(leaf, 63, 3000);
    struct Case {
        // The leaf block is c * 1008 + h * 63 + s with sectors counted from 0, so {2, 3, 4} gives
        // 2209, which is block 2146 of the part.
        uint64_t c, h, s, leafBlock;
    } cases[] = {{0, 1, 0, 63}, {1, 0, 0, 1008}, {2, 3, 4, 2016 + 189 + 4}};
    for (const Case& k : cases) {
        // The CHS address stays that of the whole disk and only the block number moves: (1, 0, 0)
        // is leaf block 1008 and part block 945.
        EXPECT_EQ(part.chsToLba(k.c, k.h, k.s), k.leafBlock - 63) << k.leafBlock;
        uint64_t c, h, s;
        part.lbaToChs(k.leafBlock - 63, c, h, s);
        EXPECT_EQ(c, k.c);
        EXPECT_EQ(h, k.h);
        EXPECT_EQ(s, k.s);
    }
}

TEST(BlockDeviceExtentTest, NoRangeCheckIsMade) {
    CountedPtr<MemoryBlockDevice> leaf(new MemoryBlockDevice(100));
    BlockDeviceSingleExtent part(leaf, 10, 5);
    uint8_t buffer[512 * 8];
    part.read(3, 8, buffer);  // runs past the extent's end
    // The extent ends before leaf block 15, yet all eight blocks from 13 on are requested from the
    // leaf. Keeping inside the extent is up to the caller.
    EXPECT_EQ(leaf->transfers.back(), (Transfer{'r', 13, 8}));
}

TEST(BlockDeviceSingleExtentTest, HasOneExtentWhateverTheIndex) {
    CountedPtr<MemoryBlockDevice> leaf(new MemoryBlockDevice(100));
    BlockDeviceSingleExtent part(leaf, 10, 20);
    EXPECT_EQ(part.getExtentCount(), 1u);
    BlockDeviceExtent* extent = part.getExtent(0);
    ASSERT_NE(extent, nullptr);
    EXPECT_EQ(part.getExtent(5), extent);
    EXPECT_EQ(extent->getStart(), 10u);
    // The end is exclusive: 10 + 20 = 30.
    EXPECT_EQ(extent->getEnd(), 30u);
    EXPECT_EQ(extent->getTarget().get(), leaf.get());

    // The indexes 7 and 3 are ignored here too, and the size follows from the two bounds: 40 - 12
    // = 28.
    part.setExtentStart(7, 12);
    part.setExtentEnd(3, 40);
    EXPECT_EQ(part.getBlockCount(), 28u);
    EXPECT_EQ(part.getAbsoluteLba(0), 12u);
}

TEST(BlockDeviceExtentTest, KeepsItsTargetAlive) {
    CountedPtr<MemoryBlockDevice> leaf(new MemoryBlockDevice(100));
    BlockDeviceSingleExtent part(leaf, 10, 20);
    // One reference is the local pointer and the other belongs to the extent.
    EXPECT_EQ(leaf.useCount(), 2);
}

TEST(IoRequestTest, ForwardSplitsTheBufferForMemberDevices) {
    MemoryBlockDevice a(10), b(10);
    uint8_t buffer[4 * 512];
    std::memset(buffer, 0x11, 2 * 512);
    std::memset(buffer + 2 * 512, 0x22, 2 * 512);
    IoRequestWrite write(0, 4, buffer, true, true);
    // The first argument counts blocks inside this request and selects the part of the buffer, the
    // third is the block on the target. Offset 2 below therefore starts at byte 1024, where the
    // 0x22 bytes begin.
    write.forward(0, a, 5, 2);
    write.forward(2, b, 0, 2);
    EXPECT_EQ(a.transfers.back(), (Transfer{'w', 5, 2}));
    EXPECT_EQ(b.transfers.back(), (Transfer{'w', 0, 2}));
    EXPECT_EQ(a.blockData(5)[0], 0x11);
    EXPECT_EQ(b.blockData(0)[0], 0x22);
    EXPECT_EQ(b.blockData(1)[511], 0x22);

    uint8_t in[4 * 512] = {};
    IoRequestRead read(0, 4, in);
    read.forward(2, a, 5, 2);
    EXPECT_EQ(std::memcmp(in + 2 * 512, a.blockData(5), 2 * 512), 0);

    // Kinds without data do not forward.
    IoRequestVerify verify(0, 4);
    size_t before = a.transfers.size();
    verify.forward(0, a, 0, 4);
    EXPECT_EQ(a.transfers.size(), before);
}

TEST(BlockDeviceDummyTest, HasASizeButNoMedium) {
    BlockDeviceDummy dummy(2880, 512);
    EXPECT_EQ(dummy.getBlockCount(), 2880u);
    EXPECT_EQ(dummy.getBytesPerBlock(), 512u);
    uint8_t buffer[512];
    try {
        dummy.read(0, 1, buffer);
        FAIL() << "a read of a dummy device succeeded";
    } catch (const XDiskError& e) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the rest of the report free.
        EXPECT_EQ(e.toString().rfind("A disk error occurred\nMedium not present\n", 0), 0u) << e.toString();
    }
    EXPECT_THROW(dummy.write(0, 1, buffer), XDiskError);
    EXPECT_THROW(dummy.verify(0, 1), XDiskError);

    EXPECT_EQ(dummy.getAbsoluteLba(77), 77u);
    uint64_t c = 9, h = 9, s = 9;
    dummy.lbaToChs(100, c, h, s);
    EXPECT_EQ(c + h + s, 0u);
    EXPECT_FALSE(dummy.lock(1, true));
    EXPECT_FALSE(dummy.unlock(1));
    std::vector<DiskExtentInfo> extents = dummy.getExtents();
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].drive, nullptr);
    EXPECT_FALSE(extents[0].hasDriveNumber);
    EXPECT_EQ(extents[0].startBlock, 0u);
    EXPECT_EQ(extents[0].blockCount, 2880u);
}

TEST(XDiskErrorTest, ReportStartsWithItsHeadlineAndCauseThenTheLocation) {
    // A written-out location keeps the expected text the same when lines in this file move.
    XDiskError error(Core::SourceLocation{"BlockDeviceFile", 163}, "Read stream failed");
    std::string text = error.toString();
    EXPECT_EQ(text.rfind("A disk error occurred\nRead stream failed\nGenerated at BlockDeviceFile:163\n", 0), 0u)
        << text;
    ASSERT_TRUE(error.cause());
    EXPECT_EQ(error.cause()->toString(), "Read stream failed\n");
    EXPECT_EQ(error.location().line, 163);
}

}  // namespace
