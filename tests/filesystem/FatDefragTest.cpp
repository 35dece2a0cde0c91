// The defragmenter primitives on volumes our formatter made: bitmap and cluster-map buffers at
// their size limits, single-cluster moves of files and directories, and truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatDefrag.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatTestDevice.h"
#include "filesystem/FilesystemManager.h"

using namespace Varno::Filesystem;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;

namespace {

// Drives the FAT defragmenter on freshly formatted in-memory volumes and compares its answers with
// the table entries, the raw device bytes and the files' contents. The fixture's mountNew() builds
// device, filesystem and defragmenter, placeFile() puts data into chosen clusters, and the tests
// then query maps, move clusters or truncate. Two numberings meet here: the table counts data
// clusters from 2, while the defragmenter's bitmaps, extents and move targets count from 0, so its
// cluster 8 is table cluster 10. Tests that read a result back through a new mount drop the
// defragmenter before they replace the filesystem.
struct Extent {
    uint64_t nextVcn;
    uint64_t cluster;
    bool operator==(const Extent& o) const { return nextVcn == o.nextVcn && cluster == o.cluster; }
};

// Decodes as many extents as the header's count says. nextVcn is the first file cluster behind the
// extent, so a length is the difference to the previous nextVcn: {3, 8}, {4, 18} means three
// clusters from 8 and one from 18.
std::vector<Extent> extentsOf(const std::vector<uint8_t>& buffer) {
    std::vector<Extent> out;
    uint32_t n = le32(buffer.data() + RetrievalPointers::ExtentCount);
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* x = buffer.data() + RetrievalPointers::Extents + k * RetrievalPointers::ExtentSize;
        out.push_back({le64(x + RetrievalPointers::NextVcn), le64(x + RetrievalPointers::Cluster)});
    }
    return out;
}

class FatDefragTest : public ::testing::Test {
protected:
    // Builds the fixture in order of dependence: the node needs the device, the filesystem the
    // node, the defragmenter and the root entry the mounted filesystem. It must run before any
    // other helper; a second call replaces these objects with a new volume but leaves the text in
    // the report.
    void mountNew(FatType type, uint64_t blocks) {
        device = MemoryDevicePtr(new MemoryDevice(blocks));
        node = FatTest::nodeOn(device);
        FilesystemError error;
        if (type == FatType::Fat12) {
            ASSERT_TRUE(Fat12Filesystem::create(node, WString(), {}, error));
            fs = FatFilesystemPtr(new Fat12Filesystem(node, FilesystemRecognitionPtr()));
        } else if (type == FatType::Fat16) {
            ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
            fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        } else {
            ASSERT_TRUE(Fat32Filesystem::create(node, WString(), {}, error));
            fs = FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
        }
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        if (type == FatType::Fat12) defrag.reset(new Fat12Defrag(fs));
        if (type == FatType::Fat16) defrag.reset(new Fat16Defrag(fs));
        if (type == FatType::Fat32) defrag.reset(new Fat32Defrag(fs));
        defrag->setOutput(report);
        root = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());
        bpc = fs->getBytesPerCluster();
    }

    // Cluster k of a placed file holds bytes of value seed + k.
    std::vector<uint8_t> pattern(size_t clusters, int seed) {
        std::vector<uint8_t> data(clusters * bpc);
        // The k % 7 term makes the bytes differ within a cluster, so data shifted inside a cluster
        // shows up as well as swapped clusters: with seed 1, byte 0 is 1 and byte 8 is 2.
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(seed + k / bpc + k % 7);
        return data;
    }

    // A file whose data sits exactly in the given FAT clusters.
    FatDirectoryEntryPtr placeFile(FatDirectoryEntryPtr dir, const char* name, const std::vector<uint32_t>& clusters,
                                   int seed) {
        FilesystemError error;
        FatDirectoryEntryPtr file = FatDirectoryEntryPtr::dynamicCast(dir->createFile(error, utf(name)));
        EXPECT_TRUE(file) << error.code();
        std::vector<uint8_t> data = pattern(clusters.size(), seed);
        for (size_t k = 0; k < clusters.size(); ++k) {
            // Writes the links past the allocator: {10, 11, 12, 20} gives 10 -> 11, 11 -> 12, 12
            // -> 20 and an end mark in 20. Nothing checks that the clusters are free, so the
            // caller must choose unused ones.
            fs->setFat(clusters[k], k + 1 < clusters.size() ? clusters[k + 1] : fs->endOfChain());
            fs->writeClusters(clusters[k], 1, data.data() + k * bpc, false);
        }
        file->setFirstCluster(clusters.empty() ? 0 : clusters[0]);
        // The entry keeps a list of the chain's clusters found so far. It is set back to the first
        // cluster so that later lookups follow the links just written.
        file->chain() = {clusters.empty() ? 0u : clusters[0]};
        file->setSize(data.size());
        file->flush();
        return file;
    }

    // Widens the name character by character, which is right for ASCII names only.
    static WString utf(const char* s) {
        WString w;
        while (*s) w += static_cast<WCHAR>(*s++);
        return w;
    }

    // Takes the first stream by index instead of by id, and is used for directories as well as
    // files, since directories are moved through a stream too.
    StreamPtr streamOf(const FatDirectoryEntryPtr& entry) {
        FilesystemError error;
        return entry->getStreamByIndex(error, 0, false);
    }

    std::vector<uint8_t> readAll(const FatDirectoryEntryPtr& entry) {
        FilesystemError error;
        StreamPtr s = entry->getStream(error, StreamId(1), false);
        std::vector<uint8_t> data(static_cast<size_t>(entry->getSize()));
        EXPECT_EQ(s->readAt(error, 0, data.data(), data.size()), data.size());
        return data;
    }

    std::vector<Extent> pointers(const FatDirectoryEntryPtr& entry, uint64_t startVcn = 0) {
        // 16 bytes of header and 16 for each extent, which gives room for 64 extents. A file with
        // more would fail the expectation below, because the map would be incomplete.
        std::vector<uint8_t> buffer(16 + 16 * 64);
        FilesystemError error;
        EXPECT_TRUE(defrag->getRetrievalPointers(error, streamOf(entry), startVcn, buffer.data(), buffer.size()))
            << error.code();
        return extentsOf(buffer);
    }

    // Declared first and so destroyed last, after the filesystem, the defragmenter and the device.
    Varno::Core::AtExitManager call;
    MemoryDevicePtr device;
    Varno::Disk::PartitionNodePtr node;
    FatFilesystemPtr fs;
    std::unique_ptr<FatDefrag> defrag;
    FatDirectoryEntryPtr root;
    std::ostringstream report;
    uint64_t bpc = 0;
};

