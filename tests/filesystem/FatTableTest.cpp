// Allocation table: entry coding, the two windows, allocation, the reserved chain, dirty bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "core/GeneralException.h"
#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatTableReader.h"
#include "filesystem/FatTestDevice.h"

using namespace Varno::Filesystem;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;

namespace {

struct Volume {
    MemoryDevicePtr device;
    Varno::Disk::PartitionNodePtr node;
    FatFilesystemPtr fs;
};

// The volume on `node` as the engine mounts it, `record` naming its type.
FatFilesystemPtr openVolume(FatType type, const Varno::Disk::PartitionNodePtr& node) {
    FilesystemRecognitionPtr record(new FilesystemRecognition(typeNumber(type), WString()));
    if (type == FatType::Fat12) return FatFilesystemPtr(new Fat12Filesystem(node, record));
    if (type == FatType::Fat16) return FatFilesystemPtr(new Fat16Filesystem(node, record));
    return FatFilesystemPtr(new Fat32Filesystem(node, record, 0));
}

Volume makeVolume(FatType type, uint64_t blocks, bool floppy = false) {
    Volume v;
    v.device = MemoryDevicePtr(new MemoryDevice(blocks, 512, floppy));
    v.node = FatTest::nodeOn(v.device);
    FilesystemError error;
    std::vector<uint8_t> none;
    bool ok = type == FatType::Fat12   ? Fat12Filesystem::create(v.node, WString(), none, error)
              : type == FatType::Fat16 ? Fat16Filesystem::create(v.node, WString(), none, error)
                                       : Fat32Filesystem::create(v.node, WString(), none, error);
    EXPECT_TRUE(ok) << error.code();
    v.fs = openVolume(type, v.node);
    return v;
}

class FatTable : public ::testing::Test {
protected:
    // No block cache, so every table write is visible on the device at once after a window flush.
    void SetUp() override { Varno::Core::ConfigurationServer::instance().set("FATCache:Start", "0"); }
    void TearDown() override { Varno::Core::ConfigurationServer::instance().clear(); }
    Varno::Core::AtExitManager call_;
};

// One small volume of each type.
struct TypeCase {
    const char* name;
    FatType type;
    uint64_t blocks;
    bool floppy;
};
const TypeCase kEachType[] = {{"FAT12", FatType::Fat12, 2880, true},
                              {"FAT16", FatType::Fat16, 8400, false},
                              {"FAT32", FatType::Fat32, 66600, false}};

TEST_F(FatTable, Fat12PackingOddAndEven) {
    Volume v = makeVolume(FatType::Fat12, 2880, true);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    v.fs->setFat(2, 0xABC);
    v.fs->setFat(3, 0x123);
    EXPECT_EQ(0xABCu, v.fs->getFat(2));
    EXPECT_EQ(0x123u, v.fs->getFat(3));
    v.fs->flush();
    const uint8_t* fat1 = v.device->data.data() + 512;
    EXPECT_EQ(0xBC, fat1[3]);
    EXPECT_EQ(0x3A, fat1[4]);
    EXPECT_EQ(0x12, fat1[5]);
    // Both copies are written.
    EXPECT_EQ(0, std::memcmp(fat1, fat1 + 9 * 512, 9 * 512));
}

TEST_F(FatTable, EntryLocations) {
    Volume v12 = makeVolume(FatType::Fat12, 2880, true);
    uint32_t sector, offset, count;
    v12.fs->getFatEntryLocation(1365, sector, offset, count);  // byte 2047
    EXPECT_EQ(1u + 3u, sector);
    EXPECT_EQ(511u, offset);
    EXPECT_EQ(3u, count);
    v12.fs->getFatEntryLocation(2848, sector, offset, count);  // the last window is cut at the FAT's end
    EXPECT_EQ(7u, sector);
    EXPECT_EQ(3u, count);
    Volume v16 = makeVolume(FatType::Fat16, 8400);
    v16.fs->getFatEntryLocation(300, sector, offset, count);
    EXPECT_EQ(2u, sector);
    EXPECT_EQ(88u, offset);
    EXPECT_EQ(1u, count);
    Volume v32 = makeVolume(FatType::Fat32, 66600);
    v32.fs->getFatEntryLocation(300, sector, offset, count);
    EXPECT_EQ(34u, sector);
    EXPECT_EQ(176u, offset);
}

TEST_F(FatTable, Fat32KeepsTopBits) {
    Volume v = makeVolume(FatType::Fat32, 66600);
    uint8_t* raw = v.device->data.data() + 32 * 512 + 4 * 10;
    raw[3] = 0xF0;
    v.fs = FatFilesystemPtr(new Fat32Filesystem(v.node, FilesystemRecognitionPtr(), 0));
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    EXPECT_EQ(0u, v.fs->getFat(10));
    v.fs->setFat(10, 0x0FFFFFFF);
    EXPECT_EQ(0x0FFFFFFFu, v.fs->getFat(10));
    v.fs->flush();
    EXPECT_EQ(0xFF, raw[3]);
    v.fs->setFat(10, 0x12345);
    v.fs->flush();
    EXPECT_EQ(0xF0, raw[3]);
    EXPECT_EQ(0x45, raw[0]);
}

// The read-ahead reader against the windows, entry by entry, over a table of random bytes (top
// bits of FAT32 entries, 12-bit entries across sectors, pieces past the first) with a change
// still held in a window; the whole table in a few requests.
TEST_F(FatTable, TheReadAheadReaderReadsEveryEntryAsTheWindowsDo) {
    for (const TypeCase& c : kEachType) {
        SCOPED_TRACE(c.name);
        Volume v = makeVolume(c.type, c.blocks, c.floppy);
        const uint64_t first = v.fs->bpb().reservedSectorCount(), spf = v.fs->bpb().sectorsPerFat();
        std::mt19937 random(7);
        for (uint64_t b = (first * 512) + 8; b < (first + spf) * 512; ++b)
            v.device->data[static_cast<size_t>(b)] = static_cast<uint8_t>(random());
        // Mounted afresh, so that the windows hold none of the bytes from before.
        v.fs = openVolume(c.type, v.node);
        ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::EvenIfDirty));
        const uint32_t last = static_cast<uint32_t>(v.fs->getClusterCount() + 1);
        v.fs->setFat(last - 1, 0x123);
        v.device->resetCounts();
        FatTableReader reader(*v.fs);
        std::vector<uint32_t> read;
        for (uint32_t k = 0; k <= last + 8; ++k) read.push_back(reader.get(k));
        EXPECT_LE(v.device->reads, (spf + 191) / 192 + 2);
        for (uint32_t k = 0; k <= last + 8; ++k) ASSERT_EQ(v.fs->getFat(k), read[k]) << "cluster " << k;
        EXPECT_EQ(0x123u, read[last - 1]);
    }
}

