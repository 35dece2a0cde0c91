// Mounts an arbitrary image as every FAT type and NTFS. First read-only: lists every directory,
// reads every file whole and runs the consistency check, and none of that may write a block.
// Then writable, and changes the volume a little. Nothing may crash, hang or leak.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "core/GeneralException.h"
#include "disk/BlockDevice.h"
#include "disk/IoRequest.h"
#include "disk/IoRequestHandler.h"
#include "disk/PartitionNodeGeneric.h"
#include "disk/XDiskError.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FatCheck.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"

using namespace Varno;

namespace {

// The input is the start of a 70 MB volume; the rest reads as zeros, and writes stay in memory.
class ImageDevice : public Disk::BlockDevice, public Disk::IoRequestHandler {
public:
    ImageDevice(const uint8_t* data, size_t size) : input_(data, data + size) {}
    uint64_t getBytesPerBlock() override { return 512; }
    uint64_t getBlockCount() override { return kBlocks; }
    // The request calls back the handler for its own kind, so the overrides below do the work.
    void handleIoRequest(Disk::IoRequest& request) override { request.dispatch(*this); }
    bool handleRead(Disk::IoRequestRead& r) override {
        check(r.block, r.count);
        for (uint64_t i = 0; i < r.count; ++i) {
            uint8_t* out = r.buffer + i * 512;
            auto it = written_.find(r.block + i);
            // A block written earlier hides the input completely, since handleWrite stores whole
            // blocks.
            if (it != written_.end()) {
                std::memcpy(out, it->second.data(), 512);
                continue;
            }
            std::memset(out, 0, 512);
            uint64_t at = (r.block + i) * 512;
            // Only the part of the block inside the input is copied over the zeros. With 700 input
            // bytes, block 1 starts at 512 and gets 188 bytes, the other 324 staying zero; block 2
            // starts at 1024 and is all zeros.
            if (at < input_.size()) std::memcpy(out, input_.data() + at, static_cast<size_t>(std::min<uint64_t>(512, input_.size() - at)));
        }
        return true;
    }
    bool handleWrite(Disk::IoRequestWrite& r) override {
        check(r.block, r.count);
        // Counts blocks, not requests, and counts a rewritten block again. The read-only phase
        // depends on this staying 0.
        writes_ += r.count;
        for (uint64_t i = 0; i < r.count; ++i) {
            std::vector<uint8_t>& block = written_[r.block + i];
            block.assign(r.buffer + i * 512, r.buffer + (i + 1) * 512);
        }
        return true;
    }
    bool handleLock(Disk::IoRequestLock& r) override {
        // Granted without keeping any state; reads and writes do not look at the lock.
        r.locked = true;
        return true;
    }
    bool handleUnlock(Disk::IoRequestUnlock& r) override {
        r.unlocked = true;
        return true;
    }