TEST_F(FatDefragTest, VolumeBitmapBufferBoundaries) {
    mountNew(FatType::Fat16, 16384);
    const uint64_t clusters = fs->getClusterCount();
    fs->setFat(2, fs->endOfChain());
    fs->setFat(5, fs->endOfChain());
    // Table numbers start at 2, so the last cluster is clusters + 1, not clusters - 1. It is
    // marked to test the bitmap's final bit.
    fs->setFat(static_cast<uint32_t>(clusters + 1), fs->endOfChain());

    std::vector<uint8_t> buffer(16, 0xEE);
    FilesystemError error;
    // 16 bytes hold just the header. Without room for a single bitmap byte the call is refused as
    // an invalid argument.
    EXPECT_FALSE(defrag->getVolumeBitmap(error, 0, buffer.data(), 16));
    EXPECT_EQ(error.code(), FilesystemError::InvalidArgument);

    buffer.assign(17, 0xEE);
    // One bitmap byte covers eight clusters. The call returns false because the volume goes on,
    // but the error code stays 0 and the buffer is filled: a caller must look at the code to tell
    // a partial answer from a refusal.
    EXPECT_FALSE(defrag->getVolumeBitmap(error, 0, buffer.data(), 17));
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(le64(buffer.data() + VolumeBitmap::StartingCluster), 0u);
    EXPECT_EQ(le64(buffer.data() + VolumeBitmap::BitmapSize), 8u);
    // The lowest bit stands for table cluster 2, so clusters 2 and 5 set bits 0 and 3: 1 + 8 =
    // 0x09.
    EXPECT_EQ(buffer[16], 0x09);  // clusters 2 and 5

    // The whole volume, up to and including its last cluster.
    buffer.assign(16 + (clusters + 7) / 8, 0xEE);
    EXPECT_TRUE(defrag->getVolumeBitmap(error, 0, buffer.data(), buffer.size()));
    EXPECT_EQ(le64(buffer.data() + VolumeBitmap::BitmapSize), clusters);
    uint64_t last = clusters - 1;
    EXPECT_TRUE((buffer[16 + last / 8] >> (last % 8)) & 1);

    // A window that starts inside the volume runs to its end; one that starts past it is refused.
    buffer.assign(4112, 0);
    // The window starts exactly at the cluster asked for and is not rounded down to a multiple of
    // eight. Three clusters remain, and the last one, in use, is bit 2, which gives 0x04.
    EXPECT_TRUE(defrag->getVolumeBitmap(error, clusters - 3, buffer.data(), buffer.size()));
    EXPECT_EQ(le64(buffer.data() + VolumeBitmap::StartingCluster), clusters - 3);
    EXPECT_EQ(le64(buffer.data() + VolumeBitmap::BitmapSize), 3u);
    EXPECT_EQ(buffer[16], 0x04);
    // Clusters count from 0 here, so the cluster count itself is the first number outside the
    // volume.
    EXPECT_FALSE(defrag->getVolumeBitmap(error, clusters, buffer.data(), buffer.size()));
    EXPECT_EQ(error.code(), FilesystemError::InvalidArgument);
}

TEST_F(FatDefragTest, RetrievalPointersOfTwoExtents) {
    mountNew(FatType::Fat16, 16384);
    FatDirectoryEntryPtr file = placeFile(root, "FOUR.BIN", {10, 11, 12, 20}, 1);
    // Table clusters 10 to 12 are file clusters 0 to 2 and start at 8 in the defragmenter's count;
    // cluster 20 is file cluster 3 at 18. Hence {3, 8} and {4, 18}.
    EXPECT_EQ(pointers(file), (std::vector<Extent>{{3, 8}, {4, 18}}));
    EXPECT_EQ(pointers(file, 3), (std::vector<Extent>{{4, 18}}));

    FilesystemError error;
    std::vector<uint8_t> buffer(64, 0);
    // Room for one extent: the first comes back with "Insufficient resource".
    EXPECT_FALSE(defrag->getRetrievalPointers(error, streamOf(file), 0, buffer.data(), 32));
    EXPECT_EQ(error.code(), FilesystemError::InsufficientResource);
    EXPECT_EQ(extentsOf(buffer), (std::vector<Extent>{{3, 8}}));
    EXPECT_EQ(le64(buffer.data() + RetrievalPointers::StartingVcn), 0u);

    // 31 bytes are one short of a first extent and 16 hold the header alone; file cluster 4 is the
    // first one behind a file of four clusters, and 100 lies far behind it.
    struct Case {
        uint64_t startVcn;
        uint64_t size;
    } refused[] = {{0, 31}, {0, 16}, {4, 64}, {100, 64}};
    for (const Case& c : refused) {
        EXPECT_FALSE(defrag->getRetrievalPointers(error, streamOf(file), c.startVcn, buffer.data(), c.size));
        EXPECT_EQ(error.code(), FilesystemError::InvalidArgument) << c.startVcn << " " << c.size;
    }

    FatDirectoryEntryPtr empty = FatDirectoryEntryPtr::dynamicCast(root->createFile(error, utf("EMPTY.TXT")));
    buffer.assign(64, 0xEE);
    // An empty file has no clusters, yet asking from file cluster 0 succeeds with no extents. Any
    // later start lies past the end and is refused.
    EXPECT_TRUE(defrag->getRetrievalPointers(error, streamOf(empty), 0, buffer.data(), buffer.size()));
    EXPECT_EQ(le32(buffer.data() + RetrievalPointers::ExtentCount), 0u);
    EXPECT_FALSE(defrag->getRetrievalPointers(error, streamOf(empty), 1, buffer.data(), buffer.size()));
    EXPECT_EQ(error.code(), FilesystemError::InvalidArgument);
}

