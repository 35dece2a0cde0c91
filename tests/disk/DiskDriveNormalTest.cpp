// The drive over fault-injecting access methods: ranking, chunking, retries and switching.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "disk/BlockDeviceDisk.h"
#include "disk/DiskDriveNormal.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// The media flag decides how the drive reacts: a bus fault may make it change methods, a media
// fault may not.
class TestError : public Core::GenericError {
public:
    explicit TestError(bool media) : media_(media) {}
    bool isMediumError() const override { return media_; }
    std::ostream& print(std::ostream& out) const override { return out << (media_ ? "media fault" : "bus fault"); }

private:
    bool media_;
};

// One disk seen through two methods. The common log keeps the order of attempts across both, which
// is how a switch becomes visible.
struct Shared {
    std::vector<uint8_t> data;
    std::vector<std::string> log;  // "name:block+count"
};

// An access method whose size, rank, limits and failures a test sets through the constructor and
// the public fields.
class FakeMethod : public DiskDriveAccess {
public:
    FakeMethod(Shared& disk, const char* name, int priority, int subPriority, uint64_t maxTransfer = 64,
               bool bypasses = false)
        : disk_(disk), name_(name), priority_(priority), subPriority_(subPriority), max_(maxTransfer),
          bypasses_(bypasses) {}
    uint64_t getBlockCount() override { return blocks; }
    uint64_t getBytesPerSector() override { return 512; }
    uint64_t getMaxTransferBlocks() override { return max_; }
    uint64_t getMaxAsyncBlocks() override { return max_; }
    bool bypassesBios() override { return bypasses_; }
    void read(uint64_t block, uint64_t count, void* buffer) override {
        // Runs before the copy, so a failing transfer is logged but moves no data.
        step(block, count);
        std::memcpy(buffer, disk_.data.data() + block * 512, count * 512);
    }
    void write(uint64_t block, uint64_t count, const void* buffer) override {
        step(block, count);
        std::memcpy(disk_.data.data() + block * 512, buffer, count * 512);
    }
    void verify(uint64_t block, uint64_t count) override { step(block, count); }
    void reset() override { ++resets; }
    bool hasId(int kind) override { return kind == 101; }
    std::string getAsciiId(int) override { return std::string(); }
    uint32_t getNumericId(int) override { return 0x80; }
    bool hasDriveNumber() override { return true; }
    uint32_t getDriveNumber() override { return 0x80; }
    int getPriority() override { return priority_; }
    int getSubPriority() override { return subPriority_; }
    bool isFavoured() override { return favoured; }
    bool isBlockCountExact() override { return exact; }
    std::string getName() override { return name_; }

    uint64_t blocks = 4096;
    int failures = 0;       // the next this many transfers fail
    bool mediaErrors = false;
    bool favoured = false;
    bool exact = false;
    int resets = 0;

private:
    void step(uint64_t block, uint64_t count) {
        disk_.log.push_back(name_ + ":" + std::to_string(block) + "+" + std::to_string(count));
        // Counts down by one per transfer of any kind, including the drive's own test read.
        if (failures > 0) {
            --failures;
            throw XDiskError(VARNO_HERE, Core::ErrorPtr(new TestError(mediaErrors)));
        }
    }
    Shared& disk_;
    std::string name_;
    int priority_, subPriority_;
    uint64_t max_;
    bool bypasses_;
};

typedef Core::CountedPtr<FakeMethod> FakePtr;

struct Rig {
    // Declared before the methods, which hold a reference to it, and therefore destroyed after
    // them.
    Shared disk;
    FakePtr a, b;
    Rig(int pa, int sa, int pb, int sb, uint64_t maxA = 128, uint64_t maxB = 64) {
        disk.data.assign(4096 * 512, 0);
        // The sector number is added because i * 31 alone repeats every 256 bytes and would make
        // all sectors equal.
        for (size_t i = 0; i < disk.data.size(); ++i) disk.data[i] = static_cast<uint8_t>(i * 31 + i / 512);
        a = FakePtr(new FakeMethod(disk, "A", pa, sa, maxA));
        b = FakePtr(new FakeMethod(disk, "B", pb, sb, maxB));
    }
    Core::CountedPtr<DiskDriveNormal> drive(bool overlay = false) {
        // A is index 0 and B is index 1, the numbers that getModeMethod is compared with in the
        // tests below.
        std::vector<DiskDriveAccessPtr> methods{a, b};
        return Core::CountedPtr<DiskDriveNormal>(
            new DiskDriveNormal(methods, a, a, DiskDriveAccessPtr(), a, DiskDriveAccessPtr(), 1 << 30, 0, overlay));
    }
};

}  // namespace