TEST_F(FatTable, WindowReplacementWritesBothFats) {
    Volume v = makeVolume(FatType::Fat16, 8400);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    uint32_t perSector = 256;
    v.fs->setFat(2, 0x1111);                   // window A: sector 1
    v.fs->setFat(2 + perSector, 0x2222);       // window B: sector 2 (A was used before B)
    v.device->resetCounts();
    v.fs->getFat(2 + 2 * perSector);           // third region replaces A, the one not used last
    const uint32_t spf = v.fs->bpb().sectorsPerFat();
    EXPECT_EQ(1u, v.device->dataWritesIn(1, 2));
    EXPECT_EQ(1u, v.device->dataWritesIn(1 + spf, 2 + spf));
    EXPECT_EQ(0u, v.device->dataWritesIn(2, 3));
    EXPECT_EQ(0x11, v.device->data[512 + 4]);
    EXPECT_EQ(0x11, v.device->data[(1 + spf) * 512 + 4]);
    EXPECT_EQ(0x2222u, v.fs->getFat(2 + perSector));
}

TEST_F(FatTable, AllocationFromTheHint) {
    Volume v = makeVolume(FatType::Fat16, 8400);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    uint32_t n = static_cast<uint32_t>(v.fs->getClusterCount());
    for (uint32_t c = 2; c < n + 2; ++c) v.fs->setFat(c, c == 50 ? 0 : 0xFFFF);
    static_cast<Fat1xFilesystem&>(*v.fs).updateFreeInfo(100, 0);
    EXPECT_EQ(50u, v.fs->getFreeCluster());
    EXPECT_EQ(0xFFFFu, v.fs->getFat(50));
    // Full: nothing changes.
    v.fs->flush();
    std::vector<uint8_t> before = v.device->data;
    EXPECT_EQ(0u, v.fs->getFreeCluster());
    v.fs->flush();
    EXPECT_TRUE(before == v.device->data);
    FilesystemError error;
    EXPECT_EQ(0u, v.fs->getFreeBytes(error));
}

