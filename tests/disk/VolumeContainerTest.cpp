// Dynamic-disk volumes over several disks: the layouts the database describes, built into
// devices whose blocks land where the member partitions say; and the containers of all disks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EmulatedMachineTest.h"
#include "MemoryBlockDevice.h"
#include "core/AtExitManager.h"
#include "disk/BiosPartitionType.h"
#include "disk/DiskFormat.h"
#include "disk/DynamicDiskDatabase.h"
#include "disk/PartitionNodeDynamicDiskVolume.h"
#include "disk/UniversalVolumeSet.h"
#include "disk/VolumeContainer.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

typedef Core::CountedPtr<DiskTest::MemoryBlockDevice> MemDisk;

const uint64_t kBlocks = 4096, kDataStart = 63, kDataSize = 3000, kDbStart = 3100, kDbSize = 900;
const uint64_t kConfig = 10, kRecordSize = 128;

void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void be64(uint8_t* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}
void seal(uint8_t* sector) { be32(sector + 8, dynamicDiskChecksum(sector, 512, 8)); }

// The body of one record: status, flags, type, size, then the variable fields.
class Body {
public:
    Body(uint8_t type, uint8_t flags, uint64_t id, const std::string& name) {
        bytes_ = std::string("\0\0", 2) + char(flags) + char(type) + std::string(4, '\0');
        number(id);
        text(name);
    }
    Body& number(uint64_t v) {
        std::string digits;
        do {
            digits.insert(digits.begin(), char(v & 0xFF));
            v >>= 8;
        } while (v);
        bytes_ += char(digits.size()) + digits;
        return *this;
    }
    Body& text(const std::string& t) {
        bytes_ += char(t.size()) + t;
        return *this;
    }
    Body& raw(const std::string& t) {
        bytes_ += t;
        return *this;
    }
    Body& zeros(size_t n) {
        bytes_ += std::string(n, '\0');
        return *this;
    }
    Body& be(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes_ += char(v >> (8 * (n - 1 - i)));
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

Body volume(uint64_t id, const std::string& name, const std::string& kind, uint64_t size, uint8_t type,
            uint64_t children = 1) {
    Body b(0x51, 0, id, name);
    std::string state("ACTIVE");
    state.resize(14, '\0');
    b.text(kind).zeros(1).raw(state).zeros(7).number(children).zeros(16).number(size).zeros(4).be(type, 1);
    return b;
}
Body component(uint64_t id, uint64_t volumeId, uint8_t layout, uint64_t children, uint64_t stripe = 0,
               uint64_t columns = 0) {
    Body b(0x32, stripe ? 0x10 : 0, id, "c");
    b.text("ACTIVE").be(layout, 1).zeros(4).number(children).zeros(16).number(volumeId);
    if (stripe) b.zeros(1).number(stripe).number(columns);
    return b;
}
Body partition(uint64_t id, uint64_t componentId, uint64_t diskId, uint64_t start, uint64_t offset, uint64_t size,
               int column = -1) {
    Body b(0x33, column >= 0 ? 0x08 : 0, id, "p");
    b.zeros(4).zeros(8).be(start, 8).be(offset, 8).number(size).number(componentId).number(diskId);
    if (column >= 0) b.number(static_cast<uint64_t>(column));
    return b;
}

std::string guid(char c) { return std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" +
                                  std::string(4, c) + "-" + std::string(12, c); }

// The group's database: disks 1 ('a'), 2 ('b') and 3 ('c', in the newer binary form).
std::vector<Body> groupRecords() {
    std::vector<Body> r;
    r.push_back(Body(0x35, 0, 9, "grp"));
    r.push_back(Body(0x34, 0, 1, "Disk1").text(guid('a')));
    r.push_back(Body(0x34, 0, 2, "Disk2").text(guid('b')));
    r.push_back(Body(0x44, 0, 3, "Disk3").be(0xCCCCCCCCCCCCCCCCull, 8).be(0xCCCCCCCCCCCCCCCCull, 8));
    r.push_back(volume(100, "Simple1", "gen", 100, 0x07));
    r.push_back(component(101, 100, 2, 1));
    r.push_back(partition(102, 101, 1, 0, 0, 100));
    r.push_back(volume(110, "Spanned1", "gen", 120, 0x07));
    r.push_back(component(111, 110, 2, 2));
    r.push_back(partition(113, 111, 2, 0, 50, 70));  // listed before the part that comes first
    r.push_back(partition(112, 111, 1, 100, 0, 50));
    r.push_back(volume(120, "Striped1", "gen", 128, 0x07));
    r.push_back(component(121, 120, 1, 2, 16, 2));
    r.push_back(partition(122, 121, 2, 100, 0, 64, 1));
    r.push_back(partition(123, 121, 1, 200, 0, 64, 0));
    r.push_back(volume(130, "Mirror1", "gen", 40, 0x07, 2));
    r.push_back(component(131, 130, 2, 1));
    r.push_back(partition(132, 131, 1, 300, 0, 40));
    r.push_back(component(133, 130, 2, 1));
    r.push_back(partition(134, 133, 2, 300, 0, 40));
    r.push_back(volume(140, "Raid1", "raid5", 128, 0x07));
    r.push_back(component(141, 140, 3, 3, 16, 3));
    for (int c = 0; c < 3; ++c) r.push_back(partition(142 + c, 141, 1 + c, 400, 0, 64, c));
    // A partition on a disk the group does not know, and one past the end of its data area.
    r.push_back(volume(150, "Lost1", "gen", 10, 0x07));
    r.push_back(component(151, 150, 2, 1));
    r.push_back(partition(152, 151, 77, 0, 0, 10));
    r.push_back(volume(160, "Beyond1", "gen", 100, 0x07));
    r.push_back(component(161, 160, 2, 1));
    r.push_back(partition(162, 161, 1, kDataSize - 50, 0, 100));
    return r;
}

MemDisk dynamicDisk(char id, uint64_t tocSequence, const std::vector<Body>& records) {
    MemDisk disk(new DiskTest::MemoryBlockDevice(kBlocks));
    std::fill(disk->data.begin(), disk->data.end(), 0);
    uint8_t* mbr = disk->data.data();
    mbr[446 + 4] = 0x42;
    mbr[446 + 8] = 1;
    be32(mbr + 446 + 12, 0);
    mbr[446 + 12] = static_cast<uint8_t>(kBlocks - 1);
    mbr[446 + 13] = static_cast<uint8_t>((kBlocks - 1) >> 8);
    mbr[440] = static_cast<uint8_t>(id);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    uint8_t* h = disk->data.data() + 6 * 512;
    std::memcpy(h, "PRIVHEAD", 8);
    std::string text = guid(id);
    std::memcpy(h + 48, text.data(), text.size());
    be32(h + 271, 1);
    be64(h + 283, kDataStart);
    be64(h + 291, kDataSize);
    be64(h + 299, kDbStart);
    be64(h + 307, kDbSize);
    be64(h + 315, 1);
    seal(h);
    uint8_t* toc = disk->data.data() + (kDbStart + 1) * 512;
    std::memcpy(toc, "TOCBLOCK", 8);
    be64(toc + 12, tocSequence);
    std::memcpy(toc + 36, "config", 6);
    be64(toc + 36 + 10, kConfig);
    be64(toc + 36 + 18, 200);
    seal(toc);
    uint8_t* config = disk->data.data() + (kDbStart + kConfig) * 512;
    std::memcpy(config, "VMDB", 4);
    be32(config + 4, static_cast<uint32_t>(4 + records.size()));
    be32(config + 8, kRecordSize);
    be32(config + 12, 4);
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t* r = config + (4 + i) * kRecordSize;
        std::memcpy(r, "VBLK", 4);
        be32(r + 4, static_cast<uint32_t>(4 + i));
        be32(r + 8, static_cast<uint32_t>(1 + i));
        r[15] = 1;  // one record in the group
        EXPECT_LE(records[i].bytes().size(), kRecordSize - 16);
        std::memcpy(r + 16, records[i].bytes().data(), records[i].bytes().size());
    }
    return disk;
}

struct Group {
    std::vector<MemDisk> disks;
    std::vector<PartitionNodePtr> roots;

