// Names that must neither collide nor vanish: an entry's own name against another's alias, names
// normalised alike for creation and lookup, a first byte E5h, and a directory longer than slot
// numbers reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/AtExitManager.h"
#include "emulation/Machine.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatDirectoryIterator.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"
#include "filesystem/FatTestDevice.h"
#include "platform/TextEncoding.h"

using namespace Varno::Filesystem;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;
using Varno::Utilities::utf16ToUtf8;
using Varno::Utilities::utf8ToUtf16;

namespace {

WString w(const std::string& utf8) { return utf8ToUtf16(utf8); }
std::string u(const WString& s) { return utf16ToUtf8(s); }

// Each test runs on a volume held in memory: mountNew formats it and remount mounts the same bytes
// again. What a test sees after a remount has therefore been through the device and not just
// through objects left from before.
class FatNameEdges : public ::testing::Test {
protected:
    // AFirstByteE5IsStoredAs05 loads a machine with code page 850. The reset runs even when an
    // assertion ends that test early, so the setting does not reach the next one.
    void TearDown() override { Varno::Emulation::resetMachine(); }
    // A failed ASSERT in this helper or in remount returns only from the helper. The calling test
    // goes on, perhaps with a null root.
    void mountNew(FatType type, uint64_t blocks) {
        device = MemoryDevicePtr(new MemoryDevice(blocks));
        node = FatTest::nodeOn(device);
        FilesystemError error;
        if (type == FatType::Fat16) {
            ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
        } else {
            ASSERT_TRUE(Fat32Filesystem::create(node, WString(), {}, error));
        }
        remount(type);
    }
    // The order matters: the root entry goes first, then the old file system is flushed and
    // released, and only then is a new one built on the same node. A test that holds entries of
    // its own lets go of them before calling this, as they belong to the file system being
    // replaced.
    void remount(FatType type) {
        root.reset();
        // On the first call, from mountNew, there is no file system yet.
        if (fs) fs->flush();
        fs.reset();
        if (type == FatType::Fat16)
            fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        else
            fs = FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        root = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());
    }
    // Gives "name|alias" for each entry in directory order, without "." and "..". A failure on the
    // way ends the loop and returns what was gathered so far, so a short list can be told from a
    // complete one only by looking at error.
    std::vector<std::string> names(const DirectoryEntryPtr& directory, FilesystemError& error) {
        std::vector<std::string> out;
        DirectoryIteratorPtr it = directory->getIterator(error, VARNO_W("*"));
        while (it && !it->atEnd()) {
            DirectoryEntryPtr e = it->get(error);
            if (!e) break;
            out.push_back(u(e->getName()) + "|" + u(e->getAlternateName()));
            if (!it->positionAtNext(error)) break;
        }
        return out;
    }

    // Members are destroyed in reverse order, so the exit manager, declared first, outlives the
    // root, the file system, the node and the device.
    Varno::Core::AtExitManager call;
    MemoryDevicePtr device;
    Varno::Disk::PartitionNodePtr node;
    FatFilesystemPtr fs;
    FatDirectoryEntryPtr root;
};

