// Power cuts under the FAT engine's create, copy and delete, through a device that keeps only what
// was synced: a file synced before and untouched since survives any cut; a cut that keeps the
// engine's writes in their order leaves at most lost clusters, each file old or new, never partial;
// a sync makes everything stable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "filesystem/CrashDevice.h"
#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatCheck.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FilesystemManager.h"

using namespace Varno::Filesystem;
using FatTest::CrashDevice;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;
using FatTest::wide;

namespace {

// Runs a create, a copy into a subdirectory and a delete on FAT12, FAT16 and FAT32 volumes, and
// judges what a power cut would leave before the sync. The engine writes to a CrashDevice over a
// memory medium; crash() builds separate images from the medium and the pending writes, and an
// image is mounted, checked and read while the original run goes on. barrier(true) ends the setup
// and each step, so a cut can undo just the step in progress. Contents come from a seed, which
// lets whole files be compared byte for byte.
std::vector<uint8_t> content(size_t bytes, int seed) {
    std::vector<uint8_t> d(bytes);
    for (size_t k = 0; k < bytes; ++k) d[k] = static_cast<uint8_t>(seed * 31 + k * 7 + k / 512);
    return d;
}

FatFilesystemPtr open(FatType type, const Varno::Disk::PartitionNodePtr& node) {
    if (type == FatType::Fat12) return FatFilesystemPtr(new Fat12Filesystem(node, FilesystemRecognitionPtr()));
    if (type == FatType::Fat16) return FatFilesystemPtr(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
    return FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
}

// A null directory gives a null entry, so lookups can be nested, as for DIR/COPY.TXT, even on an
// image where DIR cannot be found.
FatDirectoryEntryPtr child(const FatDirectoryEntryPtr& dir, const char* name) {
    FilesystemError error;
    return dir ? FatDirectoryEntryPtr::dynamicCast(dir->find(error, wide(name))) : FatDirectoryEntryPtr();
}

void write(const FatDirectoryEntryPtr& dir, const char* name, const std::vector<uint8_t>& data) {
    FilesystemError error;
    FatDirectoryEntryPtr f = FatDirectoryEntryPtr::dynamicCast(dir->createFile(error, wide(name)));
    ASSERT_TRUE(f) << name << ": " << error.code();
    StreamPtr s = f->getStream(error, StreamId(1), true);
    ASSERT_TRUE(s) << error.code();
    ASSERT_EQ(s->writeAt(error, 0, data.data(), data.size()), data.size()) << error.code();
    // The stream is released before the entry is flushed, since a stream may still flush when it
    // goes.
    s.reset();
    f->flush();
}

// The file's content, or nothing when it is not there.
bool read(const FatDirectoryEntryPtr& f, std::vector<uint8_t>& data) {
    if (!f) return false;
    FilesystemError error;
    StreamPtr s = f->getStream(error, StreamId(1), false);
    data.assign(static_cast<size_t>(f->getSize()), 0);
    return s && s->readAt(error, 0, data.data(), data.size()) == data.size();
}

struct Case {
    FatType type;
    uint64_t blocks;
};

}  // namespace

TEST(FatCrash, ACutDuringCreateCopyOrDeleteLeavesOldOrNewFiles) {
    Varno::Core::AtExitManager atExit;
    for (const Case& c : {Case{FatType::Fat12, 2880}, Case{FatType::Fat16, 16384}, Case{FatType::Fat32, 70000}}) {
        SCOPED_TRACE(fatTypeName(c.type));
        MemoryDevicePtr medium(new MemoryDevice(c.blocks, 512, c.type == FatType::Fat12));
        FilesystemError error;
        // Formatting goes straight to the medium, around the CrashDevice, so the new volume counts
        // as stable from the start and leaves nothing pending.
        Varno::Disk::PartitionNodePtr direct = FatTest::nodeOn(medium);
        bool made = c.type == FatType::Fat12   ? Fat12Filesystem::create(direct, WString(), {}, error)
                    : c.type == FatType::Fat16 ? Fat16Filesystem::create(direct, WString(), {}, error)
                                              : Fat32Filesystem::create(direct, WString(), {}, error);
        ASSERT_TRUE(made);

        Varno::Core::CountedPtr<CrashDevice> device(new CrashDevice(medium));
        FatFilesystemPtr fs = open(c.type, FatTest::nodeOn(device));
        ASSERT_TRUE(fs->mount(MountMode::Writable, MountForce::None));
        const size_t bpc = static_cast<size_t>(fs->getBytesPerCluster());
        // Sizes with and without a part-filled last cluster: 3 * bpc + 100 bytes take four
        // clusters, 2 * bpc exactly two, and 5 * bpc + 7 take six.
        const std::vector<uint8_t> old = content(3 * bpc + 100, 1), gone = content(2 * bpc, 2),
                                   fresh = content(5 * bpc + 7, 3);
        FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());
        write(root, "OLD.TXT", old);
        write(root, "GONE.BIN", gone);
        ASSERT_TRUE(root->createDirectory(error, wide("DIR"))) << error.code();
        // Makes the starting files durable. Without it, a cut in the first step could lose OLD.TXT
        // too, and the test could not demand that it survives.
        fs->barrier(true);
        ASSERT_EQ(device->pendingBlocks(), 0u);

        // One operation at a time, each cut short at many points before its sync.
        std::mt19937 random(20261225u + fatBits(c.type));
        size_t states = 0;
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE(::testing::Message() << "step " << step);
            // The medium changes only when the device is synced, so this copy is what a DropAll
            // cut has to give back during the step.
            const std::vector<uint8_t> synced = medium->data;
            if (step == 0) write(root, "NEW.BIN", fresh);
            if (step == 1) write(child(root, "DIR"), "COPY.TXT", old);
            if (step == 2) root->deleteChild(error, wide("GONE.BIN"));
            ASSERT_EQ(error.code(), 0);
            // Hands the engine's cached changes to the device as writes without a sync. The next
            // line proves both: had nothing been written, or had the flush synced, nothing would
            // be pending and the cuts would test nothing.
            fs->flush();
            ASSERT_GT(device->pendingBlocks(), 0u);
            for (CrashDevice::Cut cut : {CrashDevice::Cut::DropAll, CrashDevice::Cut::KeepPrefix, CrashDevice::Cut::Tear}) {
                // DropAll has no random part, so one round covers it; the other two cuts draw a
                // new selection in each of their 24 rounds.
                for (int round = 0; round < (cut == CrashDevice::Cut::DropAll ? 1 : 24); ++round) {
                    SCOPED_TRACE(::testing::Message() << "cut " << static_cast<int>(cut) << ", round " << round);
                    // crash() copies the medium and leaves the pending list alone, so the rounds
                    // of a step start from the same state.
                    MemoryDevicePtr image = device->crash(cut, random);
                    if (cut == CrashDevice::Cut::DropAll) {
                        EXPECT_TRUE(image->data == synced);
                    }
                    FatFilesystemPtr v = open(c.type, FatTest::nodeOn(image));
                    // MountForce::None is deliberate: the volume has to mount after a cut without
                    // being forced.
                    ASSERT_TRUE(v->mount(MountMode::Writable, MountForce::None));
                    FatCheck check(*v);
                    const std::vector<std::string> problems = check.run();
                    FatDirectoryEntryPtr top = FatDirectoryEntryPtr::dynamicCast(v->getRootDirectory());
                    std::vector<uint8_t> data;
                    // What was synced before and not touched since survives every cut whole.
                    EXPECT_TRUE(read(child(top, "OLD.TXT"), data) && data == old) << "OLD.TXT lost its content";
                    // Reading the file back does not show damage such as a cross-link, so the
                    // check must not name OLD.TXT in a problem either.
                    for (const std::string& p : problems) EXPECT_EQ(p.find("OLD.TXT"), std::string::npos) << p;
                    if (cut == CrashDevice::Cut::Tear) {
                        ++states;
                        v->unmount();
                        continue;  // no write order survives a tear: only the untouched file is judged
                    }
                    // In the engine's own write order (a killed process, or nothing at all): at
                    // most lost clusters, the second table copy and the FSInfo free count behind
                    // the first (fsck takes the first copy and counts again).
                    for (const std::string& p : problems) {
                        bool tolerated = p.find("lost clusters") != std::string::npos ||
                                         p.find("allocation table copy 2 differs") != std::string::npos ||
                                         p.rfind("FSInfo: ", 0) == 0;
                        EXPECT_TRUE(tolerated) << p;
                    }
                    // Both outcomes are allowed here, the file gone or still there; if it can be
                    // read, its content must be the complete old one.
                    if (read(child(top, "GONE.BIN"), data)) {
                        EXPECT_EQ(data, gone) << "GONE.BIN is neither there nor whole";
                    }
                    if (read(child(top, "NEW.BIN"), data)) {
                        EXPECT_EQ(data, fresh) << "NEW.BIN is neither absent nor whole";
                    }
                    if (read(child(child(top, "DIR"), "COPY.TXT"), data)) {
                        EXPECT_EQ(data, old) << "COPY.TXT is neither absent nor whole";
                    }
                    v->unmount();
                    ++states;
                }
            }
            // Ends the step: its writes become part of the medium, and the next step's cuts start
            // from there.
            fs->barrier(true);
            EXPECT_EQ(device->pendingBlocks(), 0u);
        }
        // 1 + 24 + 24 cuts for each of three steps, 147 in all. The count shows that no round was
        // skipped, the torn ones included.
        EXPECT_EQ(states, 3u * 49);
        // After a sync everything is there.
        fs->barrier(true);
        MemoryDevicePtr after = device->crash(CrashDevice::Cut::DropAll, random);
        FatFilesystemPtr v = open(c.type, FatTest::nodeOn(after));
        ASSERT_TRUE(v->mount(MountMode::Writable, MountForce::None));
        FatDirectoryEntryPtr top = FatDirectoryEntryPtr::dynamicCast(v->getRootDirectory());
        std::vector<uint8_t> data;
        EXPECT_TRUE(read(child(top, "NEW.BIN"), data) && data == fresh);
        EXPECT_TRUE(read(child(child(top, "DIR"), "COPY.TXT"), data) && data == old);
        EXPECT_FALSE(child(top, "GONE.BIN"));
        FatCheck check(*v);
        // Nothing is tolerated here, unlike after a cut: once synced, lost clusters or a differing
        // table copy would be real faults.
        EXPECT_TRUE(check.run().empty());
        v->unmount();
        fs->unmount();
    }
}