    explicit Group(const std::vector<MemDisk>& members) : disks(members) {
        for (const MemDisk& d : disks) roots.push_back(d ? DiskFormat::loadRoot(d) : PartitionNodePtr());
    }
    // The dynamic group's volumes by name.
    std::vector<ContainedVolume> dynamicVolumes() {
        VolumeContainerManager manager(roots);
        std::vector<ContainedVolume> out;
        for (uint32_t i = 0; i < manager.getVolumeContainerCount(); ++i)
            if (dynamic_cast<VolumeContainerDynamicDisk*>(manager.getVolumeContainer(i).get()))
                for (const ContainedVolume& v : manager.getVolumeContainer(i)->volumes()) out.push_back(v);
        return out;
    }
};

PartitionNodeDynamicDiskVolume* byName(const std::vector<ContainedVolume>& volumes, const std::string& name) {
    for (const ContainedVolume& v : volumes)
        if (v.node->getIdentityText() == name) return dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.node.get());
    return nullptr;
}

const uint8_t* at(const MemDisk& disk, uint64_t dataBlock) { return disk->data.data() + (kDataStart + dataBlock) * 512; }

void writeBlock(PartitionNode& volume, uint64_t block, uint8_t fill) {
    std::vector<uint8_t> buffer(512, fill);
    volume.getBlockDevice()->write(block, 1, buffer.data());
}

}  // namespace