TEST(DiskDriveNormal, RanksMethodsByFavourPriorityAndSubPriority) {
    struct Case {
        int pa, sa, pb, sb;
        bool favourB;
        const char* active;
    } cases[] = {
        {10, 10, 10, -5, false, "A"},  // NT before SCSI
        {0, 10, 0, 5, false, "A"},     // Int 13h below cylinder 1022 before extended
        {0, -10, 0, 5, false, "B"},    // extended before Int 13h past it
        {0, 10, 0, 5, true, "B"},      // a favoured method wins
        {0, 5, 0, 5, false, "A"},      // ties keep the earlier one
    };
    for (const Case& c : cases) {
        Rig rig(c.pa, c.sa, c.pb, c.sb);
        // Has to be set before the drive is built, so that the ranking can take it into account.
        rig.b->favoured = c.favourB;
        auto drive = rig.drive();
        EXPECT_EQ(c.active, drive->getMethods()[drive->getModeMethod(DiskDriveNormal::ModeNormal)].method->getName());
    }
}

TEST(DiskDriveNormal, SplitsTransfersIntoTheMethodsLargestChunks) {
    Rig rig(10, 10, 0, 0, 128);
    auto drive = rig.drive();
    // Building the drive already makes test reads, which would otherwise stay in the log.
    rig.disk.log.clear();
    std::vector<uint8_t> buffer(300 * 512);
    // The limit is that of the active method: 300 blocks go as 128 + 128 + 44, and the 64 of B
    // plays no part.
    drive->read(100, 300, buffer.data(), false);
    EXPECT_EQ((std::vector<std::string>{"A:100+128", "A:228+128", "A:356+44"}), rig.disk.log);
    EXPECT_EQ(0, std::memcmp(buffer.data(), rig.disk.data.data() + 100 * 512, buffer.size()));
    rig.disk.log.clear();
    // A count of zero never gets as far as a method.
    drive->read(5, 0, buffer.data(), false);
    EXPECT_TRUE(rig.disk.log.empty());
}

TEST(DiskDriveNormal, AFailingMethodIsSwitchedOnTheSecondFailure) {
    Rig rig(10, 10, 0, 0);
    auto drive = rig.drive();
    rig.disk.log.clear();
    // The first failure is followed by a reset and another try on A; the second resets again,
    // marks A as failed and hands the same block to B, which stays active.
    rig.a->failures = 2;
    std::vector<uint8_t> buffer(512);
    drive->read(7, 1, buffer.data(), false);
    EXPECT_EQ((std::vector<std::string>{"A:7+1", "A:7+1", "B:7+1"}), rig.disk.log);
    EXPECT_EQ(2, rig.a->resets);
    EXPECT_EQ(1, drive->getModeMethod(DiskDriveNormal::ModeNormal));
    EXPECT_TRUE(drive->getMethods()[0].failed);
    // This count leaves media errors out, unlike errorCount.
    EXPECT_EQ(2u, drive->getMethods()[0].otherErrorCount);
}

TEST(DiskDriveNormal, MediaErrorsNeverSwitchAndTheThirdFailurePropagates) {
    Rig rig(10, 10, 0, 0);
    auto drive = rig.drive();
    rig.disk.log.clear();
    // Three failures equal the number of attempts, so the third error leaves read. With two, the
    // last attempt would have worked.
    rig.a->failures = 3;
    rig.a->mediaErrors = true;
    std::vector<uint8_t> buffer(512);
    try {
        drive->read(9, 1, buffer.data(), false);
        FAIL() << "no error";
    } catch (const XDiskError& error) {
        EXPECT_EQ("media fault", error.cause()->toString());
    }
    EXPECT_EQ((std::vector<std::string>{"A:9+1", "A:9+1", "A:9+1"}), rig.disk.log);
    EXPECT_EQ(0, drive->getModeMethod(DiskDriveNormal::ModeNormal));
    EXPECT_EQ(3u, drive->getMethods()[0].errorCount);
    EXPECT_EQ(0u, drive->getMethods()[0].otherErrorCount);
}