TEST_F(FatDefragTest, MovesOneClusterOfAFile) {
    mountNew(FatType::Fat16, 16384);
    FatDirectoryEntryPtr file = placeFile(root, "FOUR.BIN", {10, 11, 12, 20}, 1);
    const std::vector<uint8_t> original = readAll(file);
    // One stream is kept open across both moves, so the second has to find the file as the first
    // one left it.
    StreamPtr stream = streamOf(file);
    FilesystemError error;

    // File cluster 3 sits in table cluster 20. Target 11 is table cluster 13, right behind 12, so
    // the file becomes one piece: 20 is freed, 12 links to 13 and the map shrinks to {4, 8}.
    EXPECT_TRUE(defrag->moveFileData(error, stream, 3, 11, 1)) << error.code();
    EXPECT_EQ(fs->getFat(20), 0u);
    EXPECT_EQ(fs->getFat(12), 13u);
    EXPECT_EQ(pointers(file), (std::vector<Extent>{{4, 8}}));
    EXPECT_EQ(readAll(file), original);

    // The head moves too: the directory slot takes the new first cluster.
    EXPECT_TRUE(defrag->moveFileData(error, stream, 0, 40, 1)) << error.code();
    // File cluster 0 is now table cluster 42, which is 40 here; file clusters 1 to 3 stay in 11 to
    // 13, so the second extent starts at 9.
    EXPECT_EQ(pointers(file), (std::vector<Extent>{{1, 40}, {4, 9}}));
    EXPECT_EQ(fs->getFat(10), 0u);
    EXPECT_EQ(fs->getFat(42), 11u);
    EXPECT_EQ(readAll(file), original);

    struct Case {
        uint64_t vcn, target, count;
        int code;
    } refused[] = {
        {1, 50, 2, FilesystemError::InvalidArgument},                  // one cluster at a time
        {1, 9, 1, FilesystemError::InvalidArgument},                   // target in use (cluster 11)
        {1, fs->getClusterCount(), 1, FilesystemError::InvalidArgument},  // past the volume
        {4, 50, 1, FilesystemError::InvalidArgument},                  // past the file
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(defrag->moveFileData(error, stream, c.vcn, c.target, c.count));
        EXPECT_EQ(error.code(), c.code) << c.vcn << " " << c.target << " " << c.count;
    }
    // On FAT16 the root directory lies in a fixed area outside the data clusters, so there is no
    // cluster to move. The code is NotImplemented, unlike the invalid arguments above.
    EXPECT_FALSE(defrag->moveFileData(error, streamOf(root), 0, 50, 1));
    EXPECT_EQ(error.code(), FilesystemError::NotImplemented);

    // A fresh mount reads the moved file from the disk. The stream goes first: it flushes
    // through the filesystem it was opened on.
    stream.reset();
    // The defragmenter was built on the old filesystem, so it goes before a new one takes over the
    // same node.
    defrag.reset();
    fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
    ASSERT_TRUE(fs->mount(MountMode::ReadOnly, MountForce::None));
    FatDirectoryEntryPtr again = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory()->find(error, utf("FOUR.BIN")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getFirstCluster(), 42u);
    EXPECT_EQ(readAll(again), original);
}

TEST_F(FatDefragTest, RunsMoveClusterByClusterUntilARefusal) {
    mountNew(FatType::Fat16, 16384);
    FatDirectoryEntryPtr file = placeFile(root, "FOUR.BIN", {10, 11, 12, 20}, 1);
    FatDirectoryEntryPtr wall = placeFile(root, "WALL.BIN", {52}, 2);
    const std::vector<uint8_t> original = readAll(file);
    FilesystemError error;
    uint64_t start = 0;
    // The run found is given in the defragmenter's count: 0 is table cluster 2. The file starts at
    // 10, so 2 to 9 are free and the first four of them do.
    ASSERT_TRUE(findFreeRun(*defrag, 4, start));
    EXPECT_EQ(start, 0u);  // clusters 2-5, below the file
    // Clusters 50 and 51 are free, 52 is not: two moves, then the refusal.
    EXPECT_EQ(moveFileRun(*defrag, error, streamOf(file), 0, 48, 4), 2u);
    EXPECT_EQ(error.code(), FilesystemError::InvalidArgument);
    // The refusal leaves a whole file in three pieces: two clusters at their new place (48), one
    // still in table cluster 12 (10) and one in 20 (18). moveFileRun does not take back the moves
    // it made, so its result tells how far it got.
    EXPECT_EQ(pointers(file), (std::vector<Extent>{{2, 48}, {3, 10}, {4, 18}}));
    EXPECT_EQ(moveFileRun(*defrag, error, streamOf(file), 0, start, 4), 4u);
    // A new run from file cluster 0 gathers the pieces left by the first attempt into one extent.
    EXPECT_EQ(pointers(file), (std::vector<Extent>{{4, start}}));
    EXPECT_EQ(readAll(file), original);
}

