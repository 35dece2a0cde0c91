// The consistency check on small volumes with one named damage each, and the repair of what can
// be repaired without losing data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/FatCheck.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatTestDevice.h"

using namespace Varno::Filesystem;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;
using FatTest::wide;

namespace {

// Damages small in-memory FAT16 volumes on purpose and compares what FatCheck reports, and what
// its repair leaves, with the damage planted. CheckVolume formats and mounts a volume, and its
// file() lays a known chain into the table from cluster 10 on; a test then changes table entries,
// directory slots or raw device bytes, flushes, and runs the check. Where a repair follows, it is
// called on the FatCheck object whose run() came before. Flushing and remounting after it makes
// the second check look at the device through a new filesystem object.
struct CheckVolume {
    MemoryDevicePtr device{new MemoryDevice(8400)};
    Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
    FatFilesystemPtr fs;

    CheckVolume() {
        FilesystemError error;
        EXPECT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
        remount();
    }
    // Drops this struct's reference before a new filesystem is built on the same node. Entries
    // obtained earlier still belong to the old object, so a test has to let go of them before it
    // calls this.
    void remount() {
        fs.reset();
        fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        EXPECT_TRUE(fs->mount(MountMode::Writable, MountForce::EvenIfDirty));
    }
    // A file of `clusters` clusters (its size says `size` bytes) at clusters 10, 11, ...
    FatDirectoryEntryPtr file(const char* name, uint32_t clusters, uint64_t size) {
        FilesystemError error;
        FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());
        FatDirectoryEntryPtr f = FatDirectoryEntryPtr::dynamicCast(root->createFile(error, wide(name)));
        EXPECT_TRUE(f);
        // Links the clusters directly in the table instead of through the allocator: three
        // clusters give 10 -> 11, 11 -> 12, 12 -> 0xFFFF. The caller must know that these clusters
        // are free.
        for (uint32_t k = 0; k < clusters; ++k) fs->setFat(10 + k, k + 1 < clusters ? 11 + k : 0xFFFF);
        f->setFirstCluster(10);
        // The size is taken as given and not compared with the chain, which is how a test plants a
        // mismatch: three clusters with a size of 5 * bpc, for example.
        f->setSize(size);
        f->flush();
        fs->flush();
        return f;
    }
    std::vector<std::string> check() {
        FatCheck c(*fs);
        return c.run();
    }
};

bool mentions(const std::vector<std::string>& problems, const std::string& piece) {
    for (const std::string& p : problems)
        if (p.find(piece) != std::string::npos) return true;
    return false;
}

class FatCheckTest : public ::testing::Test {
protected:
    void SetUp() override { Varno::Core::ConfigurationServer::instance().set("FATCache:Start", "0"); }
    void TearDown() override { Varno::Core::ConfigurationServer::instance().clear(); }
    // As a fixture member it is built before SetUp and destroyed after TearDown, so it is there
    // for both uses of the configuration singleton.
    Varno::Core::AtExitManager call_;
};

}  // namespace

TEST_F(FatCheckTest, FindsEachDamage) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture; whatever a damage
        // needs has to come from the volume passed in.
        void (*damage)(CheckVolume&);
        const char* expected;  // null: clean
    } cases[] = {
        {"a fresh volume with a file", [](CheckVolume&) {}, nullptr},
        {"a loop", [](CheckVolume& v) { v.fs->setFat(12, 11); }, "loops back to cluster 11"},
        {"a link out of the volume", [](CheckVolume& v) { v.fs->setFat(11, 60000); }, "outside the data area"},
        {"a free cluster in the chain", [](CheckVolume& v) { v.fs->setFat(11, 0); }, "free cluster 11"},
        {"a lost cluster", [](CheckVolume& v) { v.fs->setFat(500, 0xFFFF); }, "1 lost clusters"},
        {"a cross-link", [](CheckVolume& v) { v.fs->setFat(600, 11); }, "lost clusters"},
        {"table copies that differ",
         [](CheckVolume& v) {
             v.fs->flush();
             // Sector 1 starts the first table copy, so adding sectorsPerFat gives the second; a
             // FAT16 entry takes two bytes, so 2 * 300 is the entry of cluster 300. The flush
             // comes first so that no pending table write covers the changed byte later.
             v.device->data[(1 + v.fs->bpb().sectorsPerFat()) * 512 + 2 * 300] = 0x55;
         },
         "differs from the first"},
        // The fixed root has no cluster: a ".." naming the number of its first sector is wrong too.
        {"a .. that names the fixed root's first sector",
         [](CheckVolume& v) {
             FilesystemError error;
             FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(v.fs->getRootDirectory());
             FatDirectoryEntryPtr sub = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, wide("SUB")));
             ASSERT_TRUE(sub);
             v.fs->flush();
             // Slots are 32 bytes long and ".." is the second one, hence the + 32. The pointer
             // goes straight into the device's bytes, so the new directory must have been flushed
             // there first.
             uint8_t* dotDot = v.device->data.data() + v.fs->bpb().clusterToSector(sub->getFirstCluster()) * 512 + 32;
             v.fs->setSlotCluster(dotDot, static_cast<uint32_t>(v.fs->firstRootSector()));
         },
         "/SUB/..: points to cluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckVolume v;
        // Size and chain agree here, so that the case without damage is clean and a damaged case
        // starts from a sound file.
        v.file("DATA.BIN", 3, 3 * v.fs->getBytesPerCluster());
        c.damage(v);
        v.fs->flush();
        std::vector<std::string> problems = v.check();
        if (!c.expected) {
            // GoogleTest evaluates the streamed text only when the expectation fails, so front()
            // is not called on an empty list.
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            EXPECT_TRUE(mentions(problems, c.expected)) << (problems.empty() ? "" : problems.front());
        }
    }
}

