// The BIOS partition tree against disk images that sfdisk made and judges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Chs255x63.h"
#include "core/TraceStack.h"
#include "MemoryBlockDevice.h"
#include "disk/BiosBootRecord.h"
#include "disk/BiosPartitionType.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/DiskFormat.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/PartitionNodeGeneric.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// An image file as a 255-head, 63-sector disk; files of many gigabytes stay sparse.
class ImageDevice : public BlockDevice, public IoRequestHandler {
public:
    // Opening for both reading and writing does not create a file, so the image must exist first.
    // The size is taken once, in whole 512-byte blocks, and bounds every later transfer.
    explicit ImageDevice(const std::string& path) : file_(path, std::ios::in | std::ios::out | std::ios::binary) {
        file_.seekg(0, std::ios::end);
        count_ = static_cast<uint64_t>(file_.tellg()) / 512;
    }
    uint64_t getBytesPerBlock() override { return 512; }
    uint64_t getBlockCount() override { return count_; }
    bool handleRead(IoRequestRead& r) override {
        if (r.block + r.count > count_) throw XDiskError(VARNO_HERE, "past the end");
        file_.seekg(static_cast<std::streamoff>(r.block * 512));
        file_.read(reinterpret_cast<char*>(r.buffer), static_cast<std::streamsize>(r.count * 512));
        return true;
    }
    bool handleWrite(IoRequestWrite& r) override {
        if (r.block + r.count > count_) throw XDiskError(VARNO_HERE, "past the end");
        file_.seekp(static_cast<std::streamoff>(r.block * 512));
        file_.write(reinterpret_cast<const char*>(r.buffer), static_cast<std::streamsize>(r.count * 512));
        // sfdisk and fdisk read the image as separate processes while this stream may still be
        // open, so buffered bytes must reach the file after each write.
        file_.flush();
        return true;
    }
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) override { return true; }
    bool handleGetChsGeometry(IoRequestGetChsGeometry& r) override { return Chs255x63::answer(r, count_); }
    bool handleChsToLba(IoRequestChsToLba& r) override { return Chs255x63::answer(r); }
    bool handleLbaToChs(IoRequestLbaToChs& r) override { return Chs255x63::answer(r); }

private:
    std::fstream file_;
    uint64_t count_;
};

bool haveSfdisk() { return std::system("sfdisk --version > /dev/null 2>&1") == 0; }

std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/varno-disk-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + name;
}

// Removing the old file first means truncate extends an empty one, so the image reads as zeros and
// no table from an earlier case survives. The ASSERT macros need a void function and leave only
// this helper, not the calling test.
void makeImage(const std::string& path, uint64_t bytes, const std::string& script) {
    std::remove(path.c_str());
    { std::ofstream(path, std::ios::binary); }
    ASSERT_EQ(0, std::system(("truncate -s " + std::to_string(bytes) + " " + path).c_str()));
    if (!script.empty()) {
        std::string scriptPath = path + ".sfdisk";
        // The unnamed stream closes at the end of the statement, so the script is complete on disk
        // before sfdisk reads it.
        std::ofstream(scriptPath) << script;
        ASSERT_EQ(0, std::system(("sfdisk --no-reread --no-tell-kernel " + path + " < " + scriptPath +
                                  " > /dev/null 2>&1").c_str()));
        std::remove(scriptPath.c_str());
    }
}

// "start size type[*]" per partition, in sfdisk's order: primaries, then logicals.
std::vector<std::string> sfdiskLayout(const std::string& path) {
    std::string out = path + ".dump";
    std::system(("sfdisk -d " + path + " > " + out + " 2>/dev/null").c_str());
    std::ifstream in(out);
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) {
        // Only partition lines carry this text; the header lines of the dump are passed over, and
        // an empty table gives an empty list.
        if (line.find(" : start=") == std::string::npos) continue;
        unsigned long long start = 0, size = 0;
        char type[8] = {0};
        // The spaces in the format match any padding of the numbers. A line with start 2048, size
        // 20480, type c and the bootable mark becomes "2048 20480 0c*", since the type is parsed
        // as hexadecimal and printed again with two digits.
        std::sscanf(line.c_str() + line.find(" : ") + 3, "start= %llu, size= %llu, type=%7[0-9a-f]", &start, &size, type);
        unsigned typeValue = static_cast<unsigned>(std::strtoul(type, nullptr, 16));
        char text[64];
        std::snprintf(text, sizeof text, "%llu %llu %02x%s", start, size, typeValue,
                      line.find("bootable") != std::string::npos ? "*" : "");
        result.push_back(text);
    }
    std::remove(out.c_str());
    return result;
}

