// Dynamic-disk volumes over several disks: the layouts the database describes, built into
// devices whose blocks land where the member partitions say; and the containers of all disks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DynamicDiskImage.h"
#include "EmulatedMachineTest.h"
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

using namespace DiskTest;

// The position in disks is the disk's index, and roots runs parallel to it. A null member
// therefore gets a null root instead of being left out, which would renumber the disks after it.
struct Group {
    std::vector<MemDisk> disks;
    std::vector<PartitionNodePtr> roots;

    explicit Group(const std::vector<MemDisk>& members) : disks(members) {
        for (const MemDisk& d : disks) roots.push_back(d ? DiskFormat::loadRoot(d) : PartitionNodePtr());
    }
    // The dynamic group's volumes by name.
    std::vector<ContainedVolume> dynamicVolumes() {
        // The manager ends with this call while the tests go on using the nodes, so the volumes
        // are copied out and not returned by reference.
        VolumeContainerManager manager(roots);
        std::vector<ContainedVolume> out;
        for (uint32_t i = 0; i < manager.getVolumeContainerCount(); ++i)
            if (dynamic_cast<VolumeContainerDynamicDisk*>(manager.getVolumeContainer(i).get()))
                for (const ContainedVolume& v : manager.getVolumeContainer(i)->volumes()) out.push_back(v);
        return out;
    }
};

// Gives a borrowed pointer, good only while the volume list keeps the node. Null means either that
// no volume has the name or that the first one with it is of another node class, so the tests
// check for null before they rely on a volume being there.
PartitionNodeDynamicDiskVolume* byName(const std::vector<ContainedVolume>& volumes, const std::string& name) {
    for (const ContainedVolume& v : volumes)
        if (v.node->getIdentityText() == name) return dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.node.get());
    return nullptr;
}

// Counts blocks from the start of the data area, as the member partitions do, and not from the
// start of the disk. The disk's bytes are read directly, so a mistake in the volume's own mapping
// can't hide itself.
const uint8_t* at(const MemDisk& disk, uint64_t dataBlock) { return disk->data.data() + (kDataStart + dataBlock) * 512; }

// Fills the whole block with one value, so looking at its first byte is enough to recognise it.
void writeBlock(PartitionNode& volume, uint64_t block, uint8_t fill) {
    std::vector<uint8_t> buffer(512, fill);
    volume.getBlockDevice()->write(block, 1, buffer.data());
}

}  // namespace

TEST(DynamicDiskVolumes, KindsAndSizesOfEveryLayout) {
    Group group({dynamicDisk('a', 3, groupRecords()), dynamicDisk('b', 3, groupRecords()),
                 dynamicDisk('c', 3, groupRecords())});
    std::vector<ContainedVolume> volumes = group.dynamicVolumes();
    // Blocks are usable space, without copies or parity: Spanned1 is 50 + 70, Mirror1 counts its
    // 40 once, and Raid1 has 4 rows of two 16-block data stripes, 128, with a third stripe per row
    // for parity. Components count the copies, so only the mirror has two, however many disks a
    // layout uses.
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
    // Block 49 is the last of the first extent, 100 + 49 = 149; block 60 is past it and lands at
    // 60 - 50 = 10 on the second disk.
    EXPECT_EQ(0x11, at(a, 149)[0]);
    EXPECT_EQ(0x12, at(b, 10)[0]);

    // Striped in 16 blocks: block 20 is stripe 1, column 1 (disk 2 at 100), block 4 of it.
    writeBlock(*byName(volumes, "Striped1"), 20, 0x21);
    writeBlock(*byName(volumes, "Striped1"), 35, 0x22);  // stripe 2: column 0, row 1
    EXPECT_EQ(0x21, at(b, 104)[0]);
    // Block 35 is 2 * 16 + 3. With two columns, stripe 2 is back in column 0, one row down, so it
    // lies at 200 + 16 + 3 = 219.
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
    // A separate write from the one before, so the parity has to take in the new stripe and still
    // keep what stripe 0 put there.
    writeBlock(*raid, 16, 0x0F);  // stripe 1: row 0, column 1; the row's parity is column 2
    std::vector<uint8_t> back(512);
    raid->getBlockDevice()->read(16, 1, back.data(), false);
    EXPECT_EQ(0x0F, back[0]);
    EXPECT_EQ(0x5A, at(group.disks[0], 400)[0]);
    EXPECT_EQ(0x0F, at(group.disks[1], 400)[0]);
    // 0x5A ^ 0x0F is 0x55. Parity made from the second write alone would be 0x0F.
    EXPECT_EQ(0x5A ^ 0x0F, at(group.disks[2], 400)[0]);
}

TEST(DynamicDiskVolumes, AMissingMemberDiskDropsOnlyItsVolumes) {
    // The gap moves disk b to index 2, yet Spanned1, which needs a and b, is still built: members
    // are found by who they are and not by where they stand. Raid1 has a column on the absent disk
    // c, which leaves four of the five volumes.
    Group group({dynamicDisk('a', 3, groupRecords()), MemDisk(), dynamicDisk('b', 3, groupRecords())});
    std::vector<ContainedVolume> volumes = group.dynamicVolumes();
    EXPECT_TRUE(byName(volumes, "Simple1"));
    EXPECT_TRUE(byName(volumes, "Spanned1"));
    EXPECT_FALSE(byName(volumes, "Raid1"));
    EXPECT_EQ(4u, volumes.size());
}