TEST_F(FatNameEdges, NamesAreFoundByTheNameTheyWereCreatedWith) {
    mountNew(FatType::Fat16, 8400);
    // Leading blanks, and trailing blanks and dots, are dropped from the stored name, while those
    // inside it stay. The alias loses a blank just before the dot, because the 8-byte base is
    // padded with blanks and could not show it: "5- .5" gives "5-.5". A blank between letters
    // survives, as in "A B.TXT". All cases share one root directory, so a new one must not clash
    // with the names or aliases of the others.
    struct Case {
        const char* given;
        const char* stored;  // getName of the new entry
        const char* alias;
    } cases[] = {
        {" other", "other", "OTHER"},  {"DIR.", "DIR", "DIR"},         {"5- .5", "5- .5", "5-.5"},
        {"AB .TXT", "AB .TXT", "AB.TXT"}, {"  pad. . ", "pad", "PAD"}, {"NAME.", "NAME", "NAME"},
        {"A B.TXT", "A B.TXT", "A B.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        FilesystemError error;
        DirectoryEntryPtr made = root->createDirectory(error, w(c.given));
        ASSERT_TRUE(made) << error.code();
        EXPECT_EQ(c.stored, u(made->getName()));
        EXPECT_EQ(c.alias, u(made->getAlternateName()));
        DirectoryEntryPtr found = root->find(error, w(c.given));
        ASSERT_TRUE(found);
        // This compares pointers: while made is held, a lookup has to hand out the same object and
        // not a second one for the same slot.
        EXPECT_EQ(made.get(), found.get());
        EXPECT_TRUE(root->find(error, w(c.stored)));
        EXPECT_TRUE(made->isNamed(w(c.given)));
        // A second creation by the given name meets the first.
        EXPECT_FALSE(root->createDirectory(error, w(c.given)));
        EXPECT_EQ(FilesystemError::AlreadyExists, error.code());
    }
    FilesystemError error;
    // Nothing is left of these names once blanks and dots are stripped, so creation has to fail
    // instead of storing an empty name.
    for (const char* empty : {" ", "...", " . "}) {
        EXPECT_FALSE(root->createFile(error, w(empty))) << empty;
        EXPECT_EQ(FilesystemError::InvalidName, error.code()) << empty;
    }
}

TEST_F(FatNameEdges, AnOwnNameWinsOverAnotherEntrysAlias) {
    mountNew(FatType::Fat32, 66600);
    FilesystemError error;
    // The order of creation sets up the clash. "ABC Def.TXT" comes first and takes the alias
    // ABCDEF.TXT, so the file whose own name that is must make do with ABCDEF~1.TXT. "Long
    // file.txt" does the same to LONGFILE.TXT, whose base is cut to six letters to make room for
    // ~1.
    ASSERT_TRUE(root->createFile(error, w("ABC Def.TXT")));
    ASSERT_TRUE(root->createFile(error, w("ABCDEF.TXT")));
    ASSERT_TRUE(root->createFile(error, w("Long file.txt")));
    ASSERT_TRUE(root->createFile(error, w("LONGFILE.TXT")));
    EXPECT_EQ((std::vector<std::string>{"ABC Def.TXT|ABCDEF.TXT", "ABCDEF.TXT|ABCDEF~1.TXT",
                                        "Long file.txt|LONGFILE.TXT", "LONGFILE.TXT|LONGFI~1.TXT"}),
              names(root, error));
    // Lookups by the own name, whatever came first; the alias still finds what has no such name.
    EXPECT_EQ("ABCDEF.TXT", u(root->find(error, w("abcdef.txt"))->getName()));
    EXPECT_EQ("ABC Def.TXT", u(root->find(error, w("ABC DEF.TXT"))->getName()));
    EXPECT_EQ("ABCDEF.TXT", u(root->find(error, w("ABCDEF~1.TXT"))->getName()));
    // Deleting by a name takes the file of that name, not the one behind the alias.
    root->deleteChild(error, w("LONGFILE.TXT"));
    EXPECT_TRUE(error.ok());
    EXPECT_EQ((std::vector<std::string>{"ABC Def.TXT|ABCDEF.TXT", "ABCDEF.TXT|ABCDEF~1.TXT", "Long file.txt|LONGFILE.TXT"}),
              names(root, error));
    // Now the alias is all that matches, and it is followed.
    EXPECT_EQ("Long file.txt", u(root->find(error, w("LONGFILE.TXT"))->getName()));
    // The lookup follows the alias, but isNamed answers for the own name alone. A caller can use
    // it to tell which of the two matched.
    EXPECT_FALSE(root->find(error, w("LONGFILE.TXT"))->isNamed(w("LONGFILE.TXT")));
    // After the remount the same rule has to hold for entries read back from the volume.
    remount(FatType::Fat32);
    EXPECT_EQ("ABCDEF.TXT", u(root->find(error, w("ABCDEF.TXT"))->getName()));
}

TEST_F(FatNameEdges, AFirstByteE5IsStoredAs05) {
    std::string why;
    ASSERT_TRUE(Varno::Emulation::loadMachineText(
        "[machine]\nwindows = XP\noem_code_page = 850\n[drive C]\npath = " + ::testing::TempDir() + "\n", "/", &why))
        << why;
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    // U+00D5 is E5h in code page 850.
    const WString capital = w("\xC3\x95" "BER.TXT");
    // The literal is split because b and e are hex digits and would otherwise be read as part of
    // the \xB5 escape.
    const WString small = w("\xC3\xB5" "ber.txt");
    DirectoryEntryPtr file = root->createFile(error, capital);
    ASSERT_TRUE(file) << error.code();
    DirectoryEntryPtr directory = root->createDirectory(error, w("\xC3\x95" "RDNER"));
    ASSERT_TRUE(directory) << error.code();
    // Taken after both root entries exist, so that only the creation of the empty file lies
    // between this figure and the later one.
    uint64_t before = fs->getFreeBytes(error);
    ASSERT_TRUE(directory->createFile(error, small));  // alias ÕBER.TXT, with a long-name run
    file.reset();
    directory.reset();
    remount(FatType::Fat16);
    // Raw slots of 32 bytes in the FAT16 root area. A first byte of E5h marks a deleted slot, so a
    // name that starts with that byte is stored with 05h instead. The upper-case file name needs
    // no long-name run and fills slot 0 alone, which puts the directory at byte 32.
    const uint8_t* slot = device->data.data() + fs->firstRootSector() * 512;
    EXPECT_EQ(0x05, slot[0]);
    EXPECT_EQ(0, std::memcmp(slot + 1, "BER    TXT", 10));
    EXPECT_EQ(0x05, slot[32]);
    EXPECT_EQ((std::vector<std::string>{"\xC3\x95" "BER.TXT|" "\xC3\x95" "BER.TXT", "\xC3\x95" "RDNER|" "\xC3\x95" "RDNER"}),
              names(root, error));
    // Searched in lower case, so the 05h must be turned back into the letter before case is
    // folded.
    DirectoryEntryPtr sub = root->find(error, w("\xC3\xB5" "rdner"));
    ASSERT_TRUE(sub);
    EXPECT_EQ((std::vector<std::string>{"\xC3\xB5" "ber.txt|" "\xC3\x95" "BER.TXT"}), names(sub, error));
    EXPECT_EQ(before, fs->getFreeBytes(error));  // the new file is empty: no cluster went astray
    sub->deleteChild(error, small);
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(names(sub, error).empty());
}

// Another system wrote a directory of more slots than a 16-bit slot number reaches.
TEST_F(FatNameEdges, ADirectoryPastTheLastSlotNumberIsReportedNotCutShort) {
    mountNew(FatType::Fat32, 140000);
    FilesystemError error;
    FatDirectoryEntryPtr big = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, w("BIG")));
    ASSERT_TRUE(big);
    const uint32_t perCluster = static_cast<uint32_t>(fs->getBytesPerCluster() / 32);
    // Two clusters of slots more than an iterator can number, so that real entries lie beyond its
    // reach.
    const uint32_t total = FatDirectoryIterator::kMaxSlots + 2 * perCluster;
    std::vector<uint8_t> block(static_cast<size_t>(fs->getBytesPerCluster()));
    uint32_t cluster = big->getFirstCluster();
    // The chain is built cluster by cluster with setFat and writeClusters, as creating files
    // through the directory would stop at the limit this test has to pass.
    for (uint32_t slotNo = 0; slotNo < total; slotNo += perCluster) {
        if (slotNo > 0) {
            uint32_t next = fs->getFreeCluster();
            ASSERT_NE(0u, next);
            fs->setFat(cluster, next);
            cluster = next;
        } else {
            // The first cluster is read before it is filled, to keep the "." and ".." that
            // createDirectory wrote in slots 0 and 1.
            fs->readClusters(cluster, 1, block.data(), false);
        }
        for (uint32_t k = 0; k < perCluster; ++k) {
            uint32_t n = slotNo + k;
            if (n < 2) continue;  // "." and ".."
            uint8_t* s = block.data() + k * 32;
            // Zeroing the slot leaves first cluster and size at 0, so each entry is a valid empty
            // file that owns no cluster.
            std::memset(s, 0, 32);
            char name[24];
            // F and seven digits fill the 8-byte base and TXT the extension, 11 bytes with no dot:
            // slot 2 holds F0000002TXT, which is looked up as F0000002.TXT.
            std::snprintf(name, sizeof name, "F%07uTXT", n);
            std::memcpy(s, name, 11);
            s[11] = 0x20;
        }
        fs->writeClusters(cluster, 1, block.data(), false);
    }
    big.reset();
    remount(FatType::Fat32);
    DirectoryEntryPtr dir = root->find(error, w("BIG"));
    ASSERT_TRUE(dir);
    std::vector<std::string> listed = names(dir, error);
    EXPECT_EQ(FilesystemError::InsufficientResource, error.code()) << "a listing that stops short must say so; " << listed.size();
    // Every slot within reach is listed before the error comes; the two missing are "." and "..".
    EXPECT_EQ(FatDirectoryIterator::kMaxSlots - 2, listed.size());
    // A name past the reach is neither reported missing nor created a second time.
    char past[24];
    // This name is in the last cluster written. Creating it must fail with the same error as the
    // lookup, or the directory would hold it twice.
    std::snprintf(past, sizeof past, "F%07u.TXT", total - 1);
    EXPECT_FALSE(dir->find(error, w(past)));
    EXPECT_EQ(FilesystemError::InsufficientResource, error.code());
    EXPECT_FALSE(dir->createFile(error, w(past)));
    EXPECT_EQ(FilesystemError::InsufficientResource, error.code());
    EXPECT_FALSE(dir->createFile(error, w("NEW.TXT")));
    // Names within reach are still found.
    EXPECT_TRUE(dir->find(error, w("F0000002.TXT")));
}

}  // namespace