TEST_F(FatDefragTest, DamagedChainsAreReadButNotMoved) {
    mountNew(FatType::Fat16, 16384);
    FilesystemError error;
    // 30 -> 31 -> 30 -> ...: the map ends at the buffer's room, and no move follows the loop
    // into a cluster it has already freed.
    FatDirectoryEntryPtr looped = placeFile(root, "LOOP.BIN", {30, 31}, 1);
    fs->setFat(31, 30);
    // The size is raised to four clusters so that file clusters 2 and 3 exist by size, although
    // the loop has just two real ones; otherwise a move of file cluster 2 could be refused merely
    // for lying past the end.
    looped->setSize(4 * bpc);
    std::vector<uint8_t> buffer(16 + 16 * 8);
    // The loop would yield two-cluster extents at 28 without end. The eight places in the buffer
    // stop it, and the call reports InsufficientResource as for any map that does not fit.
    EXPECT_FALSE(defrag->getRetrievalPointers(error, streamOf(looped), 0, buffer.data(), buffer.size()));
    EXPECT_EQ(error.code(), FilesystemError::InsufficientResource);
    EXPECT_EQ(extentsOf(buffer).front(), (Extent{2, 28}));
    StreamPtr stream = streamOf(looped);
    EXPECT_TRUE(defrag->moveFileData(error, stream, 0, 100, 1));
    EXPECT_TRUE(defrag->moveFileData(error, stream, 1, 101, 1));
    // The first move took 30 to 102 and freed 30, the second took 31 to 103, whose link still says
    // 30. File cluster 2 therefore leads to a free cluster, and moving it would copy data that no
    // longer belongs to the file.
    EXPECT_FALSE(defrag->moveFileData(error, stream, 2, 102, 1));
    EXPECT_EQ(error.code(), FilesystemError::InvalidArgument);
    // Target 102 is table cluster 104. It has to be free still, so the refused move must not have
    // claimed it.
    EXPECT_EQ(fs->getFat(104), 0u);

    // A chain that runs into a free cluster ends with it, and that cluster does not move.
    FatDirectoryEntryPtr cut = placeFile(root, "CUT.BIN", {40, 41, 42}, 2);
    fs->setFat(41, 0);
    // Cluster 41 counts as part of the file because 40 links to it, but its entry is 0 and the map
    // stops there: two clusters from 38, with 42 cut off.
    EXPECT_EQ(pointers(cut), (std::vector<Extent>{{2, 38}}));
    EXPECT_FALSE(defrag->moveFileData(error, streamOf(cut), 1, 110, 1));
    EXPECT_EQ(fs->getFat(112), 0u);
}

TEST_F(FatDefragTest, MovingADirectoryHeadUpdatesDotAndDotDot) {
    mountNew(FatType::Fat32, 140000);
    FilesystemError error;
    FatDirectoryEntryPtr dir = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, utf("TOP")));
    ASSERT_TRUE(dir);
    FatDirectoryEntryPtr child1 = FatDirectoryEntryPtr::dynamicCast(dir->createDirectory(error, utf("ONE")));
    FatDirectoryEntryPtr child2 = FatDirectoryEntryPtr::dynamicCast(dir->createDirectory(error, utf("Second child")));
    placeFile(dir, "DATA.BIN", {200, 202}, 3);
    placeFile(child1, "DEEP.BIN", {300}, 5);
    ASSERT_TRUE(child1 && child2);
    const uint32_t old = dir->getFirstCluster();
    const uint32_t target = 1000;

    // Moving a directory's first cluster touches more than its own chain: its "." entry, the ".."
    // of each subdirectory and the slot in its parent all hold that number. target - 2 turns the
    // table number into the defragmenter's count.
    ASSERT_TRUE(defrag->moveFileData(error, streamOf(dir), 0, target - 2, 1)) << error.code();
    fs->flush();
    // Reads slots from the device's bytes instead of through the filesystem, so the checks see
    // what was written and not a cached copy. That is why the flush comes first.
    auto slotAt = [&](uint32_t cluster, unsigned index) {
        return device->data.data() + fs->bpb().clusterToSector(cluster) * 512 + index * 32;
    };
    // A short name fills 11 bytes, eight for the name and three for the extension, padded with
    // blanks.
    EXPECT_EQ(std::memcmp(slotAt(target, 0), ".          ", 11), 0);
    EXPECT_EQ(fs->slotCluster(slotAt(target, 0)), target);
    for (const FatDirectoryEntryPtr& c : {child1, child2}) {
        EXPECT_EQ(std::memcmp(slotAt(c->getFirstCluster(), 1), "..         ", 11), 0);
        EXPECT_EQ(fs->slotCluster(slotAt(c->getFirstCluster(), 1)), target);
    }
    EXPECT_EQ(fs->getFat(old), 0u);
    EXPECT_EQ(dir->getFirstCluster(), target);

    // The objects handed out before the move still find their way.
    EXPECT_TRUE(dir->find(error, utf("Second child")));
    EXPECT_TRUE(child1->find(error, utf("DEEP.BIN")));

    defrag.reset();
    fs = FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
    ASSERT_TRUE(fs->mount(MountMode::ReadOnly, MountForce::None));
    FatDirectoryEntryPtr top = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory()->find(error, utf("TOP")));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->getFirstCluster(), target);
    FatDirectoryEntryPtr one = FatDirectoryEntryPtr::dynamicCast(top->find(error, utf("ONE")));
    ASSERT_TRUE(one);
    FatDirectoryEntryPtr deep = FatDirectoryEntryPtr::dynamicCast(one->find(error, utf("DEEP.BIN")));
    ASSERT_TRUE(deep);
    // DEEP.BIN is two levels below the moved directory and was never moved itself; reading it on a
    // fresh mount shows that the path through the new head holds on the disk.
    EXPECT_EQ(readAll(deep), pattern(1, 5));
}

