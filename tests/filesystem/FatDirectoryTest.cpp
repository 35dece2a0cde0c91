// Directories: slots written for short and long names, lookups, deletion, the fixed root's limit,
// damaged long-name runs, the tree walk, and directory chains that loop or leave the volume.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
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

// Fixture that formats a volume in memory, mounts it and keeps a handle on its root. The tests
// change directories through `root` and `fs`, then compare the raw bytes in `device->data`, so a
// wrong layout shows even where the reading code would accept it.
class FatDirectories : public ::testing::Test {
protected:
    // Formats, then mounts writable. Returns void because the ASSERT macros need a plain return; a
    // failed one leaves this function and not the calling test. A second call in one test replaces
    // device, node, filesystem and root together.
    void mountNew(FatType type, uint64_t blocks) {
        device = MemoryDevicePtr(new MemoryDevice(blocks));
        node = FatTest::nodeOn(device);
        FilesystemError error;
        if (type == FatType::Fat16) {
            ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
            fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        } else {
            ASSERT_TRUE(Fat32Filesystem::create(node, WString(), {}, error));
            fs = FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
        }
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        // The cast gives access to `chain()`, which the block lookups in the tests need.
        root = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());
    }
    // The slots of the root's first block, as written.
    const uint8_t* rootSlot(unsigned i) {
        // Without the flush the device could still lack what the last calls changed, and the raw
        // bytes would be compared too early.
        fs->flush();
        // The first argument says that the directory is the root. Slot `i` then lies 32 * i bytes
        // into block 0, so `rootSlot(3)` starts at byte 96. The index is not checked and has to
        // stay inside that block, and the offset holds for 512-byte sectors.
        uint64_t sector = fs->directoryBlock(true, root->chain(), 0).sector;
        return device->data.data() + sector * 512 + i * 32;
    }
    // Counts up to the first slot whose first byte is 0, the FAT end mark. Deleted slots (E5h)
    // count as used, as do the slots of long names. The block needs a zero slot for the count to
    // stop in it.
    unsigned usedRootSlots() {
        unsigned n = 0;
        while (rootSlot(n)[0] != 0) ++n;
        return n;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    Varno::Core::AtExitManager call;
    MemoryDevicePtr device;
    Varno::Disk::PartitionNodePtr node;
    FatFilesystemPtr fs;
    // Last of the members, so it is released before the filesystem it belongs to.
    FatDirectoryEntryPtr root;
};

TEST_F(FatDirectories, SlotsForShortAndLongNames) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    // Upper case and within 8.3, so the short slot alone holds the name.
    ASSERT_TRUE(root->createFile(error, VARNO_W("README.TXT")));
    EXPECT_EQ(1u, usedRootSlots());
    // Differs from the existing name in case alone, which still counts as the same name.
    ASSERT_TRUE(root->createFile(error, VARNO_W("readme.txt")) == nullptr);
    EXPECT_EQ(FilesystemError::AlreadyExists, error.code());
    // Lower case does not fit a plain short name, so a long slot goes in front of the short one: 1
    // + 2 = 3 slots.
    ASSERT_TRUE(root->createFile(error, VARNO_W("readme2.txt")));
    EXPECT_EQ(3u, usedRootSlots());
    // Sequence number 1 plus 40h, the flag of a run's last part. Byte 11 holds 0Fh, the attribute
    // value that marks a long-name slot.
    EXPECT_EQ(0x41, rootSlot(1)[0]);
    EXPECT_EQ(0x0F, rootSlot(1)[11]);
    EXPECT_EQ(0, std::memcmp(rootSlot(2), "README2 TXT", 11));
    // Byte 13 ties the long slot to its short name; a reader drops the long name if the two
    // disagree.
    EXPECT_EQ(shortNameChecksum(rootSlot(2)), rootSlot(1)[13]);

    // 13 characters: one long slot, no terminator; 14: two, the second with one character, 0000h, FFFFh...
    ASSERT_TRUE(root->createFile(error, VARNO_W("exactly13char")));
    // Slots 0 to 2 are taken, so the long slot is 3 and its short one 4. Offset 30 is the last of
    // the 13 character positions and holds the final 'r', leaving no place for a terminator.
    const uint8_t* l13 = rootSlot(3);
    EXPECT_EQ(0x41, l13[0]);
    EXPECT_EQ('r', le16(l13 + 30));
    EXPECT_EQ(0, std::memcmp(rootSlot(4), "EXACTLY1   ", 11));
    ASSERT_TRUE(root->createFile(error, VARNO_W("fourteenchars!")));
    // Long slots are stored highest part first: slot 5 is part 2 with the 40h flag (42h), slot 6
    // is part 1 without it (01h), and the short slot follows as 7.
    const uint8_t* first = rootSlot(5);
    EXPECT_EQ(0x42, first[0]);
    EXPECT_EQ('!', le16(first + 1));
    EXPECT_EQ(0u, le16(first + 3));
    // The eleven positions after the character and its terminator. The gaps in the offsets are the
    // attribute, type and checksum bytes at 11 to 13 and the cluster field at 26.
    for (unsigned off : {5u, 7u, 9u, 14u, 16u, 18u, 20u, 22u, 24u, 28u, 30u}) EXPECT_EQ(0xFFFFu, le16(first + off));
    EXPECT_EQ(0x01, rootSlot(6)[0]);
}