namespace {

// The index kept current through creations, deletions and renames answers as one built afresh
// from a scan would, and puts new slots where the scan finds room.
TEST_F(FatNameEdges, TheKeptIndexAgreesWithAFreshScan) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    FatDirectoryEntryPtr sub = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, w("SUB")));
    ASSERT_TRUE(sub);
    // 7 stems, 12 numbers and 4 extensions make 336 names. Many differ only in case or compete for
    // the same alias, so operations often meet an existing entry.
    std::vector<WString> pool;
    for (const char* stem : {"Long file name", "LONGFILE", "ABC Def", "abcdef", "a+b", "README", "readme x"})
        for (int i = 0; i < 12; ++i)
            for (const char* ext : {".txt", ".TXT", ".text", ""})
                pool.push_back(w(std::string(stem) + (i ? " " + std::to_string(i) : std::string()) + ext));
    // A fixed seed and a generator of its own make the run the same each time. The low bits of
    // such a generator repeat after short periods, hence the shift by 8.
    uint32_t state = 12345;
    auto next = [&](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    // Results are ignored on purpose: creating a name that exists or deleting one that does not is
    // part of the mix, and must leave the index right as well.
    for (int op = 0; op < 1500; ++op) {
        const WString& name = pool[next(static_cast<uint32_t>(pool.size()))];
        switch (next(5)) {
        case 0:
        case 1:
            sub->createFile(error, name);
            break;
        case 2:
            sub->deleteChild(error, name);
            break;
        case 3:
            sub->renameChild(error, name, pool[next(static_cast<uint32_t>(pool.size()))]);
            break;
        default:
            if (DirectoryEntryPtr d = sub->createDirectory(error, name)) {
                d.reset();
            }
            break;
        }
        // Compares after operations 99, 199 and so on up to 1499, 15 times in all.
        if (op % 100 != 99) continue;
        SCOPED_TRACE("after operation " + std::to_string(op));
        // Both lists have the same layout: six positions for free blocks of 1 to 6 slots, then one
        // for each pool name, or 0xFFFFFFFF if it is not found. A difference at index 6 + i thus
        // points to pool[i].
        std::vector<uint32_t> kept, fresh;
        FatDirectoryIteratorPtr it = sub->openIterator();
        for (unsigned n = 1; n <= 6; ++n) {
            it->seekFreeBlock(n);
            kept.push_back(it->position());
        }
        for (const WString& p : pool) {
            it->seek(0);
            kept.push_back(it->find(error, p) ? it->position() : 0xFFFFFFFFu);
        }
        // Must come after kept is filled, since the lookups below are to work from a new index. It
        // also means that each round tests an index carried through the last hundred operations.
        sub->dropNameIndex();
        for (unsigned n = 1; n <= 6; ++n) {
            // findFreeBlock searches onward from the current position, so it has to start at slot
            // 0 to find the first hole.
            it->seek(0);
            it->findFreeBlock(n);
            fresh.push_back(it->position());
        }
        for (const WString& p : pool) {
            it->seek(0);
            fresh.push_back(it->find(error, p) ? it->position() : 0xFFFFFFFFu);
        }
        ASSERT_EQ(fresh, kept);
    }
    // The run did what it is for: a full directory with holes.
    std::vector<std::string> listed = names(sub, error);
    EXPECT_GT(listed.size(), 60u);
    FatDirectoryIteratorPtr it = sub->openIterator();
    it->seek(0);
    it->findFreeBlock(1);
    EXPECT_LT(it->position(), sub->nameIndex()->end()) << "no deleted slot left to reuse";
}

}  // namespace

