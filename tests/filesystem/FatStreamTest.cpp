// File streams: sizes, partial sectors, and one device transfer per run of consecutive clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatStream.h"
#include "filesystem/FatTestDevice.h"
#include "platform/TextEncoding.h"

using namespace Varno::Filesystem;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;

namespace {

// Gives each test a newly formatted FAT16 volume in memory, mounted for writing, so allocation
// starts from an empty data area and the device can be inspected byte by byte.
class FatStreams : public ::testing::Test {
protected:
    void SetUp() override {
        device = MemoryDevicePtr(new MemoryDevice(8400));
        node = FatTest::nodeOn(device);
        FilesystemError error;
        // The volume must be formatted before the filesystem object is built on the same node and
        // mounted. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
        fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        root = fs->getRootDirectory();
        bpc = fs->getBytesPerCluster();
    }
    // The configuration is a single shared instance; clearing it keeps settings from reaching the
    // next test.
    void TearDown() override { Varno::Core::ConfigurationServer::instance().clear(); }

    // Narrowed to the FAT entry type because the tests look at the cluster chain and first
    // cluster.
    FatDirectoryEntryPtr newFile(const char* name) {
        FilesystemError error;
        return FatDirectoryEntryPtr::dynamicCast(root->createFile(error, Varno::Utilities::utf8ToUtf16(name)));
    }
    // The last argument asks for write access; a read-only mount refuses it.
    StreamPtr open(const FatDirectoryEntryPtr& f) {
        FilesystemError error;
        return f->getStream(error, StreamId(1), true);
    }
    // A sector number, to be multiplied by 512 for an offset into the device's bytes.
    uint64_t dataStart() const { return fs->getDataStart(); }