// The hint is the cluster last taken, and a deleted chain pulls it back to its lowest cluster,
// so a file written after a delete reuses the hole from its start.
TEST_F(FatTable, FreeHintFollowsTakenAndFreedClusters) {
    for (const TypeCase& c : kEachType) {
        SCOPED_TRACE(c.name);
        Volume v = makeVolume(c.type, c.blocks, c.floppy);
        ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
        uint32_t first = v.fs->getFreeCluster();
        ASSERT_NE(0u, first);
        EXPECT_EQ(first, v.fs->getFirstFatToTest()) << "the hint is the cluster just taken";
        uint32_t a = v.fs->getFreeCluster(), a2 = v.fs->getFreeCluster();
        EXPECT_EQ(first + 1, a);
        EXPECT_EQ(a + 1, a2);
        v.fs->setFat(a, a2);
        uint32_t b = v.fs->getFreeCluster();
        EXPECT_EQ(a2 + 1, b);
        v.fs->deleteFatChain(a);
        EXPECT_EQ(a, v.fs->getFirstFatToTest()) << "the hint moves back to the lowest freed cluster";
        EXPECT_EQ(a, v.fs->getFreeCluster()) << "the hole is reused from its start";
        EXPECT_EQ(a2, v.fs->getFreeCluster());
        EXPECT_EQ(b + 1, v.fs->getFreeCluster());
    }
}

TEST_F(FatTable, ChainsAndCycles) {
    Volume v = makeVolume(FatType::Fat12, 2880, true);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    v.fs->setFat(5, 6);
    v.fs->setFat(6, 7);
    v.fs->setFat(7, 5);  // loops back
    std::vector<uint32_t> chain(1, 5);
    EXPECT_EQ(7u, v.fs->getCachedFat(chain, 2));
    EXPECT_EQ(5u, v.fs->getCachedFat(chain, 3));
    // The vector never grows past the number of clusters.
    EXPECT_EQ(0u, v.fs->getCachedFat(chain, 100000));
    EXPECT_LE(chain.size(), v.fs->getClusterCount());
    v.fs->deleteFatChain(5);
    EXPECT_EQ(0u, v.fs->getFat(5));
    EXPECT_EQ(0u, v.fs->getFat(6));
    EXPECT_EQ(0u, v.fs->getFat(7));
    // Out-of-range links end a chain.
    v.fs->setFat(8, 0xFF0);
    std::vector<uint32_t> bad(1, 8);
    EXPECT_EQ(0u, v.fs->getCachedFat(bad, 1));
}

TEST_F(FatTable, ReservedChain) {
    Volume v = makeVolume(FatType::Fat16, 8400);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    v.fs->reserveClusterExtent(10, 3);
    EXPECT_EQ(12u, v.fs->getReservedHead());
    EXPECT_EQ(13u, v.fs->getFat(12));
    EXPECT_EQ(14u, v.fs->getFat(13));
    EXPECT_EQ(0xFFFFu, v.fs->getFat(14));
    v.fs->reserveClusterExtent(20, 2);
    EXPECT_EQ(22u, v.fs->getReservedHead());
    EXPECT_EQ(12u, v.fs->getFat(23));
    v.fs->unreserveClusterExtent(10, 3);
    EXPECT_EQ(22u, v.fs->getReservedHead());
    EXPECT_EQ(0xFFFFu, v.fs->getFat(23));
    EXPECT_EQ(0u, v.fs->getFat(12));
    v.fs->unreserveClusterExtent(20, 2);
    EXPECT_EQ(0u, v.fs->getReservedHead());
    EXPECT_EQ(0u, v.fs->getFat(22));
}