    uint64_t writes() const { return writes_; }

private:
    // 140000 blocks of 512 bytes are 71,680,000 bytes.
    static const uint64_t kBlocks = 140000;
    uint64_t writes_ = 0;
    void check(uint64_t block, uint64_t count) {
        // The first test keeps the subtraction from wrapping: block 139999 with a count of 2 fails
        // because only one block is left.
        if (block > kBlocks || count > kBlocks - block) throw Disk::XDiskError(VARNO_HERE, "beyond the image");
    }
    std::vector<uint8_t> input_;
    std::map<uint64_t, std::vector<uint8_t>> written_;
};

// Visits a tree in one of two ways: by default it samples the start and end of each file, and
// after readWhole it reads files from start to end. Directories and files share one visit counter,
// which bounds the work when damaged directories loop or name a great many entries.
class Reader : public Filesystem::FilesystemVisitor {
public:
    bool enterDirectory(Filesystem::DirectoryEntry& d) override {
        d.getName();
        d.getAlternateName();
        return ++visited_ < 20000;
    }
    void visitFile(Filesystem::DirectoryEntry& f) override {
        if (++visited_ > 20000) return;
        Filesystem::FilesystemError error;
        f.getModifiedDateTime();
        f.getCreationDateTime();
        Filesystem::StreamPtr s = f.getStream(error, Filesystem::StreamId(1), false);
        if (!s) return;
        uint64_t size = s->getLength();
        if (!whole_) {
            uint64_t want = size < sizeof(buffer_) ? size : sizeof(buffer_);
            s->readAt(error, 0, buffer_, want);
            // Samples the tail without reading the middle. The size test keeps the subtraction
            // from wrapping; for a file of 1500 bytes the read starts at 500 and overlaps the
            // first one.
            if (size > 1000) s->readAt(error, size - 1000, buffer_, 1000);
            return;
        }
        // The whole file, until a read fails; the total is bounded so that one input stays quick.
        for (uint64_t at = 0; at < size && budget_ > 0;) {
            // Asks for a full buffer even near the end, so the position advances by the count
            // returned, not by the count asked for.
            uint64_t n = s->readAt(error, at, buffer_, sizeof(buffer_));
            // Without the test for 0, a file whose recorded length exceeds what can be read would
            // loop forever.
            if (n == 0 || error.failed()) break;
            at += n;
            // Clamped at 0 because the budget is unsigned. It is 64 MiB for the whole Reader, not
            // for each file.
            budget_ -= n < budget_ ? n : budget_;
        }
    }
    void readWhole() { whole_ = true; }

private:
    int visited_ = 0;
    bool whole_ = false;
    uint64_t budget_ = 64ull << 20;
    uint8_t buffer_[65536];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Core::AtExitManager call;
    // This reference keeps the device at hand for the write count after the read-only mount is
    // gone; both nodes below use the same device.
    Core::CountedPtr<ImageDevice> device(new ImageDevice(data, size));
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, 4, std::string()));
    try {
        Filesystem::FilesystemManager& manager = Filesystem::FilesystemManager::instance();
        // These probes run before the mount on the same device, so the write check below covers
        // them as well.
        manager.getFilesystemTypeNumber(node);
        manager.getVolumeName(node);
        Filesystem::FilesystemError error;
        {
            // Reading never writes: not a block, not even the access dates.
            Disk::PartitionNodePtr reading(new Disk::PartitionNodeGeneric(device, 2, 4, std::string()));
            Filesystem::FileBasedFilesystemPtr ro = Filesystem::FilesystemMounter::instance().mount(
                error, reading, false, Filesystem::MountMode::ReadOnly, Filesystem::MountForce::EvenIfDirty);
            if (ro) {
                // Failures are caught here and not only by the outer handlers, so that a damaged
                // volume still reaches the write check and the writable phase.
                try {
                    ro->getVolumeName();
                    ro->getFreeBytes(error);
                    Reader whole;
                    whole.readWhole();
                    ro->getRootDirectory()->accept(whole);
                    Filesystem::FatFilesystemPtr fat = Filesystem::FatFilesystemPtr::dynamicCast(ro);
                    // The cast gives null for a filesystem that is not FAT, and the check is then
                    // skipped.
                    if (fat) Filesystem::FatCheck(*fat).run();
                } catch (const Disk::XDiskError&) {
                } catch (const Core::XRuntime&) {
                }
                // The filesystem reference is dropped before the mounter is told about the node,
                // and both happen before the same device is mounted again as writable.
                ro.reset();
                Filesystem::FilesystemMounter::instance().onPrepareForFormat(reading);
            }
            if (device->writes() != 0) __builtin_trap();
        }
        Filesystem::FileBasedFilesystemPtr fs = Filesystem::FilesystemMounter::instance().mount(
            error, node, false, Filesystem::MountMode::Writable, Filesystem::MountForce::EvenIfDirty);
        if (!fs) return 0;
        fs->getVolumeName();
        fs->getFreeBytes(error);
        Filesystem::DirectoryEntryPtr root = fs->getRootDirectory();
        // A new Reader starts with fresh counters and, without readWhole, only samples the files.
        Reader reader;
        root->accept(reader);
        Filesystem::DirectoryEntryPtr file = root->createFile(error, VARNO_W("Fuzzed file name.txt"));
        if (file) {
            Filesystem::StreamPtr s = file->getStream(error, Filesystem::StreamId(1), true);
            static const uint8_t bytes[3000] = {1, 2, 3};
            // Starting at 100 leaves a gap at the front of the new file, and the data ends at byte
            // 3100, so the write spans several sectors.
            if (s) s->writeAt(error, 100, bytes, sizeof(bytes));
            // The stream and the entry are released before the file they refer to is renamed and
            // deleted.
            s.reset();
            file.reset();
            // The rename goes from a name that needs long-name entries on FAT to one that fits
            // 8.3. Results are not checked, since a damaged volume may refuse any of these steps.
            root->renameChild(error, VARNO_W("Fuzzed file name.txt"), VARNO_W("RENAMED.TXT"));
            root->deleteChild(error, VARNO_W("RENAMED.TXT"));
        }
        Filesystem::DirectoryEntryPtr dir = root->createDirectory(error, VARNO_W("NEWDIR"));
        fs->setVolumeName(error, VARNO_W("FUZZ"));
        // Flushing inside the try lets a failure at this point reach the handlers below.
        fs->flush();
    } catch (const Disk::XDiskError&) {
        // A damaged volume may point outside the device: that is a reported failure, not a crash.
    } catch (const Core::XRuntime&) {
        // A write that would add damage to a damaged volume is refused the same way.
    }
    return 0;
}