TEST_F(FatDefragTest, CheckOnlyTruncationWritesNothing) {
    mountNew(FatType::Fat16, 16384);
    // The volume's last cluster in table numbers. END.BIN is put there so that it lies in the area
    // to be cut off, LOW.BIN far below so that it can stay.
    const uint32_t last = static_cast<uint32_t>(fs->getClusterCount() + 1);
    placeFile(root, "END.BIN", {last - 2, last}, 7);
    placeFile(root, "LOW.BIN", {3}, 9);
    fs->flush();
    const std::vector<uint8_t> before = device->data;
    // The counters are cleared after the flush, so that a write seen later can only come from the
    // truncate call.
    device->resetCounts();

    uint64_t sectors = 0;
    // The first argument is the number of bytes to cut from the end, here 100 clusters, not the
    // new size. Even though nothing is written, the new size comes back in sectors.
    EXPECT_TRUE(defrag->truncate(100 * bpc, sectors, true));
    EXPECT_EQ(device->writes, 0u);
    EXPECT_TRUE(device->data == before);
    EXPECT_EQ(sectors, fs->getDataStart() + fs->sectorsPerCluster() * (fs->getClusterCount() - 100));
    // END.BIN is reported as moved although it stays where it is: a check-only run tells what a
    // real one would do. The two unmoved entries are LOW.BIN and the root directory.
    EXPECT_EQ(report.str(),
              "Moving files away from area to be truncated\n"
              "\\END.BIN: moved\n"
              "Files moved: 1, unmoved: 2, unmovable: 0\n");
    // Check-only applies to the one call. If the flag stayed set, a later real move would do
    // nothing.
    EXPECT_FALSE(defrag->isCheckOnly());
}

TEST_F(FatDefragTest, TruncationMovesFilesAndWritesTheNewSize) {
    mountNew(FatType::Fat16, 16384);
    const uint64_t clusters = fs->getClusterCount();
    const uint32_t last = static_cast<uint32_t>(clusters + 1);
    FilesystemError error;
    FatDirectoryEntryPtr dir = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, utf("SUB")));
    // An extent that starts below the boundary and runs past it, and a file wholly beyond.
    FatDirectoryEntryPtr straddle = placeFile(dir, "STRADDLE.BIN", {last - 60, last - 59, last - 58}, 2);
    // The links run backwards and forwards, so the file's order differs from the order on the
    // disk; a move that went by disk position would mix up the content.
    FatDirectoryEntryPtr end = placeFile(dir, "END.BIN", {last - 1, last - 20, last}, 4);
    const std::vector<uint8_t> a = readAll(straddle), b = readAll(end);
    // A bad-cluster mark belongs to no file and cannot be moved. In the cut-off area it must not
    // count as a cluster in use, or the truncation would be refused.
    fs->setFat(last - 5, 0xFFF7);  // a bad cluster in the cut-off area

    uint64_t sectors = 0;
    ASSERT_TRUE(defrag->truncate(59 * bpc, sectors, false)) << report.str();
    const uint64_t remain = clusters - 59;
    EXPECT_EQ(sectors, fs->getDataStart() + fs->sectorsPerCluster() * remain);
    EXPECT_NE(report.str().find("\\SUB\\STRADDLE.BIN: moved\n\\SUB\\END.BIN: moved\n"), std::string::npos)
        << report.str();
    EXPECT_NE(report.str().find("Files moved: 2, unmoved: 2, unmovable: 0\n"), std::string::npos) << report.str();
    // From the first cluster behind the new end to the old last one, the table must be empty, the
    // bad mark included.
    for (uint32_t c = static_cast<uint32_t>(remain + 2); c <= last; ++c) EXPECT_EQ(fs->getFat(c), 0u) << c;
    EXPECT_EQ(defrag->getClusterCount(), remain);
    defrag.reset();

    // The boot sector on the disk carries the new size, and the files read back.
    const uint8_t* boot = device->data.data();
    // The boot sector has a 16-bit and a 32-bit sector count, and the one not in use is 0, so the
    // sum is the size whichever field holds it.
    EXPECT_EQ(le16(boot + Bpb::SectorCount16) + le32(boot + Bpb::SectorCount32), sectors);
    fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
    ASSERT_TRUE(fs->mount(MountMode::ReadOnly, MountForce::None));
    EXPECT_EQ(fs->getClusterCount(), remain);
    FatDirectoryEntryPtr sub = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory()->find(error, utf("SUB")));
    ASSERT_TRUE(sub);
    EXPECT_EQ(readAll(FatDirectoryEntryPtr::dynamicCast(sub->find(error, utf("STRADDLE.BIN")))), a);
    EXPECT_EQ(readAll(FatDirectoryEntryPtr::dynamicCast(sub->find(error, utf("END.BIN")))), b);
}