    // Declared first, so it is built before the other members and destroyed after them.
    Varno::Core::AtExitManager call;
    MemoryDevicePtr device;
    Varno::Disk::PartitionNodePtr node;
    FatFilesystemPtr fs;
    DirectoryEntryPtr root;
    uint64_t bpc = 0;
};

TEST_F(FatStreams, OneByteFile) {
    FatDirectoryEntryPtr f = newFile("ONE.BIN");
    StreamPtr s = open(f);
    FilesystemError error;
    EXPECT_EQ(1u, s->writeAt(error, 0, "x", 1));
    EXPECT_EQ(1u, f->getSize());
    EXPECT_NE(0u, f->getFirstCluster());
    char buffer[10];
    std::memset(buffer, '#', sizeof(buffer));
    // Ten bytes are asked for, but the read is cut at the file's size of 1, not at the end of the
    // sector.
    EXPECT_EQ(1u, s->readAt(error, 0, buffer, 10));
    EXPECT_EQ('x', buffer[0]);
    // Beyond the size nothing is read and the buffer is untouched.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(0u, s->readAt(error, 5, buffer, 10));
    EXPECT_EQ('#', buffer[0]);
}

TEST_F(FatStreams, ConsecutiveClustersAreOneTransfer) {
    FatDirectoryEntryPtr f = newFile("RUN.BIN");
    StreamPtr s = open(f);
    std::string data(static_cast<size_t>(3 * bpc), 'r');
    // Reset after the file is created and opened, so that only the transfers of the write itself
    // are counted.
    device->resetCounts();
    FilesystemError error;
    ASSERT_EQ(data.size(), s->writeAt(error, 0, data.data(), data.size()));
    // Only writes from the data area onwards count; table updates lie before it and are left out.
    EXPECT_EQ(1u, device->dataWritesIn(dataStart(), device->getBlockCount()));
    std::vector<uint32_t>& chain = f->chain();
    ASSERT_EQ(3u, chain.size());
    EXPECT_EQ(chain[0] + 1, chain[1]);
    EXPECT_EQ(chain[1] + 1, chain[2]);
    device->resetCounts();
    std::string back(data.size(), '\0');
    ASSERT_EQ(data.size(), s->readAt(error, 0, &back[0], back.size()));
    // The count covers the whole device, so the read must also manage without fetching a table
    // sector.
    EXPECT_EQ(1u, device->reads);
    EXPECT_TRUE(back == data);
}

// With n as a's first cluster, b takes n+1 and a goes on with n+2 and n+3. Reading a therefore
// needs two transfers, one for n and one for the pair.
TEST_F(FatStreams, NonContiguousClustersSplitAtTheBoundary) {
    FatDirectoryEntryPtr a = newFile("A.BIN");
    FatDirectoryEntryPtr b = newFile("B.BIN");
    StreamPtr sa = open(a), sb = open(b);
    FilesystemError error;
    std::string one(static_cast<size_t>(bpc), '1');
    sa->writeAt(error, 0, one.data(), one.size());
    sb->writeAt(error, 0, one.data(), one.size());  // takes the cluster after a's
    device->resetCounts();
    std::string two(static_cast<size_t>(2 * bpc), '2');
    // The offset is exactly a's current end, so this write appends and both clusters are new.
    ASSERT_EQ(two.size(), sa->writeAt(error, bpc, two.data(), two.size()));
    // a's second and third clusters follow b's: one run, but the file's first cluster is apart.
    EXPECT_EQ(1u, device->dataWritesIn(dataStart(), device->getBlockCount()));
    device->resetCounts();
    std::string back(static_cast<size_t>(3 * bpc), '\0');
    ASSERT_EQ(back.size(), sa->readAt(error, 0, &back[0], back.size()));
    EXPECT_EQ(2u, device->reads);
    EXPECT_TRUE(back == one + two);
}

TEST_F(FatStreams, PartialSectorsAtBothEnds) {
    FatDirectoryEntryPtr f = newFile("PART.BIN");
    StreamPtr s = open(f);
    FilesystemError error;
    // 600 bytes are one whole sector and 88 bytes of the next, which leaves bytes 600 to 1023 to
    // be padded.
    std::string data(600, 'p');
    device->resetCounts();
    ASSERT_EQ(600u, s->writeAt(error, 0, data.data(), data.size()));
    EXPECT_EQ(0u, device->reads);  // the tail starts from zeros: nothing is read
    uint64_t sector = fs->bpb().clusterToSector(f->getFirstCluster());
    const uint8_t* disk = device->data.data() + sector * 512;
    EXPECT_EQ('p', disk[599]);
    for (int i = 600; i < 1024; ++i) ASSERT_EQ(0, disk[i]) << i;
    // Patch inside the first sector of a 50-byte file: bytes 50-99 are kept.
    FatDirectoryEntryPtr g = newFile("PATCH.BIN");
    StreamPtr t = open(g);
    std::string fifty(50, 'f');
    t->writeAt(error, 0, fifty.data(), 50);
    uint64_t gs = fs->bpb().clusterToSector(g->getFirstCluster());
    // Placed on the device behind the stream's back, past the file's 50 bytes but inside its first
    // sector. It survives only if the next write reads that sector and merges its ten bytes into
    // it.
    device->data[gs * 512 + 75] = 'k';
    ASSERT_EQ(10u, t->writeAt(error, 100, "0123456789", 10));
    EXPECT_EQ(110u, g->getSize());
    EXPECT_EQ('k', device->data[gs * 512 + 75]);
    EXPECT_EQ('9', device->data[gs * 512 + 109]);
}

TEST_F(FatStreams, AFileEndingInAPartSectorGoesOutInOneTransferWithTheSameBytes) {
    // Old bytes everywhere in the data area: the write pads its last sector with zeros and
    // leaves the rest of the cluster as it was, whether the clusters follow each other or not.
    const uint64_t start = dataStart() * 512;
    std::fill(device->data.begin() + static_cast<std::ptrdiff_t>(start), device->data.end(), 0xEE);
    // One full cluster and 700 bytes of a second, so the last sector holds 188 bytes of data and
    // zeros from byte 700 to 1023.
    const size_t size = static_cast<size_t>(bpc + 700);
    std::string data(size, 'd');
    // The pattern repeats every 23 bytes, which does not divide 512, so neighbouring sectors
    // differ and a misplaced one shows: the second sector starts at 'g', not 'a'.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    struct Case {
        const char* name;
        bool apart;  // another file takes the cluster after the first one
        size_t writes;
    };
    for (const Case& c : {Case{"NEAR.BIN", false, 1}, Case{"APART.BIN", true, 3}}) {
        SCOPED_TRACE(c.name);
        FatDirectoryEntryPtr f = newFile(c.name);
        StreamPtr s = open(f);
        FilesystemError error;
        // Takes the file's first cluster early. In the apart case OTHER.BIN can then claim the
        // next one before the large write needs its second.
        ASSERT_EQ(1u, s->writeAt(error, 0, "x", 1));
        if (c.apart) {
            FatDirectoryEntryPtr other = newFile("OTHER.BIN");
            ASSERT_EQ(1u, open(other)->writeAt(error, 0, "o", 1));
        }
        device->resetCounts();
        ASSERT_EQ(size, s->writeAt(error, 0, data.data(), size));
        EXPECT_EQ(c.writes, device->dataWritesIn(dataStart(), device->getBlockCount()));
        std::vector<uint32_t>& chain = f->chain();
        ASSERT_EQ(2u, chain.size());
        // Confirms that the allocator produced the layout the case is meant to test; otherwise the
        // transfer count would prove nothing.
        EXPECT_EQ(c.apart, chain[1] != chain[0] + 1);
        const uint8_t* first = device->data.data() + fs->bpb().clusterToSector(chain[0]) * 512;
        const uint8_t* second = device->data.data() + fs->bpb().clusterToSector(chain[1]) * 512;
        EXPECT_EQ(0, std::memcmp(first, data.data(), static_cast<size_t>(bpc)));
        EXPECT_EQ(0, std::memcmp(second, data.data() + bpc, 700));
        for (size_t i = 700; i < 1024; ++i) ASSERT_EQ(0, second[i]) << i;
        // Past the padded sector the old bytes must remain. With clusters of 1024 bytes this loop
        // has nothing to check.
        for (size_t i = 1024; i < bpc; ++i) ASSERT_EQ(0xEE, second[i]) << i;
    }
}