TEST_F(FatDirectories, CollisionsGetTildeNumbers) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    // Takes the short name that the next file would get: "Long file name.text" without spaces, in
    // upper case and cut to 8.3, is LONGFILE.TEX. The stem is then cut to six characters to make
    // room for "~1".
    ASSERT_TRUE(root->createFile(error, VARNO_W("LONGFILE.TEX")));
    DirectoryEntryPtr e = root->createFile(error, VARNO_W("Long file name.text"));
    ASSERT_TRUE(e);
    EXPECT_EQ("LONGFI~1.TEX", utf16ToUtf8(e->getAlternateName()));
    EXPECT_EQ("Long file name.text", utf16ToUtf8(e->getName()));
    // "texture" is cut to TEX as well, so both the plain name and "~1" are taken and the number
    // goes up to 2.
    DirectoryEntryPtr f = root->createFile(error, VARNO_W("Long file name.texture"));
    ASSERT_TRUE(f);
    EXPECT_EQ("LONGFI~2.TEX", utf16ToUtf8(f->getAlternateName()));
    // Lookups match either name, whatever the case.
    EXPECT_TRUE(root->find(error, VARNO_W("longfi~1.tex")));
    EXPECT_TRUE(root->find(error, VARNO_W("LONG FILE NAME.TEXT")));
    EXPECT_TRUE(root->find(error, VARNO_W("longfile.TEX")));
    EXPECT_FALSE(root->find(error, VARNO_W("nothere")));
    EXPECT_EQ(FilesystemError::DoesNotExist, error.code());
    // A forbidden character and a name of dots alone are both refused as invalid, not reported as
    // missing or existing.
    EXPECT_FALSE(root->createFile(error, VARNO_W("a<b")));
    EXPECT_EQ(FilesystemError::InvalidName, error.code());
    EXPECT_FALSE(root->createFile(error, VARNO_W("...")));
    EXPECT_EQ(FilesystemError::InvalidName, error.code());
}

TEST_F(FatDirectories, BadLongNameRunsAreIgnored) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    // Fifteen characters need two long slots, so slot 0 holds the second part of the name and slot
    // 1 the first.
    ASSERT_TRUE(root->createFile(error, VARNO_W("a long name.txt")));
    // The slots have to be on the device before a byte of them is changed there.
    fs->flush();
    uint64_t sector = fs->firstRootSector();
    // XOR with a nonzero value is sure to change the byte. Only one of the two long slots is
    // damaged, which must be enough to discard the whole run.
    device->data[sector * 512 + 13] ^= 0x55;  // checksum of the long slot
    // A second filesystem object on the same node reads the slots from the device instead of
    // relying on what `fs` holds in memory.
    FatFilesystemPtr again(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
    ASSERT_TRUE(again->mount(MountMode::ReadOnly, MountForce::None));
    DirectoryIteratorPtr it = again->getRootDirectory()->getIterator(error, VARNO_W("*"));
    DirectoryEntryPtr e = it->get(error);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->hasLongName());
    // The short entry survives the loss of its long name and is listed under its own: "alongname"
    // cut to eight characters.
    EXPECT_EQ("ALONGNAM.TXT", utf16ToUtf8(e->getName()));
}