TEST_F(FatDefragTest, TruncationRefusals) {
    mountNew(FatType::Fat16, 16384);
    const uint64_t clusters = fs->getClusterCount();
    const uint32_t last = static_cast<uint32_t>(clusters + 1);
    uint64_t sectors = 0;

    // Below the FAT16 range the table would read as FAT12.
    EXPECT_FALSE(defrag->truncate((clusters - 4084) * bpc, sectors, false));
    EXPECT_NE(report.str().find("4084 clusters are too few for FAT16"), std::string::npos) << report.str();
    // Cutting off every cluster is refused in a check-only run as well.
    EXPECT_FALSE(defrag->truncate(clusters * bpc, sectors, true));

    // A chain no file owns stays in the way.
    report.str("");
    // Marks the last cluster as used without a file that owns it. There is no directory entry that
    // could be pointed to a new place, so the truncation has to stop instead of dropping data.
    fs->setFat(last, fs->endOfChain());
    EXPECT_FALSE(defrag->truncate(10 * bpc, sectors, false));
    EXPECT_NE(report.str().find("Cluster " + std::to_string(last) + " appears to be in use\n"), std::string::npos)
        << report.str();
    // Freed again, since the next part puts a file into this same cluster.
    fs->setFat(last, 0);

    // No free cluster below the boundary: the file cannot move.
    report.str("");
    placeFile(root, "END.BIN", {last}, 1);
    // Fills the rest of the table after END.BIN has been created, so that no free cluster is left
    // as a target.
    for (uint32_t c = 2; c < last; ++c) fs->setFat(c, fs->endOfChain());
    fs->flush();
    const std::vector<uint8_t> before = device->data;
    EXPECT_FALSE(defrag->truncate(10 * bpc, sectors, false));
    EXPECT_EQ(report.str(),
              "Moving files away from area to be truncated\n"
              "Insufficient disk space\n"
              "\\END.BIN: cannot be moved\n"
              "Files moved: 0, unmoved: 1, unmovable: 1\n"
              "Unable to truncate because unmovable files are in the truncation area\n");
    // Flushes first, so that a change the failed truncation had left in memory would reach the
    // device and show in the comparison.
    fs->flush();
    EXPECT_TRUE(device->data == before);
}

TEST_F(FatDefragTest, Fat32TruncationKeepsFsInfoTrue) {
    mountNew(FatType::Fat32, 140000);
    const uint64_t clusters = fs->getClusterCount();
    placeFile(root, "END.BIN", {static_cast<uint32_t>(clusters + 1)}, 1);
    fs->flush();
    Fat32Filesystem& fat32 = dynamic_cast<Fat32Filesystem&>(*fs);
    ASSERT_TRUE(fat32.isFsInfoValid());
    // Points into the device's own bytes, so reads after the truncation see the new values without
    // fetching the sector again.
    const uint8_t* info = device->data.data() + fs->bpb().fsInfoSector() * 512;
    // placeFile wrote the table directly: bring the free count in line first.
    fat32.updateFreeInfo(fat32.getFirstFatToTest(), 1);
    fs->flush();
    const uint32_t freeBefore = le32(info + FsInfo::FreeCount);
    uint64_t sectors = 0;
    ASSERT_TRUE(defrag->truncate(100 * bpc, sectors, false)) << report.str();
    defrag.reset();
    uint64_t free = 0;
    // Counts the free clusters independently, up to the new last cluster, to compare with the
    // stored number.
    for (uint32_t c = 2; c <= clusters + 1 - 100; ++c)
        if (fs->getFat(c) == 0) ++free;
    EXPECT_EQ(le32(info + FsInfo::FreeCount), free);
    // The cut area held 99 free clusters and the one of END.BIN. The file takes one free cluster
    // below the boundary when it moves, so 99 + 1 = 100 free clusters are gone.
    EXPECT_EQ(le32(info + FsInfo::FreeCount), freeBefore - 100);
    // The search hint has to lie inside the smaller volume, or the next search for a free cluster
    // would start past its end.
    EXPECT_LE(le32(info + FsInfo::NextFree), clusters + 1 - 100);
    const uint8_t* backup = device->data.data() + fs->bpb().backupBootSector() * 512;
    // FAT32 keeps a second boot sector. A repair from a copy with the old size would bring back
    // the longer volume, so both must carry the new count.
    EXPECT_EQ(le32(backup + Bpb::SectorCount32), sectors);
}

TEST_F(FatDefragTest, TruncationReadsMapsAndBitmapsWindowByWindow) {
    mountNew(FatType::Fat32, 140000);
    const uint64_t clusters = fs->getClusterCount();
    ASSERT_GT(clusters, 70000u);
    // The free space starts in the second bitmap window, and the file needs two cluster maps.
    std::vector<uint32_t> filler, scattered;
    // Fills table clusters 3 to 40001, so the first large free space starts at 40002, or 40000 in
    // the defragmenter's count. A bitmap of 4096 bytes covers 32768 clusters and ends before it.
    for (uint32_t c = 3; c < 40002; ++c) filler.push_back(c);
    // Every other cluster, so the 600 clusters form 600 extents. They start 1200 below the last
    // cluster and the cut takes 1300, so the whole file lies in the area to be removed.
    for (uint32_t k = 0; k < 600; ++k) scattered.push_back(static_cast<uint32_t>(clusters + 1 - 1200 + 2 * k));
    placeFile(root, "FILLER.BIN", filler, 3);
    FatDirectoryEntryPtr end = placeFile(root, "END.BIN", scattered, 5);
    const std::vector<uint8_t> original = readAll(end);

    uint64_t sectors = 0;
    ASSERT_TRUE(defrag->truncate(1300 * bpc, sectors, false)) << report.str();
    EXPECT_NE(report.str().find("\\END.BIN: moved\nFiles moved: 1, unmoved: 2, unmovable: 0\n"), std::string::npos)
        << report.str();
    // The 600 pieces are joined into one extent at the first free place. A mistake where one map
    // ends and the next begins would split the extent or change the content read below.
    EXPECT_EQ(pointers(end), (std::vector<Extent>{{600, 40000}}));
    EXPECT_EQ(readAll(end), original);
}