TEST_F(FatTable, DirtyBitsAndForcedMount) {
    struct Case {
        FatType type;
        uint64_t blocks;
        uint32_t clean, check;
    } cases[] = {{FatType::Fat16, 8400, 0xFFFF, 0x7FFF}, {FatType::Fat32, 66600, 0x0FFFFFFF, 0x07FFFFFF}};
    for (const Case& c : cases) {
        Volume v = makeVolume(c.type, c.blocks);
        EXPECT_EQ(c.clean, v.fs->getFat(1));
        EXPECT_FALSE(v.fs->isDirty());
        FilesystemError error;
        v.fs->setChkdskBit(error);
        EXPECT_EQ(FilesystemError::FilesystemNotWriteable, error.code());
        ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::EvenIfDirty));
        EXPECT_EQ(MountForce::None, v.fs->getForceType());  // not dirty: the force is not kept
        v.fs->setChkdskBit(error);
        EXPECT_EQ(0, error.code());
        EXPECT_EQ(c.check, v.fs->getFat(1));
        EXPECT_TRUE(v.fs->isDirty());
        EXPECT_FALSE(v.fs->isConsistent(error));
        EXPECT_FALSE(v.fs->mount(MountMode::Writable, MountForce::None));  // already mounted
        v.fs->unmount();
        EXPECT_FALSE(v.fs->mount(MountMode::Writable, MountForce::None));
        EXPECT_TRUE(v.fs->mount(MountMode::Writable, MountForce::EvenIfDirty));
        EXPECT_EQ(MountForce::EvenIfDirty, v.fs->getForceType());
    }
    Volume v12 = makeVolume(FatType::Fat12, 2880, true);
    ASSERT_TRUE(v12.fs->mount(MountMode::Writable, MountForce::None));
    FilesystemError error;
    v12.fs->setChkdskBit(error);
    EXPECT_EQ(FilesystemError::NotSupported, error.code());
}

TEST_F(FatTable, Fat32FsInfo) {
    Volume v = makeVolume(FatType::Fat32, 66600);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    Fat32Filesystem& fs32 = static_cast<Fat32Filesystem&>(*v.fs);
    ASSERT_TRUE(fs32.isFsInfoValid());
    FilesystemError error;
    uint64_t freeBefore = v.fs->getFreeBytes(error);
    EXPECT_EQ((v.fs->getClusterCount() - 1) * 512, freeBefore);
    uint32_t c = v.fs->getFreeCluster();
    EXPECT_EQ(3u, c);
    v.fs->flush();
    const uint8_t* info = v.device->data.data() + 512;
    EXPECT_EQ(v.fs->getClusterCount() - 2, le32(info + 488));
    EXPECT_EQ(3u, le32(info + 492));
    v.fs->deleteFatChain(c);
    v.fs->flush();
    EXPECT_EQ(v.fs->getClusterCount() - 1, le32(info + 488));
    // A damaged FSInfo is ignored: allocation starts at 2 and free space is counted.
    Volume w = makeVolume(FatType::Fat32, 66600);
    w.device->data[512 + 484] ^= 1;
    ASSERT_TRUE(w.fs->mount(MountMode::Writable, MountForce::None));
    EXPECT_FALSE(static_cast<Fat32Filesystem&>(*w.fs).isFsInfoValid());
    EXPECT_EQ(2u, w.fs->getFirstFatToTest());
    EXPECT_EQ((w.fs->getClusterCount() - 1) * 512, w.fs->getFreeBytes(error));
}