TEST_F(FatDirectories, FixedRootFillsUpGrowingRootDoesNot) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    // F0 to F511 are plain short names of one slot each, so 512 files use up the 512 entries
    // exactly.
    for (int i = 0; i < 512; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "F%d", i);
        ASSERT_TRUE(root->createFile(error, utf8ToUtf16(name))) << i << " " << error.code();
    }
    EXPECT_FALSE(root->createFile(error, VARNO_W("ONEMORE")));
    EXPECT_EQ(FilesystemError::RootDirectoryFull, error.code());

    // FAT32 starts at 65525 clusters, and this many blocks reach that only with one block to a
    // cluster. Small clusters keep the number of files below low.
    mountNew(FatType::Fat32, 66600);
    unsigned perCluster = static_cast<unsigned>(fs->getBytesPerCluster() / 32);
    // `<=` makes one file more than a cluster has slots, for instance 17 for 16 slots, so the last
    // one forces the root to grow to a second cluster.
    for (unsigned i = 0; i <= perCluster; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "F%u", i);
        ASSERT_TRUE(root->createFile(error, utf8ToUtf16(name))) << i << " " << error.code();
    }
    EXPECT_EQ(2u, root->chain().size());
}

TEST_F(FatDirectories, DeleteAndDirectories) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    // Thirteen characters with lower case: one long slot and one short, slots 0 and 1 of the root,
    // which the deletion check below relies on.
    DirectoryEntryPtr dir = root->createDirectory(error, VARNO_W("Sub directory"));
    ASSERT_TRUE(dir);
    FatDirectoryEntryPtr sub = FatDirectoryEntryPtr::dynamicCast(dir);
    uint32_t cluster = sub->getFirstCluster();
    // "." and ".." in the new cluster; ".." of a child of the root is 0.
    fs->flush();
    // The directory's slots are read straight from its cluster, with "." at byte 0 and ".." at
    // byte 32. Offset 26 in a slot is the low half of the cluster number.
    const uint8_t* block = device->data.data() + fs->bpb().clusterToSector(cluster) * 512;
    EXPECT_EQ(0, std::memcmp(block, ".          ", 11));
    EXPECT_EQ(cluster, le16(block + 26));
    EXPECT_EQ(0, std::memcmp(block + 32, "..         ", 11));
    EXPECT_EQ(0u, le16(block + 32 + 26));
    ASSERT_TRUE(dir->createFile(error, VARNO_W("inside.txt")));
    DirectoryIteratorPtr it = dir->getIterator(error, VARNO_W("*"));
    // The listing leaves out "." and "..", so the new file is the one entry and there is no next.
    DirectoryEntryPtr only = it->get(error);
    ASSERT_TRUE(only);
    EXPECT_EQ("inside.txt", utf16ToUtf8(only->getName()));
    EXPECT_FALSE(it->positionAtNext(error));
    root->deleteChild(error, VARNO_W("sub directory"));
    EXPECT_EQ(FilesystemError::DirectoryNotEmpty, error.code());
    dir->deleteChild(error, VARNO_W("INSIDE.TXT"));
    // `error` still held DirectoryNotEmpty from the refused call, so a success has to reset it to
    // 0.
    EXPECT_EQ(0, error.code());
    // Deletes by the short name, though the directory was created under its long one. Both slots
    // must be marked E5h, or a stray long slot would stay behind, and the table entry of its
    // cluster must return to 0, free.
    root->deleteChild(error, VARNO_W("SUBDIREC"));
    EXPECT_EQ(0, error.code());
    EXPECT_EQ(0u, fs->getFat(cluster));
    EXPECT_EQ(0xE5, rootSlot(0)[0]);
    EXPECT_EQ(0xE5, rootSlot(1)[0]);
    root->deleteChild(error, VARNO_W("SUBDIREC"));
    EXPECT_EQ(FilesystemError::DoesNotExist, error.code());
    // On an empty directory `get` returns null.
    EXPECT_FALSE(root->getIterator(error, VARNO_W("*"))->get(error));
    // The freed slots are used again.
    ASSERT_TRUE(root->createFile(error, VARNO_W("AGAIN")));
    EXPECT_EQ(0, std::memcmp(rootSlot(0), "AGAIN      ", 11));
}

