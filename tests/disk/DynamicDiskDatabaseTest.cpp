// Dynamic disks: the header at block 6, the tables of contents and the database records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MemoryBlockDevice.h"
#include "disk/BiosReservedPartitionTypeDynamicDisk.h"
#include "disk/DiskFormat.h"
#include "disk/DynamicDiskDatabase.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/PartitionNodeDynamicDisk.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void be64(uint8_t* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}
void be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void seal(uint8_t* sector) { be32(sector + 8, dynamicDiskChecksum(sector, 512, 8)); }

const uint64_t kDisk = 40000, kDbStart = 39000, kDbSize = 1000, kDataStart = 63, kDataSize = 38000;

// A disk whose database holds a disk group record and a volume split over two records.
Core::CountedPtr<DiskTest::MemoryBlockDevice> dynamicDisk() {
    Core::CountedPtr<DiskTest::MemoryBlockDevice> disk(new DiskTest::MemoryBlockDevice(kDisk));
    std::fill(disk->data.begin(), disk->data.end(), 0);
    uint8_t* mbr = disk->data.data();
    mbr[446 + 3 * 16 + 4] = 0x42;
    be32(mbr + 446 + 3 * 16 + 8, 0);
    mbr[446 + 3 * 16 + 8] = 1;
    mbr[446 + 3 * 16 + 12] = 0xFF;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    uint8_t* h = disk->data.data() + 6 * 512;
    std::memcpy(h, "PRIVHEAD", 8);
    std::strcpy(reinterpret_cast<char*>(h + 48), "disk-id-1");
    be32(h + 271, 1);
    be64(h + 283, kDataStart);
    be64(h + 291, kDataSize);
    be64(h + 299, kDbStart);
    be64(h + 307, kDbSize);
    be64(h + 315, 2);
    seal(h);

    // Two tables of contents; the later one (7) puts "config" at 20, the older one (5) at 500.
    const uint64_t tocs[2][2] = {{5, 500}, {7, 20}};
    for (int i = 0; i < 2; ++i) {
        uint8_t* t = disk->data.data() + (kDbStart + 1 + i) * 512;
        std::memcpy(t, "TOCBLOCK", 8);
        be64(t + 12, tocs[i][0]);
        std::memcpy(t + 36, "config", 6);
        be64(t + 36 + 10, tocs[i][1]);
        be64(t + 36 + 18, 100);
        seal(t);
    }
    uint8_t* config = disk->data.data() + (kDbStart + 20) * 512;
    std::memcpy(config, "VMDB", 4);
    be32(config + 4, 8);    // last sequence
    be32(config + 8, 128);  // record size
    be32(config + 12, 512); // first record, in bytes: the one with sequence 4
    auto record = [&](uint32_t index, uint32_t group, uint16_t part, uint16_t parts, const std::string& body) {
        uint8_t* r = config + index * 128;
        std::memcpy(r, "VBLK", 4);
        be32(r + 4, index);
        be32(r + 8, group);
        be16(r + 12, part);
        be16(r + 14, parts);
        std::memcpy(r + 16, body.data(), body.size());
    };
    std::string group("\0\0\0\x35\0\0\0\0\x01\x09\x05group", 16);
    record(4, 1, 0, 1, group);
    // The volume's type text straddles its two records.
    std::string volume = std::string("\0\0\0\x51\0\0\0\0\x01\x0A\x64", 11) + std::string(100, 'V') + "\x03gen";
    record(5, 2, 0, 2, volume.substr(0, 112));
    std::string tail(volume.substr(112));
    tail.resize(112, '\0');
    record(6, 2, 1, 2, tail);
    record(7, 3, 0, 1, std::string("\0\0\0\x33", 4));
    // A record whose sequence number is not its position is left out.
    record(8, 4, 0, 1, std::string("\0\0\0\x34", 4));
    be32(config + 8 * 128 + 4, 99);
    return disk;
}

template <class T>
Core::CountedPtr<T> findNode(PartitionNode& root) {
    for (uint32_t i = 0; i < root.getChildCount(); ++i) {
        Core::CountedPtr<T> node = Core::CountedPtr<T>::dynamicCast(root.getChild(i));
        if (node) return node;
    }
    return Core::CountedPtr<T>();
}

}  // namespace