TEST_F(FatDefragTest, FacetMountsTheVolumeForItsDefragmenter) {
    mountNew(FatType::Fat12, 2880);
    // The fixture gives up its own defragmenter and filesystem, because the facet mounts the
    // volume itself.
    defrag.reset();
    fs = FatFilesystemPtr();
    FilesystemType* type = FilesystemManager::instance().getFilesystemType(node);
    ASSERT_TRUE(type);
    FilesystemDefragFacet* facet = type->getFacet<FilesystemDefragFacet>();
    ASSERT_TRUE(facet);
    FilesystemError error;
    FilesystemDefragPtr made = facet->createDefragger(error, node);
    ASSERT_TRUE(made) << error.code();
    // The facet was asked through the general interface, so the cast shows that it chose the class
    // for the type it found on the volume.
    EXPECT_TRUE(dynamic_cast<Fat12Defrag*>(made.get()));
    std::vector<uint8_t> buffer(4112);
    EXPECT_TRUE(made->getVolumeBitmap(error, 0, buffer.data(), buffer.size()));

    // A volume marked for checking is not mounted behind the user's back.
    FatFilesystemPtr fat16;
    MemoryDevicePtr other(new MemoryDevice(16384));
    Varno::Disk::PartitionNodePtr otherNode = FatTest::nodeOn(other);
    ASSERT_TRUE(Fat16Filesystem::create(otherNode, WString(), {}, error));
    fat16 = FatFilesystemPtr(new Fat16Filesystem(otherNode, FilesystemRecognitionPtr()));
    ASSERT_TRUE(fat16->mount(MountMode::Writable, MountForce::None));
    // The mark is set through a mounted filesystem, which is then released before the facet is
    // asked to open the same volume.
    fat16->setChkdskBit(error);
    fat16 = FatFilesystemPtr();
    FilesystemType* type16 = FilesystemManager::instance().getFilesystemType(otherNode);
    ASSERT_TRUE(type16);
    // The refusal comes as a null pointer with PermissionDenied, so callers must test the result
    // before using it.
    EXPECT_FALSE(type16->getFacet<FilesystemDefragFacet>()->createDefragger(error, otherNode));
    EXPECT_EQ(error.code(), FilesystemError::PermissionDenied);
}

}  // namespace