TEST_F(FatDirectories, IdentityAndAttributes) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    DirectoryEntryPtr a = root->createFile(error, VARNO_W("ATTR.EXE"));
    DirectoryEntryPtr b = root->find(error, VARNO_W("attr.exe"));
    // While `a` is held, a lookup gives the same object and not a second copy, so a change made
    // through one handle is seen through the other.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(a->isExecutable());
    a->setHidden(error, true);
    a->setWritable(error, false);
    // Clearing writable sets the ReadOnly bit. Archive was not set here; it comes from the file's
    // creation.
    EXPECT_EQ(Dir::Hidden | Dir::ReadOnly | Dir::Archive, rootSlot(0)[11]);
    a->setReadable(error, false);
    EXPECT_EQ(FilesystemError::NotImplemented, error.code());
    a->setExecutable(error, false);
    EXPECT_EQ(FilesystemError::NotSupported, error.code());
}

// The walk calls the visitor in depth-first order and survives a directory that contains itself.
class Recorder : public FilesystemVisitor {
public:
    bool enterDirectory(DirectoryEntry& d) override {
        log += "<" + utf16ToUtf8(d.getName());
        // The depth cap ends a walk that would otherwise circle for ever: the 50th nested
        // directory is refused.
        return ++depth < 50;
    }
    void leaveDirectory(DirectoryEntry&) override {
        --depth;
        log += ">";
    }
    void visitFile(DirectoryEntry& f) override { log += " " + utf16ToUtf8(f.getName()); }
    std::string log;
    // Back at 0 after a walk in which enter and leave calls pair up.
    int depth = 0;
};