// Walks the tree depth first. Level 1 nodes are listed as primaries, the extended partition among
// them; deeper ones are listed as logicals unless they are containers, which are links of the
// chain that sfdisk does not print. Containers at any level are still descended into. Children
// that are not BIOS partitions, such as free space, are skipped.
void collect(PartitionNode& node, std::vector<std::string>& primaries, std::vector<std::string>& logicals) {
    for (uint32_t i = 0; i < node.getChildCount(); ++i) {
        PartitionNodePtr child = node.getChild(i);
        PartitionNodeBiosPartitionPtr p = PartitionNodeBiosPartitionPtr::dynamicCast(child);
        if (!p) continue;
        bool container = PartitionNodeBiosPartitionContainerPtr::dynamicCast(child) != nullptr;
        if (p->getLevel() == 1 || !container) {
            // Asking the child's device for the absolute place of its block 0 gives a position on
            // the disk, whatever the table entry counted from.
            BlockDevicePtr d = p->getBlockDevice();
            char text[64];
            std::snprintf(text, sizeof text, "%llu %llu %02x%s", (unsigned long long)d->getAbsoluteLba(0),
                          (unsigned long long)d->getBlockCount(), p->getType(), p->isActive() ? "*" : "");
            (p->getLevel() == 1 ? primaries : logicals).push_back(text);
        }
        if (container) collect(*child, primaries, logicals);
    }
}

std::vector<std::string> treeLayout(PartitionNode& root) {
    std::vector<std::string> primaries, logicals;
    collect(root, primaries, logicals);
    // Logicals go behind all primaries, even when an extended partition comes before another
    // primary on the disk, because sfdisk numbers them that way.
    primaries.insert(primaries.end(), logicals.begin(), logicals.end());
    return primaries;
}

// Gives each test an image named after it and skips the test when sfdisk, the judge of the
// results, is missing.
class BiosTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveSfdisk()) GTEST_SKIP() << "sfdisk is not installed";
        path = tempPath(::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".img"));
    }
    void TearDown() override { std::remove(path.c_str()); }
    PartitionNodePtr load() {
        // A new device is opened on each call, so the tree is built from what the file holds now.
        // It stays in the member so that a test can write sectors through it and load again.
        device = BlockDevicePtr(new ImageDevice(path));
        return DiskFormat::loadRoot(device);
    }
    std::string path;
    BlockDevicePtr device;
};

}  // namespace