// A rewritten FAT32 boot sector goes to sector 0 and to the backup the boot sector names: to
// another sector when it names another, nowhere else when it names none.
TEST_F(FatTable, Fat32BootSectorBackupFollowsItsField) {
    struct Case {
        uint16_t backup;
        int expectedAt;  // -1: no backup is written
    };
    for (Case k : {Case{6, 6}, Case{4, 4}, Case{0, -1}, Case{0xFFFF, -1}}) {
        SCOPED_TRACE(k.backup);
        Volume v = makeVolume(FatType::Fat32, 66600);
        putLe16(v.device->data.data() + Bpb::BackupBootSector, k.backup);
        // Sectors 3 to 8 (all reserved, none the FSInfo) get a mark that any write would replace.
        for (int s = 3; s <= 8; ++s) std::memset(v.device->data.data() + s * 512, 0xA5, 512);
        v.fs = FatFilesystemPtr(new Fat32Filesystem(v.node, FilesystemRecognitionPtr(), 0));
        ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
        FilesystemError error;
        v.fs->setVolumeName(error, VARNO_W("LABEL"));
        ASSERT_TRUE(error.ok()) << error.code();
        v.fs->flush();
        const uint8_t* boot = v.device->data.data();
        EXPECT_EQ(0, std::memcmp(boot + Bpb::VolumeLabel32, "LABEL      ", 11));
        for (int s = 3; s <= 8; ++s) {
            const uint8_t* at = boot + s * 512;
            if (s == k.expectedAt)
                EXPECT_EQ(0, std::memcmp(at, boot, 512)) << "sector " << s;
            else
                EXPECT_EQ(0xA5, at[0]) << "sector " << s;
        }
    }
}

TEST_F(FatTable, TotalBytesAndGeometry) {
    Volume v = makeVolume(FatType::Fat12, 2880, true);
    FilesystemError error;
    EXPECT_EQ(1474560u, v.fs->getTotalBytes(error));
    const FatBpb& b = v.fs->bpb();
    EXPECT_EQ(224u, b.rootEntries());
    EXPECT_EQ(0xF0u, b.media());
    EXPECT_EQ(0u, b.get8(36));
    EXPECT_EQ(1u, b.sectorsPerCluster());
    EXPECT_EQ(9u, b.sectorsPerFat());
    EXPECT_EQ(14u, b.rootDirSectors());
    EXPECT_EQ(2880u, b.sectorCount16());
    EXPECT_EQ(2847u, b.dataClusters());
    EXPECT_EQ(2u, b.heads());
    EXPECT_EQ(18u, b.sectorsPerTrack());
    EXPECT_EQ(0u, b.hiddenSectors());
}

}  // namespace