TEST_F(FatDirectories, Walk) {
    mountNew(FatType::Fat16, 8400);
    FilesystemError error;
    DirectoryEntryPtr d = root->createDirectory(error, VARNO_W("D"));
    ASSERT_TRUE(d->createFile(error, VARNO_W("F1")));
    ASSERT_TRUE(root->createFile(error, VARNO_W("F2")));
    ASSERT_TRUE(root->createDirectory(error, VARNO_W("E")));
    Recorder r;
    root->accept(r);
    // Entries come in slot order, D, F2, E, and D's content is logged before F2. The root's own
    // name is a backslash.
    EXPECT_EQ("<\\<D F1> F2<E>>", r.log);
    Recorder single;
    root->find(error, VARNO_W("F2"))->accept(single);
    EXPECT_EQ(" F2", single.log);

    // D/LOOP points back at D's own cluster.
    FatDirectoryEntryPtr dir = FatDirectoryEntryPtr::dynamicCast(d);
    DirectoryEntryPtr loop = d->createDirectory(error, VARNO_W("LOOP"));
    ASSERT_TRUE(loop);
    FatDirectoryEntryPtr l = FatDirectoryEntryPtr::dynamicCast(loop);
    // The cluster LOOP got at creation. Once the slot points at D, nothing refers to it, so it is
    // freed further down.
    uint32_t lost = l->getFirstCluster();
    uint8_t slot[32];
    // The slot is changed in a copy and set back as a whole, then flushed, since the ordinary
    // calls would not make a directory point at its own parent.
    std::memcpy(slot, l->entryBytes(), 32);
    fs->setSlotCluster(slot, dir->getFirstCluster());
    l->setEntryBytes(slot);
    l->flush();
    fs->setFat(lost, 0);
    l.reset();
    loop.reset();
    dir.reset();
    d.reset();
    fs->flush();
    FatFilesystemPtr again(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
    ASSERT_TRUE(again->mount(MountMode::ReadOnly, MountForce::None));
    Recorder cyclic;
    again->getRootDirectory()->accept(cyclic);
    EXPECT_EQ(0, cyclic.depth);
    // The same log as before the damage: LOOP is neither entered nor listed.
    EXPECT_EQ("<\\<D F1> F2<E>>", cyclic.log);
}

// A directory whose chain loops or leaves the volume is an error at once, naming the damage:
// never entries listed twice, never a directory that ends silently, and nothing written into
// it. D fills three clusters to the last slot, so no end mark stops a walk before the damage.
TEST_F(FatDirectories, DamagedDirectoryChainsAreErrors) {
    struct Case {
        const char* name;
        // Sets the table entry of `chain[at]` to what `value` gives.
        size_t at;
        // A function, because the cluster numbers are known only after D has been filled on the
        // volume at hand.
        std::function<uint32_t(const std::vector<uint32_t>&, FatFilesystem&)> value;
        // Text expected in the error. "#0" and "#1" stand for the first and second cluster of D's
        // chain: with a chain of 5, 6, 7, "#1" would become "6".
        const char* damage;  // nullptr: sound
    };
    auto chainOf = [](const std::vector<uint32_t>& c, size_t k) { return c[k]; };
    // Clusters are numbered from 2, so with N of them the last is N + 1: N + 9 lies outside, 1
    // lies below the first, and N is a real cluster near the end that is still free. The
    // bad-cluster mark is 8 below the end mark: FFF7h against FFFFh on FAT16.
    const Case cases[] = {
        {"sound", 2, [](const std::vector<uint32_t>&, FatFilesystem& fs) { return fs.endOfChain(); }, nullptr},
        {"last back to the second", 2, [&](const std::vector<uint32_t>& c, FatFilesystem&) { return chainOf(c, 1); },
         "loops back to cluster #1"},
        {"last back to the head", 2, [&](const std::vector<uint32_t>& c, FatFilesystem&) { return chainOf(c, 0); },
         "loops back to cluster #0"},
        {"head to itself", 0, [&](const std::vector<uint32_t>& c, FatFilesystem&) { return chainOf(c, 0); },
         "loops back to cluster #0"},
        {"middle to itself", 1, [&](const std::vector<uint32_t>& c, FatFilesystem&) { return chainOf(c, 1); },
         "loops back to cluster #1"},
        {"past the last cluster", 0,
         [](const std::vector<uint32_t>&, FatFilesystem& fs) { return static_cast<uint32_t>(fs.getClusterCount() + 9); },
         "leaves the volume"},
        {"to cluster 1", 1, [](const std::vector<uint32_t>&, FatFilesystem&) { return 1u; }, "leaves the volume"},
        {"into a free cluster", 0,
         [](const std::vector<uint32_t>&, FatFilesystem& fs) { return static_cast<uint32_t>(fs.getClusterCount()); },
         "runs into free cluster"},
        {"into a bad cluster", 0,
         [](const std::vector<uint32_t>&, FatFilesystem& fs) { return fs.endOfChain() - 8; }, "bad cluster"},
    };
    for (FatType type : {FatType::Fat16, FatType::Fat32}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fatTypeName(type) + std::string(": ") + c.name);
            mountNew(type, type == FatType::Fat16 ? 8400 : 140000);
            FilesystemError error;
            FatDirectoryEntryPtr d = FatDirectoryEntryPtr::dynamicCast(root->createDirectory(error, VARNO_W("D")));
            ASSERT_TRUE(d);
            // Three clusters of slots less the two for "." and "..". With 512-byte clusters that
            // is 48 - 2 = 46 files.
            const unsigned files = static_cast<unsigned>(3 * fs->getBytesPerCluster() / 32 - 2);
            for (unsigned k = 0; k < files; ++k) {
                // Six characters in upper case, so each file takes exactly one slot and the count
                // above holds.
                std::string name = "F" + std::to_string(10000 + k);
                ASSERT_TRUE(d->createFile(error, WString(name.begin(), name.end()))) << name;
            }
            std::vector<uint32_t> chain;
            for (uint32_t cl = d->getFirstCluster(); fs->isDataCluster(cl); cl = fs->getFat(cl)) chain.push_back(cl);
            ASSERT_EQ(3u, chain.size());
            // The free-cluster case depends on this: the entry it points at must really be 0.
            ASSERT_EQ(0u, fs->getFat(static_cast<uint32_t>(fs->getClusterCount())));
            fs->setFat(chain[c.at], c.value(chain, *fs));
            d.reset();
            fs->flush();
            // Taken after the damage is on the device, so a later difference can only come from
            // the second mount.
            std::vector<uint8_t> before = device->data;

            FatFilesystemPtr again(type == FatType::Fat16
                                       ? FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()))
                                       : FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0)));
            // Mounted writable on purpose: on a read-only mount the check that nothing was written
            // would prove little.
            ASSERT_TRUE(again->mount(MountMode::Writable, MountForce::None));
            // Finding D reads the root's chain, which is sound. The error is due when D itself is
            // used.
            DirectoryEntryPtr dir = again->getRootDirectory()->find(error, VARNO_W("D"));
            ASSERT_TRUE(dir);
            std::string expected = c.damage ? c.damage : "";
            for (int k = 0; k < 2; ++k) {
                std::string marker = "#" + std::to_string(k);
                size_t at = expected.find(marker);
                if (at != std::string::npos) expected.replace(at, marker.size(), std::to_string(chain[k]));
            }
            // Each way in: a listing, a lookup, a create.
            std::set<std::string> seen;
            unsigned listed = 0;
            // The order matters for the sound case: the listing runs before NEW.TXT is added, so
            // it must count exactly `files` entries. F10003 sits in slot 5, in the first cluster,
            // so on a damaged chain the lookup has to fail even though the name comes before the
            // damage.
            std::vector<std::function<void()>> uses = {
                [&] {
                    DirectoryIteratorPtr it = dir->getIterator(error, VARNO_W("*"));
                    for (; it && !it->atEnd(); it->positionAtNext(error)) {
                        DirectoryEntryPtr child = it->get(error);
                        if (!child) break;
                        ++listed;
                        if (!seen.insert(utf16ToUtf8(child->getName())).second) {
                            ADD_FAILURE() << "listed twice";
                            break;
                        }
                    }
                },
                [&] { EXPECT_TRUE(dir->find(error, VARNO_W("F10003"))); },
                [&] { dir->createFile(error, VARNO_W("NEW.TXT")); },
            };
            // Every use must raise the error again; having reported it once does not let the next
            // use through.
            for (size_t u = 0; u < uses.size(); ++u) {
                SCOPED_TRACE("use " + std::to_string(u));
                if (!c.damage) {
                    uses[u]();
                    continue;
                }
                try {
                    uses[u]();
                    ADD_FAILURE() << "no error";
                } catch (const Varno::Core::GeneralException& e) {
                    std::string text = e.toString();
                    EXPECT_NE(std::string::npos, text.find("damaged volume: the chain of directory D")) << text;
                    EXPECT_NE(std::string::npos, text.find(expected)) << text;
                }
            }
            if (c.damage) {
                // The error must come before the first entry is handed out, not after the sound
                // part of the chain.
                EXPECT_EQ(0u, listed);
                // Pushes out anything the failed create may have left pending, so the comparison
                // would see it.
                again->flush();
                EXPECT_TRUE(before == device->data) << "the damaged volume was written";
            } else {
                EXPECT_EQ(files, listed);
            }
        }
    }
}

}  // namespace

