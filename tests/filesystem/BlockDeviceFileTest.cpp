/*
 * Checks how a block device laid over a stream turns block numbers into byte offsets and disk
 * geometry, and how it behaves at the end of its data. The arithmetic is tested on a stream held
 * in a vector, whose bytes can be inspected directly. The remaining tests create image files on
 * the host, open them through Win32LfoFilesystem and wrap the stream in a device, in two cases
 * with a cache in front. Where a test compares the finished file, it flushes the cache and then
 * releases the cache, device and stream before reading the file back from the host.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LfoTestSupport.h"
#include "disk/BlockDeviceCache.h"
#include "disk/PartitionNodeGeneric.h"
#include "disk/XDiskError.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/Win32File.h"
#include "platform/XFileError.h"
#ifndef _WIN32
#include "emulation/Machine.h"
#endif

using namespace Varno;
using namespace Varno::Filesystem;
using Varno::FilesystemTest::HostDirectoryTest;

namespace {

// A stream in memory, for the device's arithmetic.
class MemoryStream : public LfoStream {
public:
    explicit MemoryStream(uint64_t length) : data(length) {}
    uint64_t getPos() override { return pos; }
    void setPos(uint64_t p) override { pos = p; }
    // Reads are cut off at the end: at position 500 of 512 bytes, a request for 100 returns 12. A
    // position past the end is checked first, because the unsigned subtraction would otherwise
    // wrap to a huge count.
    uint64_t read(void* buffer, uint64_t count) override {
        uint64_t n = pos >= data.size() ? 0 : std::min<uint64_t>(count, data.size() - pos);
        std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        return n;
    }
    // A write past the end grows the data, and any gap before it is filled with zeros, much as a
    // file behaves.
    uint64_t write(const void* buffer, uint64_t count) override {
        if (pos + count > data.size()) data.resize(pos + count);
        std::memcpy(data.data() + pos, buffer, count);
        pos += count;
        return count;
    }
    bool isEos() override { return pos == data.size(); }
    int getType() override { return 1; }
    WString getName() override { return WString(); }
    uint64_t getLength() override { return data.size(); }
    // Takes no length: the current position becomes the end, which cuts the data or extends it
    // with zeros.
    void setLength() override { data.resize(pos); }
    // Neither asynchronous call starts anything; both return an empty pointer, in line with
    // canUseAsyncIo answering false.
    Core::CountedPtr<Utilities::AsyncIo> asyncRead(uint64_t, uint32_t, void*) override { return {}; }
    Core::CountedPtr<Utilities::AsyncIo> asyncWrite(uint64_t, uint32_t, const void*) override { return {}; }
    bool canUseAsyncIo() override { return false; }

    std::vector<uint8_t> data;
    uint64_t pos = 0;
};

BlockDeviceFile floppy(Core::CountedPtr<MemoryStream> stream) {
    // After the stream come the bytes per block, sectors per track, heads, first block on the
    // disk, byte offset in the stream, block count and floppy flag. 80 cylinders * 2 heads * 18
    // sectors make the 2880 blocks.
    return BlockDeviceFile(stream, 512, 18, 2, 0, 0, 2880, 1);
}

TEST(BlockDeviceFileTest, FloppyGeometryAndConversions) {
    // 1474560 bytes are 2880 blocks of 512.
    Core::CountedPtr<MemoryStream> stream(new MemoryStream(1474560));
    BlockDeviceFile device = floppy(stream);
    EXPECT_EQ(device.getBlockCount(), 2880u);
    EXPECT_EQ(device.getBytesPerBlock(), 512u);
    uint64_t c, h, s;
    device.getChsGeometry(c, h, s);
    EXPECT_EQ(c, 80u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(s, 18u);

    // Sectors count from 0 here, not from 1 as is usual in CHS addresses. A block is (c * 2 + h) *
    // 18 + s, so 2879 = (79 * 2 + 1) * 18 + 17.
    struct Case {
        uint64_t block, c, h, s;
    } cases[] = {{0, 0, 0, 0}, {17, 0, 0, 17}, {18, 0, 1, 0}, {36, 1, 0, 0}, {2879, 79, 1, 17}};
    for (const Case& k : cases) {
        device.lbaToChs(k.block, c, h, s);
        EXPECT_EQ(c, k.c) << k.block;
        EXPECT_EQ(h, k.h) << k.block;
        EXPECT_EQ(s, k.s) << k.block;
        EXPECT_EQ(device.chsToLba(k.c, k.h, k.s), k.block);
    }
    EXPECT_EQ(device.chsToLba(0, 1, 0), 18u);

    std::vector<Disk::DiskExtentInfo> extents = device.getExtents();
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].isFloppy, 1u);
    EXPECT_EQ(extents[0].startBlock, 0u);
    EXPECT_EQ(extents[0].blockCount, 2880u);
    EXPECT_EQ(extents[0].drive, nullptr);

    // The device has no extents to step through, although getExtents above describes it with a
    // single entry.
    EXPECT_EQ(device.getExtentCount(), 0u);
    EXPECT_EQ(device.getExtent(0), nullptr);
    EXPECT_FALSE(device.canExtend());
    EXPECT_EQ(device.getPreferredBlockCount(), 0u);
    EXPECT_TRUE(device.lock(1, false));
    EXPECT_TRUE(device.unlock(1));
}

TEST(BlockDeviceFileTest, APartitionFileAnswersWithTheDisksNumbers) {
    // 255 heads, 63 sectors; the partition starts at disk block 63, 1 MiB into the file.
    Core::CountedPtr<MemoryStream> stream(new MemoryStream(1048576 + 16065 * 512));
    // The first block on the disk and the offset in the file are independent: 63 shifts only the
    // numbers the device reports, and 1048576 only where the bytes lie.
    BlockDeviceFile device(stream, 512, 63, 255, 63, 1048576, 16065, 0);
    EXPECT_EQ(device.getAbsoluteLba(0), 63u);
    uint64_t c, h, s;
    // The conversion works on the disk's block number. Block 0 is disk block 63, which is one full
    // track of 63 sectors, hence head 1, sector 0. chsToLba takes the 63 off again and returns 0.
    device.lbaToChs(0, c, h, s);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(device.chsToLba(c, h, s), 0u);
    device.getChsGeometry(c, h, s);
    // 255 * 63 is 16065, so the partition's blocks make exactly one cylinder.
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(device.getExtents()[0].startBlock, 63u);
    EXPECT_EQ(device.getExtents()[0].isFloppy, 0u);

    std::vector<uint8_t> block(512, 0xC3);
    // Block 2 must land 1024 bytes after the file offset, without the 63 added. The byte before it
    // must stay zero, which would show a write that starts too early.
    device.write(2, 1, block.data());
    EXPECT_EQ(stream->data[1048576 + 2 * 512], 0xC3);
    EXPECT_EQ(stream->data[1048576 + 2 * 512 - 1], 0);

    // The callback learns the leaf device and the unshifted range.
    struct Recorder : Disk::BlockCallback {
        void onBlocks(Disk::BlockDevice& leaf, uint64_t b, uint64_t n) override {
            device = &leaf;
            block = b;
            count = n;
        }
        Disk::BlockDevice* device = nullptr;
        uint64_t block = 0, count = 0;
    } recorder;
    // The range arrives as 5 and not as 68, since the first disk block is not added for the
    // callback.
    device.processBlocks(5, 3, recorder);
    EXPECT_EQ(recorder.device, &device);
    EXPECT_EQ(recorder.block, 5u);
    EXPECT_EQ(recorder.count, 3u);
}

TEST(BlockDeviceFileTest, BlockCountIsDerivedFromTheStreamWhenZero) {
    struct Case {
        uint64_t length, offset, bytesPerBlock, expected;
    } cases[] = {
        {1474560, 0, 512, 2880},
        {1474559, 0, 512, 2880},  // one byte short still counts the block
        {1474558, 0, 512, 2879},
        {1474560 + 4096, 4096, 512, 2880},
        {100, 4096, 512, 0},  // shorter than the offset: nothing, not a huge count
        {0, 0, 512, 0},
        {4096, 0, 2048, 2},
    };
    for (const Case& k : cases) {
        Core::CountedPtr<MemoryStream> stream(new MemoryStream(k.length));
        BlockDeviceFile device(stream, k.bytesPerBlock, 18, 2, 0, k.offset, 0, 0);
        EXPECT_EQ(device.getBlockCount(), k.expected) << k.length << " " << k.offset;
    }
    Core::CountedPtr<MemoryStream> stream(new MemoryStream(512));
    // A block size of zero is refused by the constructor, so no such device comes into being.
    EXPECT_THROW(BlockDeviceFile(stream, 0, 18, 2, 0, 0, 0, 0), Disk::XDiskError);
    // No geometry: the conversion is left undone instead of dividing by zero.
    BlockDeviceFile flat(stream, 512, 0, 0, 0, 0, 1, 0);
    // The request reports through its valid flag whether the conversion was made, so a caller has
    // to check it before using the result.
    Disk::IoRequestLbaToChs request(0);
    flat.handleIoRequest(request);
    EXPECT_FALSE(request.valid);
}

TEST_F(HostDirectoryTest, AFloppyImageFileServesAndRefusesPastItsEnd) {
    // One byte short of a full floppy, so that the count is still 2880 while the last block cannot
    // be read whole.
    writeHostFile("floppy.img", std::string(1474559, '\0'));
    std::string rest;
    // make fills rest with the part of the path that is then opened through the filesystem it
    // returns.
    auto fs = Win32LfoFilesystem::make(windowsPath("floppy.img"), rest);
    ASSERT_TRUE(fs);
    LfoStreamPtr stream = fs->openFileIfFound(LfoPath::fromString(wide(rest)),
                                              LfoStream::ReadWriteOpenExisting, 0, 0);
    ASSERT_TRUE(stream);
    Disk::BlockDevicePtr device(new BlockDeviceFile(stream, 512, 18, 2, 0, 0, 0, 1));
    EXPECT_EQ(device->getBlockCount(), 2880u);

    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    device->write(10, 2, data.data());
    std::vector<uint8_t> back(1024);
    device->read(10, 2, back.data());
    EXPECT_EQ(back, data);

    try {
        // Two blocks from 2879 would end at byte 1475072, beyond the end of the file.
        device->read(2879, 2, back.data());
        FAIL() << "read past the end of the file";
    } catch (const Disk::XDiskError& e) {
        EXPECT_EQ(std::string(e.location().file), "BlockDeviceFile");
        // The reported line is compared as a number, so if the place that throws moves within its
        // source, this value has to move with it.
        EXPECT_EQ(e.location().line, 163);
        // rfind with position 0 finds the text only at the very start, so this is a test for a
        // prefix; whatever follows it in the message is left open.
        EXPECT_EQ(e.toString().rfind("A disk error occurred\nRead stream failed\n", 0), 0u);
    }
    // The last, one-byte-short block is short too.
    EXPECT_THROW(device->read(2879, 1, back.data()), Disk::XDiskError);

    // Writing past the end grows the file.
    device->write(2879, 1, data.data());
    EXPECT_EQ(stream->getLength(), 1474560u);

    // Through a node and a cache, as the filesystem code uses it.
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, Disk::RoleData, Disk::FormatFat12, ""));
    auto cache = Disk::BlockDeviceCache<Disk::MinimiseIoCountStrategy>::make(node->getBlockDevice(), 8, 4, 2);
    ASSERT_TRUE(cache);
    cache->write(100, 1, data.data());
    // The write may still sit in the cache until this call, and the image is compared further
    // down.
    cache->flush();
    // Windows lets nobody else read the file while it is open unshared.
    cache.reset();
    // The node, the device and the stream are let go in turn, because a holder left over would
    // keep the file open while the host reads it.
    node.reset();
    device.reset();
    stream.reset();
    EXPECT_EQ(readHostFile("floppy.img").size(), 1474560u);
    // Block 100 starts at byte 51200 of the image.
    EXPECT_EQ(std::memcmp(readHostFile("floppy.img").data() + 100 * 512, data.data(), 512), 0);
}

TEST_F(HostDirectoryTest, ImageMadeByMkfsIsReadAsItsBlocks) {
    // The test depends on a tool of the host and is skipped, not failed, where that is missing.
    if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.fat missing";
    const std::string image = (host_ / "mk.img").string();
    // mkfs.fat counts in units of 1024 bytes, so 1440 gives the 2880 sectors expected below. The
    // volume id is read as hexadecimal.
    ASSERT_EQ(std::system(("mkfs.fat -C -i 12345678 " + image + " 1440 >/dev/null").c_str()), 0);
    std::string rest;
    auto fs = Win32LfoFilesystem::make(windowsPath("mk.img"), rest);
    ASSERT_TRUE(fs);
    LfoStreamPtr stream = fs->openFile(LfoPath::fromString(wide(rest)), LfoStream::ReadOpenExisting, 0, 0);
    BlockDeviceFile device(stream, 512, 18, 2, 0, 0, 0, 1);
    EXPECT_EQ(device.getBlockCount(), 2880u);
    uint8_t sector[512];
    device.read(0, 1, sector);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    // The boot sector's fields are little-endian and not aligned, so they are put together byte by
    // byte.
    EXPECT_EQ(sector[11] | sector[12] << 8, 512);        // bytes per sector
    EXPECT_EQ(sector[19] | sector[20] << 8, 2880);       // total sectors
    EXPECT_EQ(sector[39] | sector[40] << 8 | sector[41] << 16 | sector[42] << 24, 0x12345678);  // volume id
    // The first FAT starts right behind the reserved sector with the media byte.
    device.read(1, 1, sector);
    EXPECT_EQ(sector[0], 0xF0);
}

// The system's copy into an image goes behind the cache: a changed bucket it reaches is written
// back first (a bucket may hold blocks outside the copy), and no bucket it covers is read stale
// afterwards. On Windows the device declines and the caller writes the bytes.
TEST_F(HostDirectoryTest, ASystemCopyGoesBehindTheCacheWithoutStaleBuckets) {
    const uint64_t kBlock = 512;
    writeHostFile("disk.img", std::string(64 * kBlock, '\0'));
    std::string source(20 * kBlock, '\0');
    // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding the block number
    // lets a copy from the wrong source block show up.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + i / 512);
    writeHostFile("source.bin", source);
    std::string rest;
    auto fs = Win32LfoFilesystem::make(windowsPath("disk.img"), rest);
    ASSERT_TRUE(fs);
    LfoStreamPtr stream = fs->openFileIfFound(LfoPath::fromString(wide(rest)), LfoStream::ReadWriteOpenExisting, 0, 0);
    ASSERT_TRUE(stream);
    // The geometry is left at zero, since this test addresses the device by block number only.
    Disk::BlockDevicePtr device(new BlockDeviceFile(stream, kBlock, 0, 0, 0, 0, 64, 0));
    auto cache = Disk::BlockDeviceCache<Disk::WholeBucketStrategy>::make(device, 8, 4, 2);
    ASSERT_TRUE(cache);
    auto in = Win32::Win32File::attemptOpen(windowsPath("source.bin"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(in);

    const std::vector<uint8_t> mark(kBlock, 0xAB);
    cache->write(3, 1, mark.data());   // changed, in the bucket the copy starts in
    cache->write(7, 1, mark.data());   // changed, and then copied over
    std::vector<uint8_t> block(kBlock);
    cache->read(9, 1, block.data());   // clean, in the bucket the copy ends in
    // Image blocks 4 to 11 receive source blocks 1 to 8, because the last argument is a byte
    // offset into the source and skips its first block.
    const bool copied = cache->copyFrom(4, 8, in->getHandle(), kBlock);
#ifdef _WIN32
    EXPECT_FALSE(copied);
    return;
#else
    ASSERT_TRUE(copied);
    std::string expected(64 * kBlock, '\0');
    // Block 3 lies outside the copy and must keep its mark, though it was still only in the cache
    // when the copy began. The mark in block 7 must be gone, as the copy came later.
    expected.replace(3 * kBlock, kBlock, std::string(kBlock, '\xAB'));
    expected.replace(4 * kBlock, 8 * kBlock, source.substr(kBlock, 8 * kBlock));
    std::vector<uint8_t> all(64 * kBlock);
    // Reading through the cache, before anything is reset, is what would expose a bucket that
    // still holds the old contents.
    cache->read(0, 64, all.data());
    EXPECT_TRUE(std::string(all.begin(), all.end()) == expected) << "the cache answers with stale blocks";

    // A copy that fails throws as a failed write does; what the cache held of the range reached
    // the image before.
    cache->write(20, 1, mark.data());
    Emulation::failCall("CopyFileRange", 1, ERROR_IO_DEVICE, "disk.img");
    EXPECT_THROW(cache->copyFrom(16, 8, in->getHandle(), 0), ExtLib::XFileIoError);
    // The fault is lifted before the flush and the closing steps, so that they run normally.
    Emulation::clearFaults();
    // The failed copy must leave blocks 16 to 23 as they were, apart from the mark in block 20, so
    // no source bytes are expected there.
    expected.replace(20 * kBlock, kBlock, std::string(kBlock, '\xAB'));
    cache->flush();
    cache.reset();
    device.reset();
    stream.reset();
    EXPECT_TRUE(readHostFile("disk.img") == expected);
#endif
}

}  // namespace
