// Trees written by our FAT code, read back by fsck.fat and mtools; and images made by mkfs.fat and
// mcopy, read back by our code.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatTestDevice.h"
#include "integration/fat_tools.h"
#include "platform/TextEncoding.h"
#include "core/AtExitManager.h"
#include "emulation/Machine.h"

using namespace Varno::Filesystem;
using FatTest::FileDevice;
using FatTest::FileDevicePtr;
using Varno::Utilities::utf16ToUtf8;
using Varno::Utilities::utf8ToUtf16;

namespace {

using FatTools::content;

// Writes directory trees through the FAT classes into image files and has fsck.fat and mtools read
// them back. mountImage picks the class from the given type without asking for recognition, and
// returns null when mounting fails. fillTree creates, deletes and renames entries and keeps an
// Expected record in step, which judge later compares with what the tools find. The image has to
// be flushed, and in the tree test its device closed, before the tools open it by path. The code
// page test reuses the same helpers after loading a machine with the page under test.
FatFilesystemPtr mountImage(FatType type, const Varno::Disk::PartitionNodePtr& node) {
    FilesystemRecognitionPtr record(new FilesystemRecognition(typeNumber(type), WString()));
    FatFilesystemPtr fs;
    if (type == FatType::Fat12) fs = FatFilesystemPtr(new Fat12Filesystem(node, record));
    if (type == FatType::Fat16) fs = FatFilesystemPtr(new Fat16Filesystem(node, record));
    if (type == FatType::Fat32) fs = FatFilesystemPtr(new Fat32Filesystem(node, record, 0));
    if (!fs->mount(MountMode::Writable, MountForce::None)) return FatFilesystemPtr();
    return fs;
}

// Creates the file and fills it through a writable stream, each write starting where the last one
// ended. Empty data leaves the loop unentered, so such a file only gets its directory entry.
bool writeFile(const DirectoryEntryPtr& dir, const std::string& name, const std::string& data) {
    FilesystemError error;
    DirectoryEntryPtr file = dir->createFile(error, utf8ToUtf16(name));
    if (!file) {
        ADD_FAILURE() << "createFile " << name << ": " << error.code();
        return false;
    }
    StreamPtr stream = file->getStream(error, StreamId(StreamId::FileData), true);
    if (!stream) return false;
    // Several pieces, so that sector and cluster boundaries fall inside writes.
    size_t pos = 0;
    // The writes start at 0, 1, 511 and 3511, so the third begins on the last byte of the first
    // sector and the fourth crosses 4096. A round covers 4211 bytes, which shifts the alignment in
    // the next round.
    size_t pieces[] = {1, 510, 3000, 700};
    size_t k = 0;
    while (pos < data.size()) {
        // The last piece is cut to what is left: 513 bytes go out as 1, 510 and 2.
        size_t n = std::min(pieces[k++ % 4], data.size() - pos);
        if (stream->writeAt(error, pos, data.data() + pos, n) != n) {
            ADD_FAILURE() << "writeAt " << name << ": " << error.code();
            return false;
        }
        pos += n;
    }
    return true;
}

// What the image should hold once fillTree is done. Paths begin with ::, the mtools name for the
// image given with -i, so judge can pass them on unchanged.
struct Expected {
    std::map<std::string, std::string> files;  // mtools path -> content
    std::vector<std::string> directories;
};

// The caller has to pass an empty record and a freshly formatted volume. The return type is void
// because the ASSERT macros leave the function with a plain return.
void fillTree(const FatFilesystemPtr& fs, Expected& expected, bool fillRoot) {
    DirectoryEntryPtr root = fs->getRootDirectory();
    FilesystemError error;
    // A long name slot holds 13 characters: the names of 13 and 26 fill their slots exactly, and
    // the one of 14 spills a single character into a second. The two long names ending in text and
    // texture shorten to the same stem and extension, so their short names need different tails.
    const char* names[] = {
        "README.TXT", "readme2.txt", "Long file name.text", "Long file name.texture", "a+b.txt",
        "exactly13char", "exactly26characters.abcdef", "fourteen chars", "caf\xC3\xA9 cr\xC3\xA8me.txt",
        "\xC3\x85ngstr\xC3\xB6m", "SMALL",
    };
    // Paired with the names by index, so both lists must stay equally long. README.TXT gets no
    // bytes, and SMALL gets 2.
    size_t sizes[] = {0, 1, 511, 512, 513, 4096, 20000, 3, 77, 1025, 2};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        std::string data = content(sizes[i], static_cast<unsigned>(i));
        ASSERT_TRUE(writeFile(root, names[i], data));
        expected.files[std::string("::/") + names[i]] = data;
    }
    // ~N collisions.
    for (int i = 0; i < 12; ++i) {
        std::string name = "Collision name " + std::to_string(i) + ".data";
        std::string data = content(100 + i, 100 + i);
        ASSERT_TRUE(writeFile(root, name, data));
        expected.files["::/" + name] = data;
    }
    // Deep directories.
    DirectoryEntryPtr dir = root;
    std::string path = "::";
    for (int depth = 0; depth < 8; ++depth) {
        // Even levels need a long name and odd ones fit 8.3, so both kinds occur as parent and as
        // child.
        std::string name = depth % 2 ? "LEVEL" + std::to_string(depth) : "Level directory " + std::to_string(depth);
        DirectoryEntryPtr sub = dir->createDirectory(error, utf8ToUtf16(name));
        ASSERT_TRUE(sub) << error.code();
        path += "/" + name;
        expected.directories.push_back(path);
        std::string data = content(1000 * depth + 5, 200 + depth);
        ASSERT_TRUE(writeFile(sub, "file in level.bin", data));
        expected.files[path + "/file in level.bin"] = data;
        dir = sub;
    }
    // A directory that grows past one cluster.
    DirectoryEntryPtr many = root->createDirectory(error, VARNO_W("Many entries"));
    ASSERT_TRUE(many);
    expected.directories.push_back("::/Many entries");
    // These names take three slots each. With the two dot entries that is 182 slots of 32 bytes,
    // 5824 in all: several clusters on the smaller volumes, but still less than one of 16 KiB.
    for (int i = 0; i < 60; ++i) {
        std::string name = "entry number " + std::to_string(i) + ".txt";
        std::string data = content(i * 37, 300 + i);
        ASSERT_TRUE(writeFile(many, name, data));
        expected.files["::/Many entries/" + name] = data;
    }
    // Entries deleted and renamed past the directory's first sectors, and the freed slots taken
    // again: a cursor writes back what it changed there and nothing it did not read.
    for (int i = 50; i < 55; ++i) {
        // Laid out in order, entry 50 starts at slot 152, which is byte 4864 and so in the tenth
        // sector of the directory.
        std::string name = "entry number " + std::to_string(i) + ".txt";
        many->deleteChild(error, utf8ToUtf16(name));
        ASSERT_EQ(0, error.code()) << name;
        expected.files.erase("::/Many entries/" + name);
    }
    many->renameChild(error, VARNO_W("entry number 58.txt"), VARNO_W("entry fifty-eight, renamed.txt"));
    ASSERT_EQ(0, error.code());
    // The content is copied to the new key before the old one is erased. Adding a key to a map
    // leaves references to its other elements valid.
    expected.files["::/Many entries/entry fifty-eight, renamed.txt"] = expected.files["::/Many entries/entry number 58.txt"];
    expected.files.erase("::/Many entries/entry number 58.txt");
    // These names fit 8.3 in upper case and need a single slot, less than the three each deleted
    // entry gave up.
    for (int i = 0; i < 3; ++i) {
        std::string name = "REUSED" + std::to_string(i) + ".TXT";
        std::string data = content(50 + i, 400 + i);
        ASSERT_TRUE(writeFile(many, name, data));
        expected.files["::/Many entries/" + name] = data;
    }
    // Fragmented files: two files written in turns, then one deleted and the gap reused.
    DirectoryEntryPtr a = root->createFile(error, VARNO_W("FRAG1.BIN"));
    DirectoryEntryPtr b = root->createFile(error, VARNO_W("FRAG2.BIN"));
    ASSERT_TRUE(a && b);
    // The first file covers five whole clusters and 17 bytes of a sixth, the second exactly four.
    std::string da = content(fs->getBytesPerCluster() * 5 + 17, 900), db = content(fs->getBytesPerCluster() * 4, 901);
    {
        StreamPtr sa = a->getStream(error, StreamId(1), true), sb = b->getStream(error, StreamId(1), true);
        uint64_t bpc = fs->getBytesPerCluster();
        // Each turn writes one cluster to each file, so their chains grow side by side. From the
        // fifth turn on only the first file still has data.
        for (uint64_t off = 0; off < std::max(da.size(), db.size()); off += bpc) {
            if (off < da.size()) sa->writeAt(error, off, da.data() + off, std::min<uint64_t>(bpc, da.size() - off));
            if (off < db.size()) sb->writeAt(error, off, db.data() + off, std::min<uint64_t>(bpc, db.size() - off));
        }
    }
    expected.files["::/FRAG1.BIN"] = da;
    a.reset();
    b.reset();
    // The streams and both entry pointers are gone by now, so the test holds nothing open on the
    // file it deletes.
    root->deleteChild(error, VARNO_W("FRAG2.BIN"));
    ASSERT_EQ(0, error.code());
    // This needs seven clusters, three more than the deletion frees, so the file cannot fit into
    // the gaps alone.
    std::string dc = content(fs->getBytesPerCluster() * 6 + 1, 902);
    ASSERT_TRUE(writeFile(root, "fragmented third.bin", dc));
    expected.files["::/fragmented third.bin"] = dc;
    // Rename, with and without long names.
    root->renameChild(error, VARNO_W("SMALL"), VARNO_W("renamed small file"));
    ASSERT_EQ(0, error.code());
    expected.files["::/renamed small file"] = expected.files["::/SMALL"];
    expected.files.erase("::/SMALL");
    // Renaming a directory changes the path of everything below it, so the records of all eight
    // levels need the new prefix.
    root->renameChild(error, VARNO_W("Level directory 0"), VARNO_W("LEVEL0"));
    ASSERT_EQ(0, error.code());
    std::map<std::string, std::string> moved;
    for (auto& f : expected.files) {
        std::string k = f.first;
        // The prefix with its slash is 21 characters long, and finding it at position 0 means the
        // key starts with it. ::/Level directory 0/file in level.bin becomes ::/LEVEL0/file in
        // level.bin. Keys of a map cannot be changed in place, hence the second map.
        if (k.rfind("::/Level directory 0/", 0) == 0) k = "::/LEVEL0/" + k.substr(21);
        moved[k] = f.second;
    }
    expected.files.swap(moved);
    // The directory itself is in this list too, so the prefix is matched without the slash and 20
    // characters are cut.
    for (auto& d : expected.directories)
        if (d.rfind("::/Level directory 0", 0) == 0) d = "::/LEVEL0" + d.substr(20);
    if (fillRoot) {
        // Fill the fixed root to its last slot with single-slot names.
        int i = 0;
        // Runs until createFile fails, so it suits only a root of fixed size; that of FAT32 can
        // grow. The files stay empty and take up slots but no clusters, and the check after the
        // loop confirms that the root was what ran out.
        for (;; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "F%05d", i);
            DirectoryEntryPtr f = root->createFile(error, utf8ToUtf16(name));
            if (!f) break;
            expected.files[std::string("::/") + name] = "";
        }
        EXPECT_EQ(FilesystemError::RootDirectoryFull, error.code());
    }
    // Brings pending changes to the device before the caller drops the filesystem.
    fs->flush();
}