TEST_F(FatCheckTest, RepairKeepsTheDataAndLeavesTheVolumeClean) {
    CheckVolume v;
    uint64_t bpc = v.fs->getBytesPerCluster();
    // The size claims five clusters, the chain holds three; a lost chain of two; a second table
    // copy that differs.
    v.file("DATA.BIN", 3, 5 * bpc);
    v.fs->setFat(700, 701);
    v.fs->setFat(701, 0xFFFF);
    v.fs->flush();
    v.device->data[(1 + v.fs->bpb().sectorsPerFat()) * 512 + 2 * 300] = 0x55;
    FatCheck check(*v.fs);
    // One problem for each damage: the size, the lost chain (one report for its two clusters) and
    // the differing table copy.
    ASSERT_EQ(check.run().size(), 3u);
    std::vector<std::string> done = check.repair();
    EXPECT_EQ(done.size(), 3u);
    v.fs->flush();
    v.remount();
    EXPECT_TRUE(v.check().empty()) << v.check().front();
    FilesystemError error;
    DirectoryEntryPtr data = v.fs->getRootDirectory()->find(error, wide("DATA.BIN"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->getSize(), 3 * bpc);
    DirectoryEntryPtr found = v.fs->getRootDirectory()->find(error, wide("FOUND000.CHK"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getSize(), 2 * bpc);
    // The lost chain is taken over where it lies: the new file starts at 700 and no cluster is
    // copied.
    EXPECT_EQ(FatDirectoryEntryPtr::dynamicCast(found)->getFirstCluster(), 700u);
}

// A chain longer than its file's size ends where the size does; the tail is freed, the bytes
// the size covers stay; a size of 0 lets go of the whole chain.
TEST_F(FatCheckTest, RepairCutsChainsLongerThanTheSize) {
    struct Case {
        const char* what;
        uint64_t sizeInClusters;  // the size is this many clusters less one byte (0: size 0)
        uint32_t keptClusters;
    } cases[] = {{"two of five clusters", 2, 2}, {"one of five", 1, 1}, {"size 0", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckVolume v;
        uint64_t bpc = v.fs->getBytesPerCluster();
        // One byte short of a cluster boundary, so the clusters needed have to be rounded up: 2 *
        // bpc - 1 bytes still need two clusters, where plain division would keep one.
        uint64_t size = c.sizeInClusters ? c.sizeInClusters * bpc - 1 : 0;
        FatDirectoryEntryPtr f = v.file("DATA.BIN", 5, 5 * bpc);
        std::vector<uint8_t> bytes(static_cast<size_t>(5 * bpc));
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7 + 1);
        v.fs->writeClusters(10, 5, bytes.data(), true);
        f->setSize(size);
        f->flush();
        f.reset();
        v.fs->flush();
        v.remount();
        FatCheck check(*v.fs);
        ASSERT_TRUE(mentions(check.run(), "DATA.BIN: size"));
        std::vector<std::string> done = check.repair();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_NE(done[0].find(std::to_string(5 - c.keptClusters) + " freed"), std::string::npos) << done[0];
        v.fs->flush();
        v.remount();
        EXPECT_TRUE(v.check().empty()) << v.check().front();
        for (uint32_t k = 0; k < 5; ++k) {
            // With two clusters kept, 10 holds 11, 11 ends the chain, and 12 to 14 read 0 as
            // freed; with none kept, the five entries are 0.
            uint32_t expected = k < c.keptClusters ? (k + 1 < c.keptClusters ? 11 + k : 0xFFFF) : 0;
            // FAT16 takes 0xFFF8 to 0xFFFF as end of chain, so these are folded into 0xFFFF before
            // comparing.
            EXPECT_EQ(v.fs->getFat(10 + k) >= 0xFFF8 ? 0xFFFFu : v.fs->getFat(10 + k), expected) << "cluster " << 10 + k;
        }
        FilesystemError error;
        FatDirectoryEntryPtr data =
            FatDirectoryEntryPtr::dynamicCast(v.fs->getRootDirectory()->find(error, wide("DATA.BIN")));
        ASSERT_TRUE(data);
        EXPECT_EQ(data->getSize(), size);
        EXPECT_EQ(data->getFirstCluster(), c.keptClusters ? 10u : 0u);
        std::vector<uint8_t> read(static_cast<size_t>(size));
        if (size) {
            EXPECT_EQ(data->readAt(0, read.data(), size), size);
            EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin()));
        }
    }
}