TEST(DynamicDiskVolumes, KindsAndSizesOfEveryLayout) {
    Group group({dynamicDisk('a', 3, groupRecords()), dynamicDisk('b', 3, groupRecords()),
                 dynamicDisk('c', 3, groupRecords())});
    std::vector<ContainedVolume> volumes = group.dynamicVolumes();
    struct Case {
        const char* name;
        const char* kind;
        uint64_t blocks;
        uint32_t components;
    } cases[] = {{"Simple1", "Simple", 100, 1}, {"Spanned1", "Spanned", 120, 1}, {"Striped1", "Striped", 128, 1},
                 {"Mirror1", "Mirror", 40, 2},  {"Raid1", "Raid", 128, 1}};
    ASSERT_EQ(5u, volumes.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartitionNodeDynamicDiskVolume* v = byName(volumes, c.name);
        ASSERT_TRUE(v);
        EXPECT_EQ(c.kind, v->getKindText());
        EXPECT_EQ(c.kind, v->getDescription());
        EXPECT_EQ(c.blocks, v->getBlockDevice()->getBlockCount());
        EXPECT_EQ(c.components, v->getChildCount());
        EXPECT_EQ(BiosFormatNtfs, v->getFormat());
    }
    EXPECT_FALSE(byName(volumes, "Lost1"));
    EXPECT_FALSE(byName(volumes, "Beyond1"));
}

TEST(DynamicDiskVolumes, BlocksLandOnTheMemberPartitions) {
    Group group({dynamicDisk('a', 3, groupRecords()), dynamicDisk('b', 3, groupRecords()),
                 dynamicDisk('c', 3, groupRecords())});
    std::vector<ContainedVolume> volumes = group.dynamicVolumes();
    const MemDisk& a = group.disks[0];
    const MemDisk& b = group.disks[1];

    // Spanned: the first 50 blocks on disk 1 at 100, the rest on disk 2 from 0.
    writeBlock(*byName(volumes, "Spanned1"), 49, 0x11);
    writeBlock(*byName(volumes, "Spanned1"), 60, 0x12);
    EXPECT_EQ(0x11, at(a, 149)[0]);
    EXPECT_EQ(0x12, at(b, 10)[0]);

    // Striped in 16 blocks: block 20 is stripe 1, column 1 (disk 2 at 100), block 4 of it.
    writeBlock(*byName(volumes, "Striped1"), 20, 0x21);
    writeBlock(*byName(volumes, "Striped1"), 35, 0x22);  // stripe 2: column 0, row 1
    EXPECT_EQ(0x21, at(b, 104)[0]);
    EXPECT_EQ(0x22, at(a, 200 + 16 + 3)[0]);

    // Mirror: both copies.
    writeBlock(*byName(volumes, "Mirror1"), 5, 0x31);
    EXPECT_EQ(0x31, at(a, 305)[0]);
    EXPECT_EQ(0x31, at(b, 305)[0]);

    // First extent decides the disk of the volume.
    for (const ContainedVolume& v : volumes) EXPECT_EQ(0u, v.driveIndex) << v.node->getIdentityText();
}

TEST(DynamicDiskVolumes, RaidWritesKeepTheParity) {
    Group group({dynamicDisk('a', 3, groupRecords()), dynamicDisk('b', 3, groupRecords()),
                 dynamicDisk('c', 3, groupRecords())});
    std::vector<ContainedVolume> volumes = group.dynamicVolumes();
    PartitionNodeDynamicDiskVolume* raid = byName(volumes, "Raid1");
    ASSERT_TRUE(raid);
    writeBlock(*raid, 0, 0x5A);   // stripe 0: row 0, column 0
    writeBlock(*raid, 16, 0x0F);  // stripe 1: row 0, column 1; the row's parity is column 2
    std::vector<uint8_t> back(512);
    raid->getBlockDevice()->read(16, 1, back.data(), false);
    EXPECT_EQ(0x0F, back[0]);
    EXPECT_EQ(0x5A, at(group.disks[0], 400)[0]);
    EXPECT_EQ(0x0F, at(group.disks[1], 400)[0]);
    EXPECT_EQ(0x5A ^ 0x0F, at(group.disks[2], 400)[0]);
}