namespace {

// The alias rule takes the first free tail of its sequence: one freed by a deletion is used
// again, after a rename as well, and the sequence goes on past ~9 and ~99.
TEST_F(FatNameEdges, TheFirstFreeTailIsTaken) {
    mountNew(FatType::Fat32, 66600);
    FilesystemError error;
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(root->createFile(error, w("Long file name " + std::to_string(i) + ".txt")));
    // The first takes LONGFILE.TXT itself, the k-th one ~k.
    EXPECT_EQ("LONGFILE.TXT", u(root->find(error, w("Long file name 0.txt"))->getAlternateName()));
    // The base gives up a letter for each digit the tail gains, to stay within 8 characters:
    // LONGFI~9, LONGF~10, LONG~100.
    EXPECT_EQ("LONGFI~9.TXT", u(root->find(error, w("Long file name 9.txt"))->getAlternateName()));
    EXPECT_EQ("LONGF~10.TXT", u(root->find(error, w("Long file name 10.txt"))->getAlternateName()));
    EXPECT_EQ("LONG~100.TXT", u(root->find(error, w("Long file name 100.txt"))->getAlternateName()));
    root->deleteChild(error, w("Long file name 2.txt"));
    ASSERT_TRUE(error.ok());
    // Files 1 to 119 took ~1 to ~119. The deletion opened ~2, which is used first; with that gap
    // closed, the next file gets ~120.
    EXPECT_EQ("LONGFI~2.TXT", u(root->createFile(error, w("Long file name again.txt"))->getAlternateName()));
    EXPECT_EQ("LONG~120.TXT", u(root->createFile(error, w("Long file name more.txt"))->getAlternateName()));
    // The new name brings an alias of its own, so the rename gives ~5 back to the sequence.
    root->renameChild(error, w("Long file name 5.txt"), w("other.txt"));
    ASSERT_TRUE(error.ok());
    EXPECT_EQ("LONGFI~5.TXT", u(root->createFile(error, w("Long file name last.txt"))->getAlternateName()));
}

}  // namespace