// The fixed root as the block map cuts it: blocks of a cluster's sectors, the last holding only
// the slots the entry count leaves; new entries keep to the whole sectors the count fills, and
// what another system left past the count is not listed.
TEST_F(FatDirectories, FixedRootBlocksEndWithItsEntryCount) {
    // The counts cover full and partly filled last sectors. A 512-byte sector has 16 slots, so 512
    // entries fill 32 sectors, 40 fill two and half of a third, and 17 leave one slot in the
    // second.
    struct Case {
        uint64_t bytesPerSector;
        uint32_t entries;
    } cases[] = {{512, 512}, {512, 40}, {512, 17}, {1024, 50}, {2048, 72}, {2048, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytesPerSector) + "-byte sectors, " + std::to_string(c.entries) + " entries");
        // 32 MiB whatever the sector size: 65536 sectors of 512 bytes or 16384 of 2048.
        device = MemoryDevicePtr(new MemoryDevice((32u << 20) / c.bytesPerSector, c.bytesPerSector));
        node = FatTest::nodeOn(device);
        FilesystemError error;
        ASSERT_TRUE(Fat16Filesystem::create(node, WString(), {}, error));
        // A smaller root than the format's: the data area starts earlier and is still empty.
        Varno::Filesystem::putLe16(device->data.data() + Bpb::RootEntries, c.entries);
        // Created after the entry count was changed, so the mount works with the smaller root.
        fs = FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        root = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());

        const uint64_t perSector = c.bytesPerSector / 32;
        const uint64_t spc = fs->sectorsPerCluster();
        // Rounded up, as a partly used sector still belongs to the root: 40 entries give (40 + 15)
        // / 16 = 3.
        const uint64_t rootSectors = (c.entries + perSector - 1) / perSector;
        uint64_t slots = 0;
        size_t blocks = 0;
        for (;; ++blocks) {
            FatFilesystem::DirectoryBlock b = fs->directoryBlock(true, root->chain(), blocks);
            if (!b.exists()) break;
            EXPECT_EQ(fs->firstRootSector() + blocks * spc, b.sector);
            // A full cluster's worth of sectors, or what is left of the root in the last block.
            EXPECT_EQ(std::min<uint64_t>(spc, rootSectors - blocks * spc), b.sectors);
            EXPECT_EQ(0u, b.cluster);
            // The last block is the one with which the running total reaches the entry count, so
            // `slots` must not include this block yet.
            EXPECT_EQ(slots + b.slots >= c.entries, fs->isLastDirectoryBlock(true, root->chain(), blocks));
            slots += b.slots;
        }
        EXPECT_EQ(c.entries, slots);
        EXPECT_EQ((rootSectors + spc - 1) / spc, blocks);
        EXPECT_EQ(fs->getDataStart(), fs->firstRootSector() + rootSectors);
        EXPECT_FALSE(fs->canGrowDirectory(true));
        EXPECT_TRUE(fs->canGrowDirectory(false));

        // Rounds down to whole sectors: 40 entries leave room for 32 files, 100 entries at 64
        // slots a sector for 64.
        const uint64_t room = c.entries >= perSector ? c.entries / perSector * perSector : c.entries;
        unsigned made = 0;
        // Ends at the first refusal, so `made` is the number of files that were created.
        for (;; ++made) {
            std::string name = "F" + std::to_string(made);
            if (!root->createFile(error, WString(name.begin(), name.end()))) break;
        }
        EXPECT_EQ(FilesystemError::RootDirectoryFull, error.code());
        EXPECT_EQ(room, made);
        if (room < c.entries) {
            // A short entry in the first slot past the count, as another system might leave it.
            fs->flush();
            // For 40 entries this is byte 1280 of the root, inside its third sector but past the
            // last slot that counts.
            uint8_t* past = device->data.data() + fs->firstRootSector() * c.bytesPerSector + c.entries * 32;
            std::memcpy(past, "STRAY   TXT", 11);
            past[Dir::Attributes] = Dir::Archive;
            FatFilesystemPtr again(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
            ASSERT_TRUE(again->mount(MountMode::ReadOnly, MountForce::None));
            EXPECT_FALSE(again->getRootDirectory()->find(error, VARNO_W("STRAY.TXT")));
        }
        // The first mount must list the files it made and nothing more.
        unsigned listed = 0;
        DirectoryIteratorPtr it = fs->getRootDirectory()->getIterator(error, VARNO_W("*"));
        for (; it && !it->atEnd(); it->positionAtNext(error)) ++listed;
        EXPECT_EQ(made, listed);
    }
}