// A killed process stops between two writes; a power cut keeps what was synced and any part of
// what came after. Either way the volume, with either FAT copy, must hold every file whole, its
// chain on allocated clusters. And a batch costs a few device syncs, not one per cluster.
TEST_F(FatDefragTest, EveryInterruptionOfAMoveKeepsEveryFileWhole) {
    for (FatType type : {FatType::Fat16, FatType::Fat32}) {
        SCOPED_TRACE(fatTypeName(type));
        mountNew(type, type == FatType::Fat16 ? 16384 : 140000);
        FilesystemError error;
        FatDirectoryEntryPtr file = placeFile(root, "FRAG.BIN", {40, 41, 42, 50, 60, 61, 70}, 1);
        FatDirectoryEntryPtr dir = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, utf("DIR")));
        ASSERT_TRUE(dir);
        FatDirectoryEntryPtr sub = FatDirectoryEntryPtr::dynamicCast(dir->createDirectory(error, utf("SUB")));
        placeFile(dir, "IN.BIN", {80, 82}, 3);
        ASSERT_TRUE(sub);
        const std::vector<uint8_t> frag = readAll(file);
        fs->flush();
        // The image that the journal is replayed on. It is taken after the flush and right before
        // journalling starts, so these bytes plus the journal give any state in between.
        const std::vector<uint8_t> before = device->data;
        device->keepJournal = true;
        device->syncs = 0;

        // The file's tail, then the whole file, then the directory's head.
        ASSERT_EQ(moveFileRun(*defrag, error, streamOf(file), 3, 300, 4), 4u) << error.code();
        ASSERT_EQ(moveFileRun(*defrag, error, streamOf(file), 0, 400, 7), 7u) << error.code();
        ASSERT_EQ(moveFileRun(*defrag, error, streamOf(dir), 0, 500, 1), 1u) << error.code();
        defrag->finish();
        // Two syncs a batch, one to finish.
        EXPECT_EQ(device->syncs, 7u);
        device->keepJournal = false;

        const uint32_t reserved = fs->bpb().reservedSectorCount(), perFat = fs->bpb().sectorsPerFat();
        // The writes applied are a mask over the journal: every prefix (a killed process), and
        // for a power cut everything up to a sync plus any part of what follows before the next.
        const std::vector<MemoryDevice::Written>& journal = device->journal;
        // Rebuilds the disk for one choice of writes, mounts it and reads the files. An ASSERT in
        // here leaves the lambda, not the test, so later states are still judged after a failure.
        auto judge = [&](const std::vector<bool>& applied, const std::string& what) {
            MemoryDevicePtr image(new MemoryDevice(device->getBlockCount()));
            image->data = before;
            for (size_t w = 0; w < journal.size(); ++w) {
                const MemoryDevice::Written& x = journal[w];
                // A journal entry with block UINT64_MAX marks a sync and carries no data to copy.
                if (applied[w] && x.block != UINT64_MAX)
                    std::memcpy(image->data.data() + x.block * 512, x.bytes.data(), x.bytes.size());
            }
            for (int copy = 0; copy < 2; ++copy) {
                SCOPED_TRACE(::testing::Message() << what << ", FAT copy " << copy + 1);
                // Puts the second table copy over the first, so that an ordinary mount reads it.
                // This works on an image already judged with the first copy, hence the order of
                // the loop.
                if (copy == 1)
                    std::memcpy(image->data.data() + reserved * 512ull, image->data.data() + (reserved + perFat) * 512ull,
                                perFat * 512ull);
                Varno::Disk::PartitionNodePtr n = FatTest::nodeOn(image);
                // The cast gives both branches a common type; pointers to the two derived classes
                // do not convert to each other.
                FatFilesystemPtr v(type == FatType::Fat16
                                       ? static_cast<FatFilesystem*>(new Fat16Filesystem(n, FilesystemRecognitionPtr()))
                                       : new Fat32Filesystem(n, FilesystemRecognitionPtr(), 0));
                ASSERT_TRUE(v->mount(MountMode::ReadOnly, MountForce::None));
                FatDirectoryEntryPtr top = FatDirectoryEntryPtr::dynamicCast(v->getRootDirectory());
                FatDirectoryEntryPtr f = FatDirectoryEntryPtr::dynamicCast(top->find(error, utf("FRAG.BIN")));
                ASSERT_TRUE(f);
                std::vector<uint32_t> chain{f->getFirstCluster()};
                for (size_t c = 0; c < 7; ++c) {
                    // getCachedFat() extends the list as it walks, which is why chain[6] can be
                    // used after the loop.
                    uint32_t cluster = v->getCachedFat(chain, c);
                    ASSERT_TRUE(v->isDataCluster(cluster)) << "cluster " << c;
                    // Correct content alone is not enough: a file running over a cluster marked
                    // free reads well today and is overwritten by the next allocation.
                    EXPECT_NE(v->getFat(cluster), 0u) << "FRAG.BIN runs into free cluster " << cluster;
                }
                EXPECT_TRUE(v->isEndOfChain(v->getFat(chain[6])));
                EXPECT_EQ(readAll(f), frag);
                FatDirectoryEntryPtr d = FatDirectoryEntryPtr::dynamicCast(top->find(error, utf("DIR")));
                ASSERT_TRUE(d);
                EXPECT_NE(v->getFat(d->getFirstCluster()), 0u);
                FatDirectoryEntryPtr in = FatDirectoryEntryPtr::dynamicCast(d->find(error, utf("IN.BIN")));
                ASSERT_TRUE(in);
                EXPECT_EQ(readAll(in), pattern(2, 3));
                EXPECT_TRUE(d->find(error, utf("SUB")));
                v->unmount();
            }
        };
        size_t states = 0;
        for (size_t k = 0; k <= journal.size(); ++k) {
            // A prefix that ends in a sync marker holds the same writes as the one before it, so
            // it is not judged twice.
            if (k > 0 && journal[k - 1].block == UINT64_MAX) continue;
            std::vector<bool> applied(journal.size(), false);
            for (size_t w = 0; w < k; ++w) applied[w] = true;
            judge(applied, "after " + std::to_string(k) + " writes");
            ++states;
        }
        std::mt19937 random(20261225);
        for (size_t sync = 0; sync <= journal.size(); ++sync) {
            // Stops at the start of the journal and right behind each sync marker, the points from
            // which later writes are not yet durable.
            if (sync > 0 && journal[sync - 1].block != UINT64_MAX) continue;
            size_t next = sync;
            while (next < journal.size() && journal[next].block != UINT64_MAX) ++next;
            // When two syncs follow each other directly, or the journal ends with one, next equals
            // sync: nothing is open and there is nothing to draw.
            for (int round = 0; round < 16 && next > sync; ++round) {
                std::vector<bool> applied(journal.size(), false);
                for (size_t w = 0; w < sync; ++w) applied[w] = true;
                // Writes between two syncs may reach the disk in any combination. Those before the
                // sync are always applied, those behind the next one never.
                for (size_t w = sync; w < next; ++w) applied[w] = (random() & 1) != 0;
                judge(applied, "a power cut after the sync at " + std::to_string(sync) + ", round " + std::to_string(round));
                ++states;
            }
        }
        // Guards against an empty journal, with which the loops would pass almost without judging
        // anything.
        EXPECT_GT(states, 20u);
        device->journal.clear();
    }
}

// A write that fails at the end of a move fails the move (or the finish), never a success that
// the device does not hold; the file stays readable as it was.
TEST_F(FatDefragTest, AFailedWriteOrSyncIsAFailure) {
    mountNew(FatType::Fat32, 140000);
    FilesystemError error;
    FatDirectoryEntryPtr file = placeFile(root, "FRAG.BIN", {40, 41, 50, 60}, 1);
    const std::vector<uint8_t> original = readAll(file);
    fs->flush();
    device->failSync = true;
    // The failed sync has to come out as an exception, not as a count of moved clusters, or the
    // caller would take the move for durable.
    EXPECT_THROW(moveFileRun(*defrag, error, streamOf(file), 0, 300, 4), Varno::Core::GeneralException);
    device->failSync = false;
    // The entry must still name the old first cluster: the file may not be switched to the copy
    // before the copy is known to be stable.
    EXPECT_EQ(file->getFirstCluster(), 40u);
    device->failWrites = true;
    // Changes one table entry so that finish() has something to write; with nothing changed it
    // might succeed in spite of failWrites.
    fs->setFat(90, fs->endOfChain());
    EXPECT_THROW(defrag->finish(), Varno::Core::GeneralException);
    device->failWrites = false;
    EXPECT_EQ(readAll(file), original);
}