TEST(DynamicDisk, ReservedNodesAndTheNewestTableOfContents) {
    auto disk = dynamicDisk();
    PartitionNodePtr root = DiskFormat::loadRoot(disk);
    ASSERT_TRUE(root);
    auto header = findNode<PartitionNodeDynamicDiskHeader>(*root);
    ASSERT_TRUE(header);
    EXPECT_EQ(6u, header->getBlockDevice()->getAbsoluteLba(0));
    auto database = findNode<PartitionNodeDynamicDiskDatabase>(*root);
    ASSERT_TRUE(database);
    const DynamicDiskDatabasePtr& db = database->getDatabase();
    EXPECT_EQ(7u, db->tocSequence);
    EXPECT_EQ(20u, db->configStart);
    ASSERT_EQ(1u, db->diskGroups.size());
    EXPECT_EQ("group", db->diskGroups[0]->name);
    EXPECT_EQ(9u, db->diskGroups[0]->id);
    ASSERT_EQ(1u, db->volumes.size());
    EXPECT_EQ(std::string(100, 'V'), db->volumes[0]->name);
    EXPECT_EQ("gen", db->volumes[0]->kind);
    EXPECT_EQ(1u, db->partitions.size());
    EXPECT_TRUE(db->disks.empty());
    auto data = findNode<PartitionNodeDynamicDiskData>(*root);
    ASSERT_TRUE(data);
    EXPECT_EQ("disk-id-1", data->getIdentityText());
    EXPECT_EQ(kDataStart, data->getBlockDevice()->getAbsoluteLba(0));
    EXPECT_EQ(kDataSize, data->getBlockDevice()->getBlockCount());
}

TEST(DynamicDisk, ABadChecksumMeansNoReservedNodes) {
    auto disk = dynamicDisk();
    disk->data[6 * 512 + 100] ^= 1;
    PartitionNodePtr root = DiskFormat::loadRoot(disk);
    ASSERT_TRUE(root);
    EXPECT_FALSE(findNode<PartitionNodeDynamicDiskHeader>(*root));
    EXPECT_FALSE(findNode<PartitionNodeDynamicDiskDatabase>(*root));
    EXPECT_FALSE(findNode<PartitionNodeDynamicDiskData>(*root));
}

TEST(DynamicDisk, UnreadableDatabaseKeepsTheOtherNodes) {
    auto disk = dynamicDisk();
    std::memset(disk->data.data() + (kDbStart + 1) * 512, 0, 2 * 512);
    PartitionNodePtr root = DiskFormat::loadRoot(disk);
    EXPECT_TRUE(findNode<PartitionNodeDynamicDiskHeader>(*root));
    EXPECT_FALSE(findNode<PartitionNodeDynamicDiskDatabase>(*root));
    EXPECT_TRUE(findNode<PartitionNodeDynamicDiskData>(*root));
}

TEST(DynamicDisk, DetectedFromAnyEntryEvenWithoutAHeader) {
    std::vector<uint8_t> sector(512, 0);
    EXPECT_FALSE(BiosReservedPartitionTypeDynamicDisk::hasDynamicEntry(sector.data(), sector.size()));
    sector[446 + 3 * 16 + 4] = 0x42;
    EXPECT_TRUE(BiosReservedPartitionTypeDynamicDisk::hasDynamicEntry(sector.data(), sector.size()));
}