// Reads the image with outside tools only, so a mistake shared by our reader and writer cannot
// hide. One output file serves all copies, and -n keeps mcopy from asking before it overwrites it.
void judge(const std::string& path, const Expected& expected) {
    EXPECT_EQ("", FatTools::fsckComplaints(path)) << path;
    std::string out = FatTest::tempPath("mtype.out");
    for (const auto& f : expected.files) {
        FatTools::Result r = FatTools::run("mcopy -n -o -i " + FatTools::quote(path) + " " + FatTools::quote(f.first) +
                                           " " + FatTools::quote(out));
        ASSERT_EQ(0, r.status) << f.first << ": " << r.output;
        std::ifstream in(out, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The sizes are compared on their own because the comparison of the bytes prints nothing
        // about the difference.
        EXPECT_EQ(f.second.size(), got.size()) << f.first;
        EXPECT_TRUE(f.second == got) << f.first;
    }
    // mdir has to succeed for each path, which shows that the directory can be reached through all
    // its parents.
    for (const std::string& d : expected.directories) {
        FatTools::Result r = FatTools::run("mdir -i " + FatTools::quote(path) + " " + FatTools::quote(d));
        EXPECT_EQ(0, r.status) << d << ": " << r.output;
    }
    std::remove(out.c_str());
}

TEST(FatTreeJudged, OurTreesPassFsckAndMtools) {
    struct Case {
        const char* name;
        FatType type;
        uint64_t blocks;
        bool fillRoot;
    } cases[] = {
        {"tree12", FatType::Fat12, 2880, true},
        {"tree16", FatType::Fat16, 131072, true},
        {"tree32", FatType::Fat32, 140000, false},
        // 16 KiB clusters: a directory block of several 4 KiB pieces.
        {"tree16big", FatType::Fat16, 2097152, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = FatTest::tempPath(std::string(c.name) + ".img");
        {
            FileDevicePtr device(new FileDevice(path, c.blocks, true));
            Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
            FilesystemError error;
            std::vector<uint8_t> none;
            bool ok = c.type == FatType::Fat12   ? Fat12Filesystem::create(node, WString(), none, error)
                      : c.type == FatType::Fat16 ? Fat16Filesystem::create(node, WString(), none, error)
                                                 : Fat32Filesystem::create(node, WString(), none, error);
            ASSERT_TRUE(ok);
            Expected expected;
            {
                // The filesystem lives only in this inner block, so it is released before the
                // device closes and the tools open the image.
                FatFilesystemPtr fs = mountImage(c.type, node);
                ASSERT_TRUE(fs);
                fillTree(fs, expected, c.fillRoot);
            }
            device->close();
            judge(path, expected);
        }
        std::remove(path.c_str());
    }
}

}  // namespace

namespace {

// Names outside ASCII follow the OEM code page of the PC: a character the code page has goes into
// the 8.3 name, one it lacks only into the long name. mtools reads them back in the same code page.
TEST(FatTreeJudged, OemCodePages) {
    struct Case {
        const char* page;
        const char* shortName;  // valid 8.3 only where the code page holds every character
        bool storedShort;
    } cases[] = {
        {"850", "\xC3\x98RE.TXT", true},   // O with stroke: in 850, not in 437
        {"437", "\xC3\x98RE.TXT", false},
        {"437", "\xC3\x89T\xC3\x89.TXT", true},  // E acute: in both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + c.shortName);
        // The machine has to be loaded before names are written, since its code page decides which
        // characters a short name can hold.
        std::string machineError;
        ASSERT_TRUE(Varno::Emulation::loadMachineText(
            std::string("[machine]\noem_code_page = ") + c.page + "\n[drive Z]\npath = /\n", "/", &machineError))
            << machineError;
        std::string path = FatTest::tempPath("codepage.img");
        std::string rc = FatTest::tempPath("mtoolsrc");
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // when mtools starts. The page has to match the machine's, or the bytes of the short names
        // would be read as other characters.
        std::ofstream(rc) << "mtools_skip_check=1\ndefault_codepage=" << c.page << "\n";
        {
            Varno::Core::AtExitManager call;
            FileDevicePtr device(new FileDevice(path, 2880, true));
            Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
            FilesystemError error;
            ASSERT_TRUE(Fat12Filesystem::create(node, WString(), {}, error));
            FatFilesystemPtr fs = mountImage(FatType::Fat12, node);
            ASSERT_TRUE(fs);
            DirectoryEntryPtr root = fs->getRootDirectory();
            ASSERT_TRUE(writeFile(root, c.shortName, "short"));
            // Spaces and length force a long name here whatever the page, next to a name that may
            // be stored short.
            ASSERT_TRUE(writeFile(root, "\xC3\xA9t\xC3\xA9 long name \xC3\x98.txt", "long"));
            DirectoryEntryPtr e = root->find(error, utf8ToUtf16(c.shortName));
            ASSERT_TRUE(e);
            // A name stored whole in its 8.3 form has no long name beside it, so the two flags are
            // opposites.
            EXPECT_EQ(!c.storedShort, e->hasLongName());
            fs->flush();
        }
        Varno::Emulation::resetMachine();
        // Two files of 5 and 4 bytes, each filling one cluster at most, on a volume without a
        // label.
        EXPECT_EQ("", FatTools::fsckComplaints(path, 2, 2));
        std::string env = "MTOOLSRC=" + FatTools::quote(rc) + " LC_ALL=C.UTF-8 ";
        // Both names are looked up as UTF-8 text, so mtype has to decode the short name through
        // the page or find the long one.
        for (const char* name : {c.shortName, "\xC3\xA9t\xC3\xA9 long name \xC3\x98.txt"}) {
            FatTools::Result r =
                FatTools::run(env + "mtype -i " + FatTools::quote(path) + " " + FatTools::quote(std::string("::") + name));
            EXPECT_EQ(0, r.status) << name << ": " << r.output;
        }
        std::remove(path.c_str());
        std::remove(rc.c_str());
    }
}

}  // namespace