namespace {

// Volumes built on boot sectors that no check would pass (recognition refuses them, but a caller
// may still construct a volume): nothing divides by zero, reads past the device or loops.
TEST_F(FatTable, ImpossibleBootSectorsDoNotCrash) {
    struct Case {
        const char* what;
        unsigned offset;
        unsigned width;
        uint32_t value;
    } cases[] = {
        {"no bytes per sector", 11, 2, 0},
        {"no sectors per cluster", 13, 1, 0},
        {"no sectors per FAT", 22, 2, 0},
        {"FAT beyond the device", 14, 2, 0xFFFF},
        {"more sectors than the device", 19, 2, 0xFFFF},
        {"huge root", 17, 2, 0xFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDevicePtr device(new MemoryDevice(8400));
        Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
        FilesystemError error;
        ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
        uint8_t* b = device->data.data();
        if (c.width == 1) b[c.offset] = static_cast<uint8_t>(c.value);
        if (c.width == 2) putLe16(b + c.offset, c.value);
        FatFilesystemPtr fs(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        fs->mount(MountMode::Writable, MountForce::EvenIfDirty);
        try {
            fs->getVolumeName();
            fs->getFreeBytes(error);
            DirectoryEntryPtr root = fs->getRootDirectory();
            FilesystemVisitor walk;
            root->accept(walk);
            root->createFile(error, VARNO_W("A FILE.TXT"));
            fs->getFreeCluster();
            fs->flush();
        } catch (const Varno::Disk::XDiskError&) {
            // A transfer past the device is reported, not made.
        }
    }
}


// Boot sectors whose fields do not add up are refused, each with its own cause; a large
// sector's root that is not a whole number of sectors is what other formatters write.
TEST_F(FatTable, BootSectorRefusals) {
    struct Case {
        const char* what;
        unsigned offset;
        unsigned width;
        uint32_t value;
        const char* cause;  // a piece of the refusal text; null: accepted
    } cases[] = {
        {"3 sectors per cluster", 13, 1, 3, "power of two"},
        {"255 sectors per cluster", 13, 1, 255, "power of two"},
        {"128 sectors per cluster", 13, 1, 128, nullptr},
        {"65,535 reserved sectors", 14, 2, 0xFFFF, "exceed the volume"},
        {"no FAT", 16, 1, 0, "allocation table"},
        {"more sectors than the device", 19, 2, 0xFFFF, "larger than the device"},
        {"root of 100 entries", 17, 2, 100, nullptr},
        {"sectors per FAT past the end", 22, 2, 0xFFFF, "exceed the volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDevicePtr device(new MemoryDevice(8400));
        Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
        FilesystemError error;
        ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
        uint8_t* b = device->data.data();
        if (c.width == 1) b[c.offset] = static_cast<uint8_t>(c.value);
        if (c.width == 2) putLe16(b + c.offset, c.value);
        FatBpb bpb(node, 0);
        const char* why = bpb.refusal(device->getBlockCount());
        if (!c.cause) {
            EXPECT_EQ(why, nullptr) << why;
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::string(why).find(c.cause), std::string::npos) << why;
        }
    }
}

// A long chain is checked once and then known sound, but only until the table changes: a loop
// made afterwards is found, and named as in a short chain (the lowest cluster met twice).
TEST_F(FatTable, LongChainsAreKnownSoundOnlyUntilTheTableChanges) {
    Volume v = makeVolume(FatType::Fat16, 32768);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    const uint32_t first = 10, count = 5000, last = first + count - 1;
    for (uint32_t c = first; c < last; ++c) v.fs->setFat(c, c + 1);
    v.fs->setFat(last, 0xFFFF);
    std::vector<uint32_t> whole(1, first);
    EXPECT_EQ(v.fs->chainDamage(whole, count), "");
    ASSERT_EQ(whole.size(), count);
    EXPECT_EQ(whole.back(), last);
    // A fresh entry of the same file gets the chain, a shorter one its start.
    std::vector<uint32_t> again(1, first), shorter(1, first);
    EXPECT_EQ(v.fs->chainDamage(again, count), "");
    EXPECT_EQ(again, whole);
    EXPECT_EQ(v.fs->chainDamage(shorter, 3000), "");
    EXPECT_EQ(shorter, std::vector<uint32_t>(whole.begin(), whole.begin() + 3000));

    v.fs->setFat(3000, 20);
    std::vector<uint32_t> looped(1, first);
    std::string damage = v.fs->chainDamage(looped, count);
    EXPECT_NE(damage.find("loops back to cluster 20"), std::string::npos) << damage;
    v.fs->setFat(3000, 3001);
    v.fs->setFat(4000, 0);
    std::vector<uint32_t> cut(1, first);
    damage = v.fs->chainDamage(cut, count);
    EXPECT_NE(damage.find("free cluster 4000"), std::string::npos) << damage;
}

// The links into each cluster are counted from the table as read from the device in large
// pieces: a cross-link is found wherever its entries lie (either side of a piece's end, odd
// and even FAT12 entries), and a sound chain beside it is not taken for one.
TEST_F(FatTable, CrossLinksAreFoundAcrossTheWholeTable) {
    struct Case {
        FatType type;
        uint64_t blocks;
        uint32_t p, q, r;  // p -> q and r -> q
    } cases[] = {
        {FatType::Fat12, 2880, 7, 900, 8},
        {FatType::Fat12, 2880, 2000, 11, 2001},
        {FatType::Fat16, 131072, 24575, 30, 24576},
        {FatType::Fat16, 131072, 40, 24576, 30000},
        {FatType::Fat32, 540000, 12287, 50, 12288},
        {FatType::Fat32, 540000, 60, 12288, 66000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << fatTypeName(c.type) << ", " << c.p << " and " << c.r << " -> " << c.q);
        Volume v = makeVolume(c.type, c.blocks, c.type == FatType::Fat12);
        ASSERT_GT(v.fs->getClusterCount() + 1, std::max({c.p, c.q, c.r}));
        ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
        uint32_t eoc = v.fs->endOfChain();
        v.fs->setFat(c.p, c.q);
        v.fs->setFat(c.r, c.q);
        v.fs->setFat(c.q, eoc);
        v.fs->setFat(c.q + 1, c.q + 2);
        v.fs->setFat(c.q + 2, eoc);
        v.fs->flush();
        // Counted afresh by a volume mounted anew.
        FatFilesystemPtr fs = openVolume(c.type, v.node);
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        uint32_t cleanUntil = 0;
        std::string damage = fs->damageBeforeWrite(c.p, cleanUntil);
        EXPECT_NE(damage.find("cross-linked at cluster " + std::to_string(c.q)), std::string::npos) << damage;
        EXPECT_EQ(cleanUntil, c.p);
        damage = fs->damageBeforeWrite(c.r, cleanUntil);
        EXPECT_NE(damage.find("cross-linked at cluster " + std::to_string(c.q)), std::string::npos) << damage;
        EXPECT_EQ(fs->damageBeforeWrite(c.q + 1, cleanUntil), "");
        EXPECT_EQ(cleanUntil, c.q + 2);
    }
}

// Damage in a chain: a read names it, and a write neither frees another chain's clusters nor
// hands out a free cluster that a chain still runs into.
TEST_F(FatTable, DamagedChainsInReadsAndWrites) {
    Volume v = makeVolume(FatType::Fat16, 8400);
    ASSERT_TRUE(v.fs->mount(MountMode::Writable, MountForce::None));
    const uint32_t eoc = 0xFFFF;
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> links;  // from 10 on
        uint64_t clusters;
        const char* damage;
    } cases[] = {
        {"sound", {{10, 11}, {11, 12}, {12, eoc}}, 3, nullptr},
        {"loop", {{10, 11}, {11, 12}, {12, 11}}, 3000, "loops back to cluster 11"},
        {"self loop", {{10, 10}}, 2, "loops back to cluster 10"},
        {"out of the volume", {{10, 11}, {11, 60000}}, 3, "outside the volume"},
        {"link to 1", {{10, 1}}, 2, "outside the volume"},
        {"into a free cluster", {{10, 11}, {11, 0}}, 3, "free cluster 11"},
        {"early end", {{10, eoc}}, 2, "ends after 1 of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t k = 10; k < 13; ++k) v.fs->setFat(k, 0);
        for (const auto& l : c.links) v.fs->setFat(l.first, l.second);
        std::vector<uint32_t> chain(1, 10);
        std::string damage = v.fs->chainDamage(chain, c.clusters);
        if (!c.damage) {
            EXPECT_EQ(damage, "");
            EXPECT_EQ(chain, (std::vector<uint32_t>{10, 11, 12}));
        } else {
            EXPECT_NE(damage.find(c.damage), std::string::npos) << damage;
        }
    }
    for (uint32_t k = 10; k < 13; ++k) v.fs->setFat(k, 0);

    // 20 -> 21 -> 22 and 30 -> 21: 21 and 22 belong to two chains. Deleting one frees only what
    // is its own; growing one is refused.
    Volume w = makeVolume(FatType::Fat16, 8400);
    ASSERT_TRUE(w.fs->mount(MountMode::Writable, MountForce::None));
    w.fs->setFat(20, 21);
    w.fs->setFat(21, 22);
    w.fs->setFat(22, eoc);
    w.fs->setFat(30, 21);
    w.fs->deleteFatChain(30);
    EXPECT_EQ(w.fs->getFat(30), 0u);
    EXPECT_EQ(w.fs->getFat(21), 22u);
    EXPECT_EQ(w.fs->getFat(22), eoc);
    w.fs->setFat(30, 21);
    std::vector<uint32_t> grown(1, 20);
    EXPECT_THROW(w.fs->extendFileLength(grown, 10 * w.fs->getBytesPerCluster(), 3 * w.fs->getBytesPerCluster()),
                 Varno::Core::XRuntime);
    EXPECT_EQ(w.fs->getFat(22), eoc);

    // 40 -> 41 with 41 marked free: the allocator passes it by.
    Volume f = makeVolume(FatType::Fat16, 8400);
    ASSERT_TRUE(f.fs->mount(MountMode::Writable, MountForce::None));
    f.fs->setFat(40, 41);
    static_cast<Fat1xFilesystem&>(*f.fs).updateFreeInfo(41, 0);
    uint32_t taken = f.fs->getFreeCluster();
    EXPECT_NE(taken, 41u);
    EXPECT_NE(taken, 0u);
    EXPECT_EQ(f.fs->getFat(41), 0u);
}

}  // namespace