TEST_F(FatStreams, SetLength) {
    FatDirectoryEntryPtr f = newFile("LEN.BIN");
    StreamPtr s = open(f);
    FilesystemError error;
    std::string data(static_cast<size_t>(5 * bpc), 'l');
    s->writeAt(error, 0, data.data(), data.size());
    // Measured with all five clusters in use, so cutting the file to two must give back three, and
    // cutting it to nothing all five.
    uint64_t freeBefore = fs->getFreeBytes(error);
    s->setLength(error, 2 * bpc);
    EXPECT_EQ(0, error.code());
    EXPECT_EQ(2 * bpc, f->getSize());
    EXPECT_EQ(freeBefore + 3 * bpc, fs->getFreeBytes(error));
    // The second cluster is now the last, and its table entry must say so, or the chain would
    // still run into freed clusters.
    EXPECT_TRUE(fs->isEndOfChain(fs->getFat(f->chain()[1])));
    std::string more(static_cast<size_t>(bpc), 'm');
    // Appending after the cut must link a new cluster behind the second one; the read back shows
    // old and new data joined.
    ASSERT_EQ(more.size(), s->writeAt(error, 2 * bpc, more.data(), more.size()));
    std::string back(static_cast<size_t>(3 * bpc), '\0');
    ASSERT_EQ(back.size(), s->readAt(error, 0, &back[0], back.size()));
    EXPECT_TRUE(back == data.substr(0, static_cast<size_t>(2 * bpc)) + more);
    s->setLength(error, 0);
    EXPECT_EQ(0u, f->getFirstCluster());
    EXPECT_EQ(0u, f->getSize());
    EXPECT_EQ(freeBefore + 5 * bpc, fs->getFreeBytes(error));
    // A directory entry holds the size in 32 bits, so 4,294,967,295 is the largest length and this
    // is one more.
    s->setLength(error, 1ull << 32);
    EXPECT_EQ(FilesystemError::InvalidArgument, error.code());
}

TEST_F(FatStreams, VolumeFullAndReadOnly) {
    FatDirectoryEntryPtr f = newFile("BIG.BIN");
    StreamPtr s = open(f);
    FilesystemError error;
    uint64_t free = fs->getFreeBytes(error);
    // One cluster more than the volume has free. The write must fail as a whole: no bytes written,
    // size and first cluster still 0, and no cluster kept.
    std::string data(static_cast<size_t>(free + bpc), 'b');
    EXPECT_EQ(0u, s->writeAt(error, 0, data.data(), data.size()));
    EXPECT_EQ(FilesystemError::VolumeFull, error.code());
    EXPECT_EQ(0u, f->getSize());
    EXPECT_EQ(0u, f->getFirstCluster());
    EXPECT_EQ(free, fs->getFreeBytes(error));  // nothing leaked
    s.reset();
    f.reset();
    fs->unmount();
    ASSERT_TRUE(fs->mount(MountMode::ReadOnly, MountForce::None));
    // The file was created as BIG.BIN, so finding it in lower case also shows that the lookup
    // ignores case.
    FatDirectoryEntryPtr again = FatDirectoryEntryPtr::dynamicCast(root->find(error, VARNO_W("big.bin")));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->getStream(error, StreamId(1), true));
    EXPECT_EQ(FilesystemError::FilesystemNotWriteable, error.code());
    // Opening for reading works on a read-only mount, and the stream itself then refuses the
    // write.
    StreamPtr r = again->getStream(error, StreamId(1), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(0u, r->writeAt(error, 0, "x", 1));
    EXPECT_EQ(FilesystemError::FilesystemNotWriteable, error.code());
    EXPECT_FALSE(again->getStream(error, StreamId(513), false));
    EXPECT_EQ(FilesystemError::UnsupportedStreamId, error.code());
}

}  // namespace