TEST(DynamicDiskVolumes, AMissingMemberDiskDropsOnlyItsVolumes) {
    Group group({dynamicDisk('a', 3, groupRecords()), MemDisk(), dynamicDisk('b', 3, groupRecords())});
    std::vector<ContainedVolume> volumes = group.dynamicVolumes();
    EXPECT_TRUE(byName(volumes, "Simple1"));
    EXPECT_TRUE(byName(volumes, "Spanned1"));
    EXPECT_FALSE(byName(volumes, "Raid1"));
    EXPECT_EQ(4u, volumes.size());
}

TEST(DynamicDiskVolumes, TheNewestDatabaseOfTheGroupIsUsed) {
    std::vector<Body> older = groupRecords();
    older.erase(older.begin() + 7, older.end());  // up to the simple volume
    Group group({dynamicDisk('a', 2, older), dynamicDisk('b', 5, groupRecords()), dynamicDisk('c', 4, older)});
    EXPECT_EQ(5u, group.dynamicVolumes().size());
    Group stale({dynamicDisk('a', 6, older), dynamicDisk('b', 5, groupRecords())});
    EXPECT_EQ(1u, stale.dynamicVolumes().size());
}

TEST(DynamicDiskVolumes, TheBiosContainerOfADynamicDiskHasNoVolumes) {
    Group group({dynamicDisk('a', 3, groupRecords())});
    VolumeContainerManager manager(group.roots);
    ASSERT_EQ(2u, manager.getVolumeContainerCount());
    EXPECT_TRUE(dynamic_cast<VolumeContainerBios*>(manager.getVolumeContainer(0).get()));
    EXPECT_TRUE(manager.getVolumeContainer(0)->volumes().empty());
    // Alone, disk 1 still makes the volumes that lie on it only, and one half of the mirror.
    const std::vector<ContainedVolume>& volumes = manager.getVolumeContainer(1)->volumes();
    ASSERT_EQ(2u, volumes.size());
    EXPECT_EQ("Simple1", volumes[0].node->getIdentityText());
    PartitionNodeDynamicDiskVolume* mirror = byName(volumes, "Mirror1");
    ASSERT_TRUE(mirror);
    EXPECT_EQ("Mirror", mirror->getKindText());
    EXPECT_EQ(1u, mirror->getChildCount());
}

class DynamicDisksOnAPc : public DiskTest::EmulatedMachineTest {};

TEST_F(DynamicDisksOnAPc, TheUniversalSetHoldsDynamicVolumesWithTheirLetters) {
    std::string disks;
    const char ids[] = {'a', 'b', 'c'};
    for (int i = 0; i < 3; ++i) {
        MemDisk disk = dynamicDisk(ids[i], 3, groupRecords());
        std::string name = "d" + std::to_string(i) + ".img";
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(disk->data.data()), static_cast<std::streamsize>(disk->data.size()));
        disks += "[disk " + std::to_string(i) + "]\nimage = " + name + "\n";
    }
    std::system(("mkdir -p '" + dir_ + "/d'").c_str());
    // The system's volume D: is the simple volume: disk 0 from its data area's start.
    machine("XP", disks + "[drive D]\npath = d\n[volume D]\ndisk = 0\nstart = 63\ncount = 100\n");
    Core::AtExitManager atExit;
    const UniversalVolume* simple = nullptr;
    size_t dynamic = 0;
    for (const UniversalVolume& v : getUniversalVolumeSet().volumes()) {
        if (!dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.partition.get())) continue;
        ++dynamic;
        if (v.partition->getIdentityText() == "Simple1") simple = &v;
    }
    EXPECT_EQ(5u, dynamic);
    ASSERT_TRUE(simple);
    EXPECT_EQ("D:\\", simple->volumePath);
    EXPECT_EQ(0u, simple->driveIndex);
    EXPECT_EQ("<Volume=<Disk=<DiskSignature9x=97,DiskSignatureNt=97>,PartitionOffset=63>>",
              simple->identity.toAttributeString());
}