TEST(DynamicDiskVolumes, TheNewestDatabaseOfTheGroupIsUsed) {
    // The shortened records describe a single volume, so the number of volumes found tells which
    // disk's database was used.
    std::vector<Body> older = groupRecords();
    older.erase(older.begin() + 7, older.end());  // up to the simple volume
    // The highest sequence number, 5, sits in the middle, so taking simply the first or the last
    // disk would fail.
    Group group({dynamicDisk('a', 2, older), dynamicDisk('b', 5, groupRecords()), dynamicDisk('c', 4, older)});
    EXPECT_EQ(5u, group.dynamicVolumes().size());
    // Here the shorter database has the higher number, 6 against 5, and wins: the number decides,
    // not how much the records describe.
    Group stale({dynamicDisk('a', 6, older), dynamicDisk('b', 5, groupRecords())});
    EXPECT_EQ(1u, stale.dynamicVolumes().size());
}

TEST(DynamicDiskVolumes, TheBiosContainerOfADynamicDiskHasNoVolumes) {
    Group group({dynamicDisk('a', 3, groupRecords())});
    VolumeContainerManager manager(group.roots);
    // Stops the test here if the count is off, as containers 0 and 1 are fetched by index below.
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
    // The kind comes from the layout and stays Mirror even though just one copy could be built.
    EXPECT_EQ(1u, mirror->getChildCount());
}

class DynamicDisksOnAPc : public DiskTest::EmulatedMachineTest {};

TEST_F(DynamicDisksOnAPc, TheUniversalSetHoldsDynamicVolumesWithTheirLetters) {
    std::string disks = writeDynamicGroup(dir_);
    std::system(("mkdir -p '" + dir_ + "/d'").c_str());
    // The system's volume D: is the simple volume: disk 0 from its data area's start.
    machine("XP", disks + "[drive D]\npath = d\n[volume D]\ndisk = 0\nstart = 63\ncount = 100\n");
    Core::AtExitManager atExit;
    // Keeps the address of an element past the loop, so volumes() has to hand out the set's own
    // list and not a temporary copy.
    const UniversalVolume* simple = nullptr;
    size_t dynamic = 0;
    for (const UniversalVolume& v : getUniversalVolumeSet().volumes()) {
        // The set can hold volumes of other node classes as well; they must not count towards the
        // five.
        if (!dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.partition.get())) continue;
        ++dynamic;
        if (v.partition->getIdentityText() == "Simple1") simple = &v;
    }
    EXPECT_EQ(5u, dynamic);
    ASSERT_TRUE(simple);
    EXPECT_EQ("D:\\", simple->volumePath);
    EXPECT_EQ(0u, simple->driveIndex);
    // The offset is the volume's first block on the disk, the same 63 as the start of volume D: in
    // the machine's description.
    EXPECT_EQ("<Volume=<Disk=<DiskSignature9x=97,DiskSignatureNt=97>,PartitionOffset=63>>",
              simple->identity.toAttributeString());
}

// Newer disk records hold the identifier as 16 bytes in the order its text spells them (no
// swapping of the first three fields); the header's text may be in either case.
TEST(DynamicDiskVolumes, BinaryDiskIdentifiersMatchTheHeaderTextInByteOrder) {
    // The third header is the first with the bytes of its first three fields reversed, 01234567 to
    // 67452301 and so on. A reader that swapped those fields would match it and miss the other
    // two.
    struct Case {
        const char* header;
        bool found;
    } cases[] = {{"01234567-89AB-CDEF-FEDC-BA9876543210", true},
                 {"01234567-89ab-cdef-fedc-ba9876543210", true},
                 {"67452301-ab89-efcd-fedc-ba9876543210", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::vector<Body> records = groupRecords();
        // Replaces the record of Disk1 with the binary form: two 8-byte halves, high byte first,
        // so the bytes run 01 23 45 as in the text.
        records[1] = Body(0x44, 0, 1, "Disk1").be(0x0123456789ABCDEFull, 8).be(0xFEDCBA9876543210ull, 8);
        MemDisk first = dynamicDisk('a', 3, records);
        uint8_t* header = first->data.data() + 6 * 512;
        // Copies the 36 characters of the identifier without the closing null. This has to happen
        // before Group is built, since its constructor already loads the roots from these bytes.
        std::memcpy(header + 48, c.header, 36);
        seal(header);
        Group group({first, dynamicDisk('b', 3, records)});
        std::vector<ContainedVolume> volumes = group.dynamicVolumes();
        PartitionNodeDynamicDiskVolume* simple = byName(volumes, "Simple1");
        EXPECT_EQ(c.found, simple != nullptr);
        if (!simple) continue;
        writeBlock(*simple, 7, 0x44);
        // The simple volume starts at data block 0, so its block 7 is data block 7. Finding it
        // through first shows that the identifier led to this disk and not to the other one.
        EXPECT_EQ(0x44, at(first, 7)[0]);
    }
}