// sfdisk writes each table and its dump is the expected value. In the logical chain the extended
// partition covers 22528 to 63487, so the entry at 63488 is a third primary and the three after it
// are logicals. In the 10 GiB case the extended partition starts at 16779264, beyond the 1024 *
// 255 * 63 = 16450560 blocks that CHS fields can address.
TEST_F(BiosTree, LoadsWhatSfdiskWrote) {
    struct Case {
        const char* name;
        uint64_t bytes;
        const char* script;
    } cases[] = {
        {"primaries", 64ull << 20,
         "label: dos\nstart=2048,size=20480,type=83,bootable\nstart=22528,size=8192,type=c\nstart=40000,size=100,type=7\n"},
        {"logical chain", 64ull << 20,
         "label: dos\nstart=2048,size=20480,type=83,bootable\nstart=22528,size=40960,type=5\n"
         "start=63488,size=8192,type=c\nstart=24576,size=8192,type=6\nstart=34816,size=8192,type=7\n"
         "start=45056,size=16384,type=b\n"},
        {"past cylinder 1024", 10ull << 30,
         "label: dos\nstart=2048,size=16777216,type=7\nstart=16779264,size=2000000,type=f\n"
         "start=16781312,size=500000,type=c\nstart=17301504,size=100000,type=83\n"},
        {"empty table", 8ull << 20, "label: dos\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeImage(path, c.bytes, c.script);
        PartitionNodePtr root = load();
        ASSERT_TRUE(root);
        EXPECT_EQ(BiosRoleMaster, root->getRole());
        EXPECT_EQ(sfdiskLayout(path), treeLayout(*root));
    }
}

TEST_F(BiosTree, GapsBecomeFreeSpaceAndTheRecordIsAChild) {
    makeImage(path, 8ull << 20, "label: dos\nstart=2048,size=4096,type=83\n");
    PartitionNodePtr root = load();
    ASSERT_TRUE(root);
    std::vector<std::string> kinds;
    for (uint32_t i = 0; i < root->getChildCount(); ++i) {
        PartitionNodePtr child = root->getChild(i);
        kinds.push_back(std::to_string(child->getRole()) + "@" + std::to_string(child->getBlockDevice()->getAbsoluteLba(0)) +
                        "+" + std::to_string(child->getBlockDevice()->getBlockCount()));
    }
    // Each text is role@start+count. The children cover the disk without hole or overlap: 1 + 2047
    // + 4096 + 10240 = 16384 blocks, which is 8 MiB. Both pieces of free space have the same role,
    // and the boot record has one of its own.
    EXPECT_EQ((std::vector<std::string>{"12@0+1", "1@1+2047", "3@2048+4096", "1@6144+10240"}), kinds);
}

TEST_F(BiosTree, DisksWithoutATable) {
    makeImage(path, 1 << 20, "");
    PartitionNodePtr root = load();
    ASSERT_TRUE(root);
    EXPECT_EQ(RoleUnformatted, root->getRole());
    EXPECT_EQ(FormatUnformatted, root->getFormat());

    // A signed boot sector that is no table (a boot indicator of 01h).
    std::vector<uint8_t> sector(512, 0x33);
    // The signature is valid, but a boot indicator must be 0 or have its high bit set, so the
    // sector is not taken for a table. The disk then counts as data of unknown format.
    sector[446] = 0x01;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    device->write(0, 1, sector.data());
    root = DiskFormat::loadRoot(device);
    EXPECT_EQ(RoleData, root->getRole());
    EXPECT_EQ(FormatUnknown, root->getFormat());
    EXPECT_EQ(BootRecordOther, BiosBootRecord::classify(sector.data(), sector.size()));

    // Without the signature the sector is neither a boot record nor blank, which leaves the
    // unknown role.
    sector[510] = 0x00;
    device->write(0, 1, sector.data());
    root = DiskFormat::loadRoot(device);
    EXPECT_EQ(RoleUnknown, root->getRole());
}

// The LBA types start where the disk's last block needs cylinder 1024, which CHS cannot
// address: a disk of exactly 1,024 cylinders keeps the CHS types, one block more does not.
TEST_F(BiosTree, LbaTypesBeginWhereTheLastBlockPassesCylinder1023) {
    // 16065 blocks. The last block of 1,024 cylinders is 16450559, in cylinder 1023; one more
    // block makes it 16450560, in cylinder 1024. Both partitions end before block 452608 on either
    // disk, so the size of the disk decides the type, not the place of the partition.
    const uint64_t cylinder = 255ull * 63;
    struct Case {
        const char* name;
        uint64_t blocks;
        const char* fat16;
        const char* fat32;
    } cases[] = {
        {"1,024 cylinders", 1024 * cylinder, "06", "0b"},
        {"one block into cylinder 1,024", 1024 * cylinder + 1, "0e", "0c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeImage(path, c.blocks * 512, "");
        device = BlockDevicePtr(new ImageDevice(path));
        DiskFormatBios bios;
        PartitionNodeBiosPartitionContainerPtr root =
            PartitionNodeBiosPartitionContainerPtr::dynamicCast(bios.create(device));
        ASSERT_TRUE(root);
        ASSERT_TRUE(root->doAddChild(2048, 40960, RoleData, FormatFat16, ""));
        ASSERT_TRUE(root->doAddChild(43008, 409600, RoleData, BiosFormatFat32, ""));
        // The test lets go of its device and tree before sfdisk opens the image, so the layout
        // compared is what the additions left in the file.
        device = BlockDevicePtr();
        root = PartitionNodeBiosPartitionContainerPtr();
        EXPECT_EQ(sfdiskLayout(path), (std::vector<std::string>{std::string("2048 40960 ") + c.fat16,
                                                                std::string("43008 409600 ") + c.fat32}));
    }
}

TEST_F(BiosTree, EditsThatSfdiskReads) {
    makeImage(path, 10ull << 30, "");
    device = BlockDevicePtr(new ImageDevice(path));
    DiskFormatBios bios;
    PartitionNodeBiosPartitionContainerPtr root =
        PartitionNodeBiosPartitionContainerPtr::dynamicCast(bios.create(device));
    ASSERT_TRUE(root);
    PartitionNodePtr fat16 = root->doAddChild(2048, 40960, RoleData, FormatFat16, "");
    PartitionNodePtr fat32 = root->doAddChild(43008, 409600, RoleData, BiosFormatFat32, "");
    PartitionNodePtr extended = root->doAddChild(452608, 204800, BiosRoleExtended, BiosFormatContainer, "");
    ASSERT_TRUE(fat16 && fat32 && extended);
    // Blocks 40000 to 48191 would run into the first partition, which ends at 43007. A refused
    // addition returns an empty pointer.
    EXPECT_FALSE(root->doAddChild(40000, 8192, RoleData, FormatFat16, "")) << "overlaps the first partition";
    // This takes the fourth and last slot of the master table, so the next addition fails although
    // its blocks are free.
    PartitionNodePtr small = root->doAddChild(1000000, 10, RoleData, FormatFat16, "");
    ASSERT_TRUE(small);
    EXPECT_FALSE(root->doAddChild(2000000, 10, RoleData, FormatFat16, "")) << "every slot is taken";
    // The start counts from the extended partition, not from the disk: 452608 + 2048 = 454656, as
    // the listing below shows. A logical partition needs no master slot, so it can be added
    // although all four are taken.
    PartitionNodePtr logical = extended->doAddChild(2048, 100000, BiosRoleLinux, 0, "");
    ASSERT_TRUE(logical);
    // Past cylinder 1023 the primaries take the LBA types.
    EXPECT_EQ(sfdiskLayout(path), (std::vector<std::string>{"2048 40960 0e", "43008 409600 0c", "452608 204800 0f",
                                                            "1000000 10 0e", "454656 100000 83"}));
    std::vector<uint8_t> block(512);
    // Adding a partition overwrites its first block with F6h; the first and the last byte show
    // that the whole block was filled.
    device->read(2048, 1, block.data());
    EXPECT_EQ(0xF6, block[0]);
    EXPECT_EQ(0xF6, block[511]);

    // Hiding adds 10h to the type, so 0e becomes 1e in the listing below. Activation shows there
    // as the star, and the truncation keeps the start and changes only the size.
    ASSERT_TRUE(fat16->doHide());
    ASSERT_TRUE(fat32->doActivate());
    ASSERT_TRUE(root->doTruncateChild(*fat32, 204800));
    EXPECT_FALSE(root->doTruncateChild(*fat32, 300000)) << "truncation never grows";
    // A change between plain roles rewrites the type in place, 83 to 82. Turning the partition
    // into a container is refused, and the refusal must leave the entry as it was.
    ASSERT_TRUE(logical->setRoleAndFormat(BiosRoleSwap, BiosFormatSwap));
    EXPECT_FALSE(logical->setRoleAndFormat(BiosRoleExtended, BiosFormatContainer));
    EXPECT_FALSE(logical->doActivate()) << "only the master table marks a partition active";
    EXPECT_EQ(sfdiskLayout(path), (std::vector<std::string>{"2048 40960 1e", "43008 204800 0c*", "452608 204800 0f",
                                                            "1000000 10 0e", "454656 100000 82"}));
    // Unhiding restores type 0e. Deleting the small partition drops its line and leaves the others
    // untouched.
    fat16->doUnHide();
    root->doDeleteChild(*small);
    EXPECT_EQ(sfdiskLayout(path), (std::vector<std::string>{"2048 40960 0e", "43008 204800 0c*", "452608 204800 0f",
                                                            "454656 100000 82"}));
    // fdisk is a second judge beside sfdisk: finding 454656 proves that it followed the chain to
    // the logical partition. Its warnings go into the same file, so a complaint about overlapping
    // would be seen.
    ASSERT_EQ(0, std::system(("fdisk -l " + path + " > " + path + ".fdisk 2>&1").c_str()));
    std::ifstream in(path + ".fdisk");
    std::stringstream text;
    text << in.rdbuf();
    std::remove((path + ".fdisk").c_str());
    EXPECT_NE(std::string::npos, text.str().find("454656")) << text.str();
    EXPECT_EQ(std::string::npos, text.str().find("overlap")) << text.str();

    // The tree that loads again is the one that was edited.
    PartitionNodePtr again = load();
    EXPECT_EQ(sfdiskLayout(path), treeLayout(*again));
}

TEST_F(BiosTree, SmallDiskKeepsChsTypesAndHidingFollowsTheTypeTable) {
    // 64 MiB is 131072 blocks, under nine cylinders of 16065, so the FAT32 partition added later
    // gets 0b and not 0c.
    makeImage(path, 64ull << 20, "label: dos\nstart=2048,size=20480,type=6\nstart=22528,size=20480,type=7\n"
                                 "start=43008,size=20480,type=42\n");
    PartitionNodeBiosPartitionContainerPtr root = PartitionNodeBiosPartitionContainerPtr::dynamicCast(load());
    ASSERT_TRUE(root);
    // Slots are numbered as in the table, while getChild() also counts the boot record and free
    // space. Of the three types here only 06 has a hidden form, 16; types 07 and 42 refuse and
    // keep their entries.
    EXPECT_TRUE(root->getSlotChild(0)->doHide());
    EXPECT_TRUE(root->getSlotChild(0)->isHidden());
    EXPECT_FALSE(root->getSlotChild(1)->doHide());
    EXPECT_FALSE(root->getSlotChild(2)->doHide());
    PartitionNodePtr fat32 = root->doAddChild(63488, 2048, RoleData, BiosFormatFat32, "");
    ASSERT_TRUE(fat32);
    EXPECT_EQ(sfdiskLayout(path), (std::vector<std::string>{"2048 20480 16", "22528 20480 07", "43008 20480 42",
                                                            "63488 2048 0b"}));
    root->getSlotChild(0)->doUnHide();
    EXPECT_EQ("2048 20480 06", sfdiskLayout(path)[0]);
}

namespace {

// Writes a raw 16-byte entry into the sector's table and signs the sector, without passing through
// the device's transfer list. Clearing the entry first also resets its boot indicator. The six CHS
// bytes are the start and then the end, copied in two parts because the type byte lies between
// them.
void putEntry(DiskTest::MemoryBlockDevice& disk, uint64_t sector, unsigned slot, uint8_t type, uint32_t start,
              uint32_t count, const uint8_t* chs6 = nullptr) {
    uint8_t* e = disk.data.data() + sector * 512 + 446 + 16 * slot;
    std::memset(e, 0, 16);
    e[4] = type;
    if (chs6) {
        std::memcpy(e + 1, chs6, 3);
        std::memcpy(e + 5, chs6 + 3, 3);
    }
    for (int i = 0; i < 4; ++i) {
        // The numbers are stored lowest byte first: a start of 1000, 3E8h, becomes E8 03 00 00.
        e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
        e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    disk.data[sector * 512 + 510] = 0x55;
    disk.data[sector * 512 + 511] = 0xAA;
}

// The device starts with a byte pattern, which is cleared so that only sectors given an entry
// carry a signature. With 16 heads and 63 sectors a cylinder is 1008 blocks.
Core::CountedPtr<DiskTest::MemoryBlockDevice> blankDisk(uint64_t blocks) {
    Core::CountedPtr<DiskTest::MemoryBlockDevice> disk(new DiskTest::MemoryBlockDevice(blocks, 512, 16, 63));
    std::fill(disk->data.begin(), disk->data.end(), 0);
    return disk;
}

size_t countNodes(PartitionNode& node) {
    size_t n = 1;
    for (uint32_t i = 0; i < node.getChildCount(); ++i) n += countNodes(*node.getChild(i));
    return n;
}

}  // namespace

TEST(BiosTreeLoad, ExtendedChainsThatLoopEnd) {
    auto disk = blankDisk(20000);
    // Links count from the extended partition at 1000, so 200 in any record means 1200. Data
    // entries count from the record holding them, so 63 in the record at 1200 means 1263.
    putEntry(*disk, 0, 0, 0x05, 1000, 10000);
    putEntry(*disk, 1000, 0, 0x83, 63, 100);
    putEntry(*disk, 1000, 1, 0x05, 0, 500);   // start 0: invalid, skipped
    putEntry(*disk, 1000, 2, 0x05, 200, 500); // next record
    putEntry(*disk, 1200, 0, 0x83, 63, 100);
    putEntry(*disk, 1200, 1, 0x05, 200, 500); // back to itself
    // A start this large lies far beyond the 20000 blocks of the disk, so the link must be
    // dropped.
    putEntry(*disk, 1200, 2, 0x0F, 0x7FFFFFFF, 500);
    PartitionNodePtr root = DiskFormat::loadRoot(disk);
    ASSERT_TRUE(root);
    EXPECT_EQ(BiosRoleMaster, root->getRole());
    // The limit is loose on purpose of the check: it shows that the walk ends and that the record
    // at 1200 is not loaded over and over, without fixing the number of nodes.
    EXPECT_LT(countNodes(*root), 40u);
    std::vector<std::string> primaries, logicals;
    collect(*root, primaries, logicals);
    EXPECT_EQ((std::vector<std::string>{"1000 10000 05"}), primaries);
    EXPECT_EQ((std::vector<std::string>{"1063 100 83", "1263 100 83"}), logicals);
}

// The containers of an extended chain share their code, but each opens its trace points under
// its own class name, and what either makes is a further record of the chain.
TEST(BiosTreeLoad, ChainContainersTraceUnderTheirOwnClass) {
    // On each entry the recorder looks at the top of the trace stack and keeps the names that
    // contain makeContainer. They go into a set, so repeated calls count once and their order does
    // not matter.
    struct Recorder : Core::TraceAction {
        Recorder() : TraceAction(Core::traceStack()) {}
        void onEnter() override {
            const char* className = nullptr;
            const char* methodName = nullptr;
            if (stack_.top(className, methodName) && className && std::strstr(methodName, "makeContainer"))
                entered.insert(std::string(className) + "::" + methodName);
        }
        void onLeave() override {}
        std::set<std::string> entered;
    };
    auto disk = blankDisk(20000);
    // Three records follow one another at 1000, 1200 and 1400. A third is needed because the
    // container at 1200 must itself make one for its own class name to appear.
    putEntry(*disk, 0, 0, 0x05, 1000, 10000);
    putEntry(*disk, 1000, 0, 0x83, 63, 100);
    putEntry(*disk, 1000, 1, 0x05, 200, 200);
    putEntry(*disk, 1200, 0, 0x83, 63, 100);
    putEntry(*disk, 1200, 1, 0x05, 400, 200);
    putEntry(*disk, 1400, 0, 0x83, 63, 100);
    const std::string base = "PartitionNodeBiosPartitionContainer";
    PartitionNodeBiosPartitionContainerPtr root, extended, chained;
    {
        // The recorder lives only in this block, so the calls made further down are not added to
        // its set.
        Recorder loading;
        root = PartitionNodeBiosPartitionContainerPtr::dynamicCast(DiskFormat::loadRoot(disk));
        ASSERT_TRUE(root);
        EXPECT_EQ((std::set<std::string>{base + "::makeContainerFromSlot", base + "Master::makeContainerFromRecord",
                                         base + "Extended::makeContainerFromRecord",
                                         base + "Auxiliary::makeContainerFromRecord"}),
                  loading.entered);
    }
    extended = PartitionNodeBiosPartitionContainerPtr::dynamicCast(root->getSlotChild(0));
    ASSERT_TRUE(dynamic_cast<PartitionNodeBiosPartitionContainerExtended*>(extended.get()));
    // Slot 0 of the first record holds its data partition and slot 1 the link to the next record.
    chained = PartitionNodeBiosPartitionContainerPtr::dynamicCast(extended->getSlotChild(1));
    ASSERT_TRUE(dynamic_cast<PartitionNodeBiosPartitionContainerAuxiliary*>(chained.get()));
    std::vector<std::string> primaries, logicals;
    collect(*root, primaries, logicals);
    EXPECT_EQ((std::vector<std::string>{"1063 100 83", "1263 100 83", "1463 100 83"}), logicals);
    for (const auto& maker : {extended, chained}) {
        Recorder making;
        // Both makers get the same start, 5000, which counts from the chain's base at 1000. The
        // new record therefore lands at 6000 for each; counted from the second maker's own record
        // at 1200 it would be at 6200.
        PartitionNodeBiosPartitionContainerPtr made = maker->makeContainer(5000, 100, maker->getBootRecord(), 3);
        ASSERT_TRUE(dynamic_cast<PartitionNodeBiosPartitionContainerAuxiliary*>(made.get()));
        const char* own = maker == extended ? "Extended" : "Auxiliary";
        EXPECT_EQ((std::set<std::string>{base + own + "::makeContainer"}), making.entered);
        // Its empty record is on the disk: the chain's blocks, not the maker's own.
        EXPECT_EQ(0xAA, disk->data[(1000 + 5000) * 512 + 511]);
        // Clearing the signature makes the second maker write it again for the check above to
        // pass.
        disk->data[(1000 + 5000) * 512 + 511] = 0;
    }
}

TEST(BiosTreeLoad, RangesFromChsWhenTheBlockFieldsRunPastTheDisk) {
    auto disk = blankDisk(16 * 63 * 100);
    // start C/H/S 1/0/1, end 9/15/63: blocks 1008 .. 10079
    const uint8_t chs[6] = {0, 1, 1, 15, 63, 9};
    // Block 5000000 is beyond the 100800 blocks of the disk, so the range has to come from the CHS
    // bytes, stored as head, sector, cylinder.
    putEntry(*disk, 0, 0, 0x06, 5000000, 10);
    std::memcpy(disk->data.data() + 446 + 1, chs, 3);
    std::memcpy(disk->data.data() + 446 + 5, chs + 3, 3);
    // All-zero CHS with good block fields is used as it is.
    putEntry(*disk, 0, 1, 0x83, 20000, 100);
    PartitionNodeBiosPartitionContainerPtr root =
        PartitionNodeBiosPartitionContainerPtr::dynamicCast(DiskFormat::loadRoot(disk));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->getSlotChild(0));
    EXPECT_EQ(1008u, root->getSlotChild(0)->getBlockDevice()->getAbsoluteLba(0));
    // The end is inclusive and table sectors count from 1: 9 * 1008 + 15 * 63 + 62 = 10079, so the
    // length is 9072 blocks.
    EXPECT_EQ(10080u - 1008u, root->getSlotChild(0)->getBlockDevice()->getBlockCount());
    ASSERT_TRUE(root->getSlotChild(1));
    EXPECT_EQ(20000u, root->getSlotChild(1)->getBlockDevice()->getAbsoluteLba(0));
}

TEST(BiosTreeLoad, OverlayTableInSectorOne) {
    auto disk = blankDisk(10000);
    // The entry of type 55h in sector 0 covers the rest of the disk, and the table that counts is
    // in sector 1.
    putEntry(*disk, 0, 0, 0x55, 1, 9999);
    putEntry(*disk, 1, 0, 0x0B, 63, 5000);
    PartitionNodeBiosPartitionContainerPtr root =
        PartitionNodeBiosPartitionContainerPtr::dynamicCast(DiskFormat::loadRoot(disk));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->getSlotChild(0));
    EXPECT_EQ(BiosFormatFat32, root->getSlotChild(0)->getFormat());
    // Starts in that table count from the beginning of the disk: 63 stays 63 and is not moved to
    // 64 by the table's own place.
    EXPECT_EQ(63u, root->getSlotChild(0)->getBlockDevice()->getAbsoluteLba(0));
    EXPECT_FALSE(root->getSlotChild(1));
    // Activating writes sector 1, and sector 0 stays as it was.
    ASSERT_TRUE(root->getSlotChild(0)->doActivate());
    EXPECT_EQ(0x80, disk->data[512 + 446]);
    EXPECT_EQ(0x55, disk->data[446 + 4]);
    EXPECT_EQ(0x00, disk->data[446]);
}

// Only the FAT types here can be hidden. Dynamic and GPT types have a role but no format, and the
// unlisted type 99h falls back to plain data with format 0.
TEST(BiosTreeLoad, NodesFollowTheTypeVocabulary) {
    struct Case {
        uint8_t type;
        int role, format;
        bool canHide;
    } cases[] = {
        {0x01, RoleData, BiosFormatFat12, true},   {0x06, RoleData, BiosFormatFat16, true},
        {0x0C, RoleData, BiosFormatFat32, true},   {0x07, RoleData, BiosFormatNtfs, false},
        {0x42, BiosRoleDynamic, 0, false},         {0x83, BiosRoleLinux, BiosFormatLinux, false},
        {0x82, BiosRoleSwap, BiosFormatSwap, false}, {0xEE, BiosRoleGpt, 0, false},
        {0x99, RoleData, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(c.role, BiosPartitionType::roleOf(c.type));
        EXPECT_EQ(c.format, BiosPartitionType::formatOf(c.type));
        EXPECT_EQ(c.canHide, BiosPartitionType::canHide(c.type));
    }
    // typeFor() gives the CHS form of a type, and lbaTypeFor() is the separate step that turns 0B
    // into 0C on large disks.
    EXPECT_EQ(0x0B, BiosPartitionType::typeFor(RoleData, BiosFormatFat32));
    EXPECT_EQ(0x0C, BiosPartitionType::lbaTypeFor(0x0B));
    EXPECT_EQ(0x06, BiosPartitionType::typeFor(RoleData, FormatFat16));
    EXPECT_EQ(0x05, BiosPartitionType::typeFor(BiosRoleExtended, 0));
    EXPECT_TRUE(BiosPartitionType::isChsType(0x0B));
    EXPECT_FALSE(BiosPartitionType::isChsType(0x0C));
}

TEST(BiosTreeLoad, ClassifiesSectors) {
    std::vector<uint8_t> s(512, 0);
    EXPECT_EQ(BootRecordNone, BiosBootRecord::classify(s.data(), s.size()));
    s[510] = 0x55;
    s[511] = 0xAA;
    // A signed sector whose entries are all zero is a valid, empty table.
    EXPECT_EQ(BootRecordPartitionTable, BiosBootRecord::classify(s.data(), s.size()));
    s[446 + 1] = 1;  // a head set, both sector fields 0
    EXPECT_EQ(BootRecordOther, BiosBootRecord::classify(s.data(), s.size()));
    // The start sector is now set but the end sector is still 0, and one zero is enough to refuse
    // the entry once its CHS fields are in use.
    s[446 + 2] = 1;
    EXPECT_EQ(BootRecordOther, BiosBootRecord::classify(s.data(), s.size()));
    s[446 + 6] = 1;
    // With both sectors set, any low bits beside the high bit of the indicator are tolerated; 01h,
    // without the high bit, is refused below.
    s[446] = 0x8F;
    EXPECT_EQ(BootRecordPartitionTable, BiosBootRecord::classify(s.data(), s.size()));
    s[446] = 0x01;
    EXPECT_EQ(BootRecordOther, BiosBootRecord::classify(s.data(), s.size()));
    // The signature's byte order matters: the same two bytes swapped count as no signature.
    s[510] = 0xAA;
    s[511] = 0x55;
    EXPECT_EQ(BootRecordNone, BiosBootRecord::classify(s.data(), s.size()));
}

TEST(BiosTreeLoad, UnreadableDiskFallsThroughToUnknown) {
    auto disk = blankDisk(100);
    // The first read of the load throws. The loader must treat that as a format that does not
    // match and go on to the next one, not pass the error to the caller.
    disk->failTransfer(1);
    PartitionNodePtr root = DiskFormat::loadRoot(disk);
    ASSERT_TRUE(root);
    // The Unformatted format reads again and sees zeros.
    EXPECT_EQ(RoleUnformatted, root->getRole());
    // The failure was used up by the first load and has to be armed again. The sector now carries
    // a signature and would pass as an empty table, but the read that would find it fails; its
    // nonzero bytes then rule out the unformatted case too, which leaves unknown.
    disk->failTransfer(1);
    disk->data[0] = 1;
    disk->data[510] = 0x55;
    disk->data[511] = 0xAA;
    PartitionNodePtr again = DiskFormat::loadRoot(disk);
    EXPECT_EQ(RoleUnknown, again->getRole());
}
