// Images made by mkfs.fat and filled by mcopy, read back by our code; an NTFS image made by mkntfs
// recognised and refused for mounting.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "core/AtExitManager.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FatTestDevice.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "integration/fat_tools.h"
#include "platform/TextEncoding.h"

using namespace Varno::Filesystem;
using Varno::Utilities::utf16ToUtf8;

namespace {

using FatTools::content;

// Every file of the tree by path, with its bytes, read through our streams.
class Collector : public FilesystemVisitor {
public:
    // The root is entered at depth 0 and adds no name, so the collected paths are relative to it.
    // A directory directly below sees depth 1 and is pushed.
    bool enterDirectory(DirectoryEntry& dir) override {
        if (depth_++ > 0) path_.push_back(utf16ToUtf8(dir.getName()));
        return true;
    }
    // Mirrors enterDirectory: the count drops before the test here and rises after it there.
    // Leaving a first-level directory brings 2 down to 1 and pops its name; leaving the root
    // reaches 0 and leaves the empty vector alone.
    void leaveDirectory(DirectoryEntry&) override {
        if (--depth_ > 0) path_.pop_back();
    }
    // The buffer takes its length from the directory entry, and the read has to fill it. If 512
    // bytes arrive for a 513 byte file, a marker replaces the data, so the comparison in the test
    // fails plainly.
    void visitFile(DirectoryEntry& file) override {
        std::string p;
        for (const std::string& part : path_) p += part + "/";
        p += utf16ToUtf8(file.getName());
        FilesystemError error;
        StreamPtr s = file.getStream(error, StreamId(1), false);
        std::string data(static_cast<size_t>(file.getSize()), '\0');
        uint64_t n = s ? s->readAt(error, 0, &data[0], data.size()) : 0;
        if (n != data.size()) data = "<short read>";
        files[upper(p)] = data;
    }
    // Names that differ from their 8.3 form only by case are stored without a long name.
    static std::string upper(std::string s) {
        // Only the ASCII letters change. The bytes of a multibyte UTF-8 character lie outside a to
        // z, so accented letters stay as they are on both sides of the comparison.
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return s;
    }
    // Keys are upper case and joined with slashes, so a lookup has to pass its path through upper
    // first.
    std::map<std::string, std::string> files;

private:
    int depth_ = 0;
    std::vector<std::string> path_;
};

TEST(FatPeerImages, MkfsAndMcopyTreesReadBack) {
    std::string src = FatTest::tempPath("peer-src");
    // The whole content of this directory is copied later, so files left by an earlier run would
    // turn up as unexpected ones.
    FatTools::run("rm -rf " + FatTools::quote(src));
    std::map<std::string, std::string> expected;
    // Writes the file on the host and records the same bytes as the expectation. A path without a
    // directory part yields the source directory itself for mkdir, since a slash always precedes
    // rel.
    auto add = [&](const std::string& rel, size_t size, unsigned seed) {
        std::string full = src + "/" + rel;
        FatTools::run("mkdir -p " + FatTools::quote(full.substr(0, full.rfind('/'))));
        std::ofstream(full, std::ios::binary) << content(size, seed);
        expected[rel] = content(size, seed);
    };
    add("README.TXT", 0, 1);
    add("a file with a long name.txt", 1, 2);
    // Sizes of 511, 512 and 513 bytes end just before, on and just after a sector boundary. A long
    // name slot holds 13 characters, so the 13 character name fills one exactly.
    add("sector.bin", 512, 3);
    add("sector plus.bin", 513, 4);
    add("exactly13char", 511, 5);
    add("Gr\xC3\xBC\xC3\x9F" "e.txt", 3000, 6);
    add("deep/er/still deeper/and deepest/file.dat", 70000, 7);
    // Each of these names takes two long name slots and a short one. With the two dot entries that
    // makes 92 slots of 32 bytes, or 2944 bytes, so the directory spans several clusters on the
    // volume with one sector per cluster.
    for (int i = 0; i < 30; ++i) add("many/Collision name " + std::to_string(i) + ".txt", 100 * i, 10 + i);

    struct Case {
        const char* name;
        const char* mkfs;
        uint64_t kib;
    } cases[] = {
        {"peer12", "-F 12", 1440},
        {"peer16", "-F 16", 65536},
        {"peer32", "-F 32 -s 1", 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = FatTest::tempPath(std::string(c.name) + ".img");
        // mkfs.fat -C creates the file itself and refuses when it already exists.
        std::remove(image.c_str());
        FatTools::Result made = FatTools::run(std::string("mkfs.fat -C ") + c.mkfs + " -n PEERVOL " +
                                              FatTools::quote(image) + " " + std::to_string(c.kib));
        ASSERT_EQ(0, made.status) << made.output;
        // The UTF-8 locale lets mcopy understand the accented name. The wildcard stands outside
        // the quoted part so that the shell expands it.
        FatTools::Result copied = FatTools::run("LC_ALL=C.UTF-8 mcopy -s -Q -i " + FatTools::quote(image) + " " +
                                                FatTools::quote(src) + "/* ::");
        ASSERT_EQ(0, copied.status) << copied.output;

        Varno::Core::AtExitManager call;
        // mkfs.fat counts in KiB and the device in 512 byte blocks, so 1440 becomes 2880.
        FatTest::FileDevicePtr device(new FatTest::FileDevice(image, c.kib * 2, false));
        Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
        FilesystemManager& manager = FilesystemManager::instance();
        // The expected number is read off the digits of the case name: 12 gives 1, 16 gives 2 and
        // 32 gives 3. The last digit alone would not do, as 12 and 32 share it.
        EXPECT_EQ(c.name[5] == '2' && c.name[4] == '1' ? 1 : c.name[4] == '1' ? 2 : 3,
                  manager.getFilesystemTypeNumber(node));
        EXPECT_EQ("PEERVOL", utf16ToUtf8(manager.getVolumeName(node)));
        FilesystemError error;
        FileBasedFilesystemPtr fs =
            FilesystemMounter::instance().mount(error, node, false, MountMode::ReadOnly, MountForce::None);
        ASSERT_TRUE(fs) << error.code();
        Collector collector;
        fs->getRootDirectory()->accept(collector);
        // The equal count rules out extra files, and the loop below then finds the missing ones by
        // name.
        EXPECT_EQ(expected.size(), collector.files.size());
        for (const auto& e : expected) {
            auto it = collector.files.find(Collector::upper(e.first));
            if (it == collector.files.end()) {
                ADD_FAILURE() << "missing " << e.first;
                continue;
            }
            // Compared as a truth value so that a mismatch does not print up to 70000 bytes.
            EXPECT_TRUE(it->second == e.second) << e.first;
        }
        std::remove(image.c_str());
    }
    FatTools::run("rm -rf " + FatTools::quote(src));
}

TEST(FatPeerImages, NtfsRecognisedNotMounted) {
    if (!FatTools::haveTool("mkntfs")) GTEST_SKIP() << "mkntfs not installed";
    std::string image = FatTest::tempPath("ntfs.img");
    {
        std::ofstream make(image, std::ios::binary | std::ios::trunc);
        // Writing only the last byte gives the file its full 16 MiB, the 32768 blocks the device
        // is opened with below. The block closes the stream before mkntfs runs.
        make.seekp(16 * 1024 * 1024 - 1);
        make.put(0);
    }
    FatTools::Result made = FatTools::run("mkntfs -F -f -q -L 'Ntfs Label' " + FatTools::quote(image));
    ASSERT_EQ(0, made.status) << made.output;
    Varno::Core::AtExitManager call;
    FatTest::FileDevicePtr device(new FatTest::FileDevice(image, 32768, false));
    Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
    FilesystemManager& manager = FilesystemManager::instance();
    EXPECT_EQ(TypeNtfs31, manager.getFilesystemTypeNumber(node));
    EXPECT_EQ("Ntfs Label", utf16ToUtf8(manager.getVolumeName(node)));
    FilesystemError error;
    EXPECT_FALSE(FilesystemMounter::instance().mount(error, node, false, MountMode::ReadOnly, MountForce::None));
    EXPECT_EQ(FilesystemError::NotSupported, error.code());
    // A damaged system record leaves the volume unrecognised instead of ending the program.
    std::vector<uint8_t> boot(512);
    device->read(0, 1, boot.data(), true);
    uint64_t mft = 0;
    // Bytes 48 to 55 of an NTFS boot sector hold the first cluster of the master file table,
    // lowest byte first, so the loop runs from the top byte down.
    for (int i = 7; i >= 0; --i) mft = (mft << 8) | boot[48 + i];
    // Byte 13 is the number of sectors per cluster. Records of 1024 bytes take two sectors, so
    // record 3, which describes the volume, starts 6 sectors into the table. With the table at
    // cluster 4 and 8 sectors per cluster that is sector 38.
    uint64_t record3 = mft * boot[13] + 3 * 1024 / 512;
    std::vector<uint8_t> zero(512, 0);
    device->write(record3, 1, zero.data(), true, false);
    manager.prepareForFormat(node);
    EXPECT_EQ(TypeUnrecognised, manager.getFilesystemTypeNumber(node));
    std::remove(image.c_str());
}

}  // namespace