TEST(DiskDriveNormal, AMethodThatFailsItsTestReadIsNotChosen) {
    Rig rig(10, 10, 0, 0);
    // A single failure is enough, since the test read is not repeated.
    rig.a->failures = 1;
    auto drive = rig.drive();
    EXPECT_EQ(1, drive->getModeMethod(DiskDriveNormal::ModeNormal));
    std::ostringstream text;
    drive->diagnostic(text);
    // The one success of B is its own test read. The size of 2 MB is 4096 * 512 bytes.
    EXPECT_EQ("Drive 128\n"
              "A\nTotal Sectors            4096\nBytes per Sector         512\nMB                       2\nFailed\n"
              "Successful IO Count      0\n\n"
              "B (Active)\nTotal Sectors            4096\nBytes per Sector         512\nMB                       2\n"
              "Successful IO Count      1\n\n",
              text.str());

    Rig dead(10, 10, 0, 0);
    dead.a->failures = 1;
    dead.b->failures = 1;
    // With no method left that can read, the constructor itself throws.
    EXPECT_THROW(dead.drive(), XDiskError);
}

TEST(DiskDriveNormal, OverlayDisksReadTheirFirstTrackOneBlockAtATime) {
    Rig rig(10, 10, 0, 0, 128, 64);
    auto drive = rig.drive(true);
    rig.disk.log.clear();
    std::vector<uint8_t> buffer(3 * 512);
    // Only the start block differs in kind between these two reads: block 0 lies in the first
    // track and goes singly, while block 63 starts the next track and goes out as one transfer.
    drive->read(0, 3, buffer.data(), false);
    drive->read(63, 3, buffer.data(), false);
    EXPECT_EQ((std::vector<std::string>{"A:0+1", "A:1+1", "A:2+1", "A:63+3"}), rig.disk.log);
}

TEST(DiskDriveNormal, SynthesisesAGeometryAndGrowsThroughTheBlockDevice) {
    Rig rig(10, 10, 0, 0);
    // Only the reported size grows. The data array still covers 4096 blocks, so a transfer beyond
    // those would leave it.
    rig.a->blocks = rig.b->blocks = 2097152;
    auto drive = rig.drive();
    EXPECT_EQ(32u, drive->getSectorsPerTrack());
    EXPECT_EQ(64u, drive->getHeads());
    // 2097152 / (64 * 32) = 1024, with no blocks left over.
    EXPECT_EQ(1024u, drive->getCylinders());

    BlockDeviceDisk device(drive, false);
    EXPECT_TRUE(device.canExtend());
    // The device may grow by four cylinders of 2048 blocks, to 2105344.
    EXPECT_EQ(2097152u + 4 * 64 * 32, device.getMaximumBlockCount());
    // Changes the size seen through this device alone; the drive keeps its own count.
    device.setBlockCount(1000);
    EXPECT_EQ(1000u, device.getBlockCount());
    EXPECT_EQ(2097152u, drive->getBlockCount());
    uint64_t c, h, s;
    // 2048 blocks make one cylinder, so this is the first block of cylinder 1, with the sector
    // counted from 0.
    device.lbaToChs(64 * 32, c, h, s);
    EXPECT_EQ(1u, c);
    EXPECT_EQ(0u, h);
    EXPECT_EQ(0u, s);
    EXPECT_EQ(0u, device.chsToLba(0, 0, 0));
    std::vector<DiskExtentInfo> extents = device.getExtents();
    ASSERT_EQ(1u, extents.size());
    EXPECT_TRUE(extents[0].hasDriveNumber);
    EXPECT_EQ(0x80u, extents[0].numericId);
}