// The database header's sizes and counts must describe records inside the configuration region
// (100 blocks, 51,200 bytes, from block 20 of the area); otherwise the database is unreadable,
// and nothing is allocated or read for what it claims. The disk keeps its other nodes.
TEST(DynamicDisk, ADatabaseHeaderThatDoesNotFitItsRegionIsUnreadable) {
    const unsigned kLast = 4, kSize = 8, kFirst = 12;
    struct Case {
        const char* what;
        unsigned field;
        uint32_t value;
    } cases[] = {
        {"record size 0xFFFFFFFF", kSize, 0xFFFFFFFFu},
        {"record size 0x7FFFFFFF", kSize, 0x7FFFFFFFu},
        {"record size beyond the region", kSize, 51200 + 128},
        {"record size 0", kSize, 0},
        {"record size smaller than a record header", kSize, 16},
        {"first record at the region's end", kFirst, 51200},
        {"first record at 0xFFFFFFFF", kFirst, 0xFFFFFFFFu},
        {"last sequence 0xFFFFFFFF", kLast, 0xFFFFFFFFu},
        {"last sequence one beyond the region", kLast, 51200 / 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = dynamicDisk();
        be32(disk->data.data() + (kDbStart + 20) * 512 + c.field, c.value);
        PartitionNodePtr root = DiskFormat::loadRoot(disk);
        ASSERT_TRUE(root);
        EXPECT_TRUE(findNode<PartitionNodeDynamicDiskHeader>(*root));
        EXPECT_FALSE(findNode<PartitionNodeDynamicDiskDatabase>(*root));
        EXPECT_TRUE(findNode<PartitionNodeDynamicDiskData>(*root));
    }
    // The last record that fits, and a last sequence below the first record: readable.
    for (uint32_t last : {51200u / 128 - 1, 3u}) {
        auto disk = dynamicDisk();
        be32(disk->data.data() + (kDbStart + 20) * 512 + kLast, last);
        PartitionNodePtr root = DiskFormat::loadRoot(disk);
        auto database = findNode<PartitionNodeDynamicDiskDatabase>(*root);
        ASSERT_TRUE(database) << last;
        EXPECT_EQ(last > 4 ? 1u : 0u, database->getDatabase()->diskGroups.size()) << last;
    }
}

// A header that says to search 2^64 - 1 blocks for a table of contents: a few blocks at the
// area's start are read, not the whole area.
TEST(DynamicDisk, TheSearchForATableOfContentsIsBounded) {
    auto disk = dynamicDisk();
    std::memset(disk->data.data() + (kDbStart + 1) * 512, 0, 2 * 512);
    be64(disk->data.data() + 6 * 512 + 315, ~0ull);
    seal(disk->data.data() + 6 * 512);
    PartitionNodePtr root = DiskFormat::loadRoot(disk);
    EXPECT_TRUE(findNode<PartitionNodeDynamicDiskHeader>(*root));
    EXPECT_FALSE(findNode<PartitionNodeDynamicDiskDatabase>(*root));
    uint64_t inArea = 0;
    for (const DiskTest::Transfer& t : disk->transfers)
        if (t.block >= kDbStart && t.block < kDbStart + kDbSize) inArea += t.count;
    EXPECT_GT(inArea, 0u);
    EXPECT_LE(inArea, 64u);
}

// Records are read in runs; a run that fails to read loses its records only. A second disk
// group record at sequence 300 lies in a later run than the others.
TEST(DynamicDisk, ARunOfRecordsThatCannotBeReadIsSkipped) {
    auto build = [] {
        auto disk = dynamicDisk();
        uint8_t* config = disk->data.data() + (kDbStart + 20) * 512;
        be32(config + 4, 300);
        uint8_t* r = config + 300 * 128;
        std::memcpy(r, "VBLK", 4);
        be32(r + 4, 300);
        be32(r + 8, 9);
        be16(r + 14, 1);
        std::memcpy(r + 16, std::string("\0\0\0\x35\0\0\0\0\x01\x0B\x05other", 16).data(), 16);
        return disk;
    };
    auto names = [](const PartitionNodePtr& root) {
        std::vector<std::string> out;
        auto database = findNode<PartitionNodeDynamicDiskDatabase>(*root);
        if (database)
            for (const auto& g : database->getDatabase()->diskGroups) out.push_back(g->name);
        return out;
    };
    auto disk = build();
    EXPECT_EQ((std::vector<std::string>{"group", "other"}), names(DiskFormat::loadRoot(disk)));
    // The first read of more than one block is the first run of records.
    size_t run = 0;
    while (run < disk->transfers.size() && disk->transfers[run].count == 1) ++run;
    ASSERT_LT(run, disk->transfers.size());
    EXPECT_EQ(kDbStart + 20, disk->transfers[run].block);
    auto failing = build();
    failing->failTransfer(static_cast<unsigned>(run + 1));
    EXPECT_EQ(std::vector<std::string>{"other"}, names(DiskFormat::loadRoot(failing)));
}
