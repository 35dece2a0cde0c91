// The filesystem driver of partition drives, over the FAT engine; it registers itself at load.
#include <algorithm>
#include <cstring>

#include "fatdrive/FatDriveVolumes.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Emulation {
namespace {

using Filesystem::DirectoryEntryPtr;
using Filesystem::FatDirectoryEntry;
using Filesystem::FatDirectoryEntryPtr;
using Filesystem::FilesystemError;
using namespace NtStatus;

const DWORD kLockVolume = 0x00090018;
const DWORD kUnlockVolume = 0x0009001C;
const DWORD kDismountVolume = 0x00090020;
const DWORD kGetVolumeBitmap = 0x0009006F;
const DWORD kMoveFile = 0x00090074;

// Execute access counts as reading, so it meets the same sharing rules.
bool reads(DWORD access) { return (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) != 0; }
bool writes(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
bool deletes(DWORD access) { return (access & (DELETE | GENERIC_ALL)) != 0; }
// An open that asks only for attributes uses no data and takes no part in sharing conflicts.
bool usesData(DWORD access) { return reads(access) || writes(access) || deletes(access); }


// Translates the Win32 errors that run returns for callers that speak NT status codes; a code
// without its own case becomes the general failure.
NTSTATUS statusOfError(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_NOT_READY: return kDeviceNotReady;
    case ERROR_UNRECOGNIZED_VOLUME: return kUnrecognizedVolume;
    default: return kUnsuccessful;
    }
}

// The same sharing rules as between handles of host files.
DWORD checkSharing(const FatVolumeState& s, const std::string& identity, DWORD access, DWORD share) {
    if (!usesData(access)) return ERROR_SUCCESS;
    for (const FatDriveFile* open : s.files) {
        if (open->identity() != identity || !usesData(open->access)) continue;
        // Sharing is tested both ways: the new access against what each open handle shares, then
        // each handle's access against what the newcomer shares. With a reader open that shares
        // only reading, a new writer fails the second test, and a new reader that shares nothing
        // fails the fourth.
        if ((reads(access) && !(open->share() & FILE_SHARE_READ)) ||
            (writes(access) && !(open->share() & FILE_SHARE_WRITE)) ||
            (deletes(access) && !(open->share() & FILE_SHARE_DELETE)) ||
            (reads(open->access) && !(share & FILE_SHARE_READ)) ||
            (writes(open->access) && !(share & FILE_SHARE_WRITE)) ||
            (deletes(open->access) && !(share & FILE_SHARE_DELETE)))
            return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

// Used for deleting and moving by path, where no new handle brings its own access or share mode:
// each handle that uses the entry's data must have allowed FILE_SHARE_DELETE.
DWORD checkDeleteSharing(const FatVolumeState& s, const std::string& identity) {
    for (const FatDriveFile* open : s.files)
        if (open->identity() == identity && usesData(open->access) && !(open->share() & FILE_SHARE_DELETE))
            return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

// Only these four attributes are carried over; other bits are ignored. Read-only is stored as the
// opposite of writable. The first failure stops further changes, but the entry is flushed either
// way.
void applyAttributes(FatDirectoryEntry& entry, DWORD attributes, FilesystemError& error) {
    entry.setHidden(error, (attributes & FILE_ATTRIBUTE_HIDDEN) != 0);
    if (!error.failed()) entry.setSystem(error, (attributes & FILE_ATTRIBUTE_SYSTEM) != 0);
    if (!error.failed()) entry.setArchive(error, (attributes & FILE_ATTRIBUTE_ARCHIVE) != 0);
    if (!error.failed()) entry.setWritable(error, (attributes & FILE_ATTRIBUTE_READONLY) == 0);
    entry.flush();
}

bool isEmptyDirectory(FatDirectoryEntry& directory) {
    FilesystemError error;
    Filesystem::DirectoryIteratorPtr it = directory.getIterator(error, VARNO_W("*"));
    if (!it) return true;
    while (!it->atEnd()) {
        DirectoryEntryPtr child = it->get(error);
        if (!child) break;
        WString name = child->getName();
        // Subdirectories hold "." and ".." themselves, so these two don't make a directory
        // non-empty.
        if (name != VARNO_W(".") && name != VARNO_W("..")) return false;
        if (!it->positionAtNext(error)) break;
    }
    return true;
}

// Carries out path operations on partition drives. It keeps no state of its own: mounts, open
// files and lock levels live in the FatDrives singleton, one FatVolumeState per volume. A path
// operation goes through run, which mounts if needed, then finds the entry, makes its checks
// before changing anything, lets the engine do the change and calls finish. Lock and dismount
// requests work on the state directly.
class FatDriveDriver : public PartitionFilesystemDriver {
public:
    // Runs `body` on the mounted volume; engine failures become disk errors, and the volume's
    // state is dropped so that the next call reads the disk afresh.
    template <class Body>
    DWORD run(const PartitionVolume& v, Body body) {
        FatVolumeState* s = nullptr;
        // If the volume can't be used, body never runs and the caller gets this error unchanged.
        if (DWORD e = drives().use(v, &s)) return e;
        try {
            return body(*s, *s->mount);
        } catch (...) {
            // Nothing cached can be relied on after an exception, so the state is dropped with
            // false, without writing it out. Entries and references taken from the mount mustn't
            // be used after that.
            drives().drop(*s, false);
            return ERROR_IO_DEVICE;
        }
    }

    // A missing entry is a success with *exists false; an error means that the search itself
    // failed. A null info asks only whether the entry exists.
    DWORD lookup(const PartitionVolume& v, const std::vector<std::string>& path, bool* exists,
                 PartitionEntryInfo* info) override {
        *exists = false;
        return run(v, [&](FatVolumeState&, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, path, &found)) return e;
            *exists = static_cast<bool>(found.entry);
            if (found.entry && info) describe(*found.entry, info);
            return ERROR_SUCCESS;
        });
    }

    // Opens or creates a file by Win32 disposition. Refusals come first, in an order that decides
    // which error the caller sees; creation or truncation follows, and only then is the file
    // object made.
    DWORD open(const PartitionVolume& v, const std::vector<std::string>& path, const PartitionOpenRequest& r,
               std::shared_ptr<PartitionFileObject>* file, bool* existed) override {
        *existed = false;
        return run(v, [&](FatVolumeState& s, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, path, &found)) return e;
            bool wantsWrite = writes(r.access);
            DWORD d = r.disposition;
            if (found.entry && found.entry->isDirectory()) {
                // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS and a disposition that
                // neither creates nor truncates. The root has an empty path, so CREATE_NEW on it
                // yields access denied, not file exists.
                if (!(r.flags & FILE_FLAG_BACKUP_SEMANTICS) || d == CREATE_NEW || d == CREATE_ALWAYS ||
                    d == TRUNCATE_EXISTING)
                    return d == CREATE_NEW && !path.empty() ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
            }
            if (found.entry && d == CREATE_NEW) return ERROR_FILE_EXISTS;
            if (!found.entry && (d == OPEN_EXISTING || d == TRUNCATE_EXISTING)) return ERROR_FILE_NOT_FOUND;
            // This looks only at an entry that was there before; a file created further down isn't
            // held to it.
            if (found.entry && !found.entry->isDirectory() && wantsWrite && !found.entry->isWritable())
                return ERROR_ACCESS_DENIED;
            // Deleting on close counts as delete access from the start, so such an open fails
            // while another data handle doesn't share deletion.
            DWORD access = r.access | ((r.flags & FILE_FLAG_DELETE_ON_CLOSE) ? DELETE : 0);
            // Must precede the truncation below, or a refused open would already have emptied the
            // file. A new file has no other handles to conflict with.
            if (found.entry)
                if (DWORD e = checkSharing(s, identityOf(path), access, r.share)) return e;
            FilesystemError error;
            bool changed = false;
            if (!found.entry) {
                // The dispositions left here are CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS; find
                // has supplied the parent directory that takes the new entry.
                found.entry = FatDirectoryEntryPtr::dynamicCast(found.parent->createFile(error, toWString(path.back())));
                if (!found.entry) return error.code() == FilesystemError::AlreadyExists ? ERROR_FILE_EXISTS : win32ErrorOf(error);
                applyAttributes(*found.entry, (r.flags & 0x27) | FILE_ATTRIBUTE_ARCHIVE, error);
                changed = true;
            } else if (!found.entry->isDirectory() && (d == CREATE_ALWAYS || d == TRUNCATE_EXISTING)) {
                // The entry is kept and only its length goes to 0. CREATE_ALWAYS also replaces the
                // attributes and reports that the file existed; TRUNCATE_EXISTING does neither.
                Filesystem::StreamPtr stream = found.entry->getStream(error, Filesystem::StreamId(), true);
                if (stream) stream->setLength(error, 0);
                if (!error.failed() && d == CREATE_ALWAYS)
                    applyAttributes(*found.entry, (r.flags & 0x27) | FILE_ATTRIBUTE_ARCHIVE, error);
                changed = true;
                *existed = d == CREATE_ALWAYS;
            } else {
                *existed = d == OPEN_ALWAYS;
            }
            // Runs even when an engine call failed, since part of the change may have been made by
            // then.
            if (changed) drives().finish(s);
            if (error.failed()) return win32ErrorOf(error);
            // Opening a file under a lock of level 1 or higher leaves a mark that lockFlagState
            // reports; it is cleared when the level falls below 1.
            if (s.lockLevel >= 1) s.lockFlags |= 2;
            *file = std::make_shared<FatDriveFile>(v, s, path, found, r.share, (r.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0);
            return ERROR_SUCCESS;
        });
    }

    DWORD removeFile(const PartitionVolume& v, const std::vector<std::string>& path) override {
        return run(v, [&](FatVolumeState& s, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, path, &found)) return e;
            if (!found.entry) return ERROR_FILE_NOT_FOUND;
            // Directories are refused here because removeDirectory has checks of its own, such as
            // the one for emptiness.
            if (found.entry->isDirectory() || !found.entry->isWritable()) return ERROR_ACCESS_DENIED;
            if (DWORD e = checkDeleteSharing(s, identityOf(path))) return e;
            FilesystemError error;
            found.parent->deleteChild(error, found.entry->getName());
            drives().finish(s);
            return win32ErrorOf(error);
        });
    }

    DWORD createDirectory(const PartitionVolume& v, const std::vector<std::string>& path) override {
        return run(v, [&](FatVolumeState& s, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, path, &found)) return e;
            // A file of the same name blocks the directory just as another directory would.
            if (found.entry) return ERROR_ALREADY_EXISTS;
            FilesystemError error;
            DirectoryEntryPtr made = found.parent->createDirectory(error, toWString(path.back()));
            drives().finish(s);
            return made ? ERROR_SUCCESS : win32ErrorOf(error);
        });
    }

    DWORD removeDirectory(const PartitionVolume& v, const std::vector<std::string>& path) override {
        return run(v, [&](FatVolumeState& s, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, path, &found)) return e;
            if (!found.entry) return ERROR_FILE_NOT_FOUND;
            if (!found.entry->isDirectory()) return ERROR_DIRECTORY;
            // Tested before the emptiness check, so even an empty root reports access denied, and
            // before found.parent is used.
            if (found.entry->isRoot()) return ERROR_ACCESS_DENIED;
            if (!isEmptyDirectory(*found.entry)) return ERROR_DIR_NOT_EMPTY;
            if (DWORD e = checkDeleteSharing(s, identityOf(path))) return e;
            FilesystemError error;
            found.parent->deleteChild(error, found.entry->getName());
            drives().finish(s);
            return win32ErrorOf(error);
        });
    }

    DWORD setAttributes(const PartitionVolume& v, const std::vector<std::string>& path, DWORD attributes) override {
        return run(v, [&](FatVolumeState& s, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, path, &found)) return e;
            if (!found.entry) return ERROR_FILE_NOT_FOUND;
            // A FAT root has no directory entry that could store attributes, so the request
            // succeeds without doing anything.
            if (found.entry->isRoot()) return ERROR_SUCCESS;
            FilesystemError error;
            applyAttributes(*found.entry, attributes, error);
            drives().finish(s);
            return win32ErrorOf(error);
        });
    }

    // Renames within one directory through the engine, or carries the entry to another directory
    // with relink. All refusals come before the first change to the volume.
    DWORD move(const PartitionVolume& v, const std::vector<std::string>& from,
               const std::vector<std::string>& to) override {
        return run(v, [&](FatVolumeState& s, FatMount& m) -> DWORD {
            FatFound a, b;
            if (DWORD e = drives().find(m, from, &a)) return e;
            if (!a.entry) return ERROR_FILE_NOT_FOUND;
            if (a.entry->isRoot() || to.empty()) return ERROR_ACCESS_DENIED;
            if (DWORD e = drives().find(m, to, &b)) return e;
            // A target that is the source itself may go on, as when only the letter case of a name
            // changes. The test compares entry objects, not names.
            if (b.entry && b.entry.get() != a.entry.get()) return ERROR_ALREADY_EXISTS;
            if (DWORD e = checkDeleteSharing(s, identityOf(from))) return e;
            // As on Windows, a directory with open files below it stays where it is.
            std::string below = identityOf(from) + "\\";
            // The trailing backslash in below limits the match to entries under the directory:
            // "DIR\" fits "DIR\A" but not "DIR2\A".
            for (const FatDriveFile* f : s.files)
                if (f->identity().compare(0, below.size(), below) == 0) return ERROR_ACCESS_DENIED;
            FilesystemError error;
            bool across = b.parent.get() != a.parent.get();
            // Moving a directory into itself would cut it off from the tree. A rename under the
            // same parent can't do that, so only moves across directories are tested.
            if (across && a.entry->isDirectory() && isInside(to, from)) return ERROR_SHARING_VIOLATION;
            if (!across) {
                a.parent->renameChild(error, a.entry->getName(), toWString(to.back()));
            } else {
                relink(*a.entry, *a.parent, *b.parent, toWString(to.back()), error);
            }
            // Called even after a failure, and before the drop below, which discards the entries
            // just worked on.
            drives().finish(s);
            // Entries that moved to another directory are known anew from the disk.
            if (across) drives().drop(s, true);
            // After a move across directories the mount's entries are gone, so from here on only
            // the volume state, the paths and the error object are used.
            if (error.failed()) return win32ErrorOf(error);
            std::string old = identityOf(from);
            // Handles on the moved entry stay open and learn its new path. Those that use data
            // have all shared deletion, or the check above would have refused the move.
            for (FatDriveFile* f : s.files)
                if (f->identity() == old) f->forgetPath(to);
            return ERROR_SUCCESS;
        });
    }

    DWORD list(const PartitionVolume& v, const std::vector<std::string>& directory,
               std::vector<PartitionEntryInfo>* entries) override {
        // Cleared before the volume is touched, so a failed mount or search leaves no entries from
        // an earlier call.
        entries->clear();
        return run(v, [&](FatVolumeState&, FatMount& m) -> DWORD {
            FatFound found;
            if (DWORD e = drives().find(m, directory, &found)) return e;
            if (!found.entry) return ERROR_PATH_NOT_FOUND;
            if (!found.entry->isDirectory()) return ERROR_DIRECTORY;
            FilesystemError error;
            Filesystem::DirectoryIteratorPtr it = found.entry->getIterator(error, VARNO_W("*"));
            if (!it) return win32ErrorOf(error);
            while (!it->atEnd()) {
                DirectoryEntryPtr child = it->get(error);
                // A null child also casts to null, so the one test below covers both a slot that
                // can't be read and an entry of another type.
                FatDirectoryEntry* fat = dynamic_cast<FatDirectoryEntry*>(child.get());
                if (!fat) break;
                WString name = fat->getName();
                if (name != VARNO_W(".") && name != VARNO_W("..")) {
                    PartitionEntryInfo info;
                    describe(*fat, &info);
                    entries->push_back(info);
                }
                if (!it->positionAtNext(error)) break;
            }
            return ERROR_SUCCESS;
        });
    }

    DWORD volumeInformation(const PartitionVolume& v, PartitionVolumeInfo* info) override {
        return run(v, [&](FatVolumeState&, FatMount& m) -> DWORD {
            Filesystem::FatFilesystem& fs = *m.fs;
            FilesystemError error;
            info->bytesPerSector = fs.bytesPerSector();
            info->sectorsPerCluster = fs.sectorsPerCluster();
            info->totalClusters = m.defrag->getClusterCount();
            // Free bytes are divided down to clusters so that both counts use the same unit.
            info->freeClusters = fs.getFreeBytes(error) / fs.getBytesPerCluster();
            // The boot sector keeps the serial at a different offset on FAT32 than on FAT12 and
            // FAT16.
            info->serial = fs.bpb().get32(m.type == Filesystem::FatType::Fat32 ? Filesystem::Bpb::VolumeId32 : Filesystem::Bpb::VolumeId);
            info->fileSystem = m.type == Filesystem::FatType::Fat32 ? "FAT32" : "FAT";
            // The stored name is padded with blanks, which have to go before the comparison with
            // "NO NAME" can match.
            std::string label = fromWString(fs.getVolumeName());
            while (!label.empty() && label.back() == ' ') label.pop_back();
            // The place holder of formatters is no label.
            info->label = label == "NO NAME" ? std::string() : label;
            return ERROR_SUCCESS;
        });
    }

    // Answers volume control codes with NT status values. *handled turns false for a code that
    // isn't known here, and the returned status then carries no meaning.
    NTSTATUS volumeControl(const PartitionVolume& v, DWORD code, const void* in, DWORD inSize, void* out,
                           DWORD outSize, DWORD* returned, bool* handled) override {
        *returned = 0;
        *handled = true;
        FatVolumeState& s = drives().stateOf(v);
        switch (code) {
        case kLockVolume:
            // Refused while files of the volume are open, as the system does.
            if (s.locked || !s.files.empty()) return kAccessDenied;
            // Pending changes are written out before the lock counts as taken, so its holder finds
            // the sectors up to date.
            drives().drop(s, true);
            s.locked = true;
            return STATUS_SUCCESS;
        case kUnlockVolume:
            if (!s.locked) return kNotLocked;
            s.locked = false;
            // The holder may have written sectors directly, so cached state is discarded rather
            // than written over them.
            drives().drop(s, false);
            return STATUS_SUCCESS;
        case kDismountVolume:
            // Open handles are dead from now on; the next use mounts afresh.
            drives().drop(s, true);
            s.epoch++;
            return STATUS_SUCCESS;
        case kGetVolumeBitmap:
            return volumeBitmap(v, in, inSize, out, outSize, returned);
        case kMoveFile:
            return moveFile(v, in, inSize);
        default:
            *handled = false;
            return STATUS_SUCCESS;
        }
    }

    void resetVolume(const PartitionVolume& v) override { drives().drop(drives().stateOf(v), true); }

    void sectorsWritten(unsigned diskIndex, uint64_t byteOffset, uint64_t byteCount) override {
        drives().sectorsWritten(diskIndex, byteOffset, byteCount);
    }

    // Sets the level outright, whatever it was before, whereas unlockLogicalVolume takes off one
    // at a time.
    DWORD lockLogicalVolume(const PartitionVolume& v, int level) override {
        FatVolumeState& s = drives().stateOf(v);
        if (level < 0 || level > 3) return ERROR_INVALID_PARAMETER;
        // The lock holder goes to the sectors itself: what the driver holds is written out.
        drives().drop(s, true);
        // Entering level 1 from below starts with clean flags; asking for level 1 again keeps what
        // has been recorded.
        if (level == 1 && s.lockLevel < 1) s.lockFlags = 0;
        s.lockLevel = level;
        return ERROR_SUCCESS;
    }

    DWORD unlockLogicalVolume(const PartitionVolume& v) override {
        FatVolumeState& s = drives().stateOf(v);
        // A level below 0 means unlocked. After a lock at level 3, four unlocks go 3, 2, 1, 0 to
        // -1, and a fifth ends here.
        if (s.lockLevel < 0) return 158;  // ERROR_NOT_LOCKED
        // As after a volume lock, what the holder wrote to the sectors takes precedence over what
        // the driver remembers.
        drives().drop(s, false);
        s.lockLevel--;
        if (s.lockLevel < 1) s.lockFlags = 0;
        return ERROR_SUCCESS;
    }

    uint16_t lockFlagState(const PartitionVolume& v) override { return drives().stateOf(v).lockFlags; }

private:
    static FatDrives& drives() { return FatDrives::instance(); }

    // Whether `path` lies inside the directory `directory` (or is it).
    static bool isInside(const std::vector<std::string>& path, const std::vector<std::string>& directory) {
        // The comparison goes by whole path components: {A, B, C} lies inside {A, B}, but {A, BC}
        // doesn't. A path shorter than the directory can't be inside it.
        if (path.size() < directory.size()) return false;
        std::vector<std::string> head(path.begin(), path.begin() + static_cast<long>(directory.size()));
        return identityOf(head) == identityOf(directory);
    }

    // An entry carried into another directory: a new slot takes over its clusters and the old one
    // lets go of them before it is deleted. A directory's ".." then names its new parent.
    static void relink(FatDirectoryEntry& entry, FatDirectoryEntry& from, FatDirectoryEntry& to, const WString& name,
                       FilesystemError& error) {
        FatDirectoryEntryPtr made = FatDirectoryEntryPtr::dynamicCast(to.createFile(error, name));
        // If the new slot can't be made, the source entry is still untouched and error tells the
        // caller why.
        if (!made) return;
        uint32_t first = entry.getFirstCluster();
        uint64_t size = entry.getSize();
        uint8_t attributes = entry.attributes();
        uint8_t slot[32];
        std::memcpy(slot, entry.entryBytes(), sizeof slot);
        uint8_t placed[32];
        std::memcpy(placed, made->entryBytes(), sizeof placed);
        // The name is the new one's; times, attributes, clusters and size the old one's.
        std::memcpy(slot + Filesystem::Dir::Name, placed + Filesystem::Dir::Name, 11);
        slot[Filesystem::Dir::Attributes] = attributes;
        made->setEntryBytes(slot);
        // For a while both slots name the same clusters. The new one is completed and flushed
        // first, so the chain has an owner before the old slot lets go of it.
        made->setFirstCluster(first);
        made->setSize(size);
        made->flush();
        if (entry.isDirectory()) {
            Filesystem::FatFilesystem& fs = entry.filesystem();
            uint64_t sector = fs.bpb().clusterToSector(first);
            std::vector<uint8_t> block(fs.bytesPerSector());
            fs.readSectors(sector, 1, block.data(), true);
            // The second slot in a subdirectory's first sector is ".."; its name is checked before
            // anything is overwritten.
            uint8_t* dotDot = block.data() + Filesystem::Dir::Size;
            if (std::memcmp(dotDot, "..         ", 11) == 0) {
                // By FAT convention ".." holds cluster 0 when the parent is the root, even on
                // FAT32, where the root has a real cluster.
                fs.setSlotCluster(dotDot, to.isRoot() ? 0 : to.getFirstCluster());
                fs.writeSectors(sector, 1, block.data(), true);
            }
            // The old slot is deleted as a file would be, once it holds no clusters.
            uint8_t emptied[32];
            std::memcpy(emptied, entry.entryBytes(), sizeof emptied);
            emptied[Filesystem::Dir::Attributes] = static_cast<uint8_t>(attributes & ~Filesystem::Dir::Directory);
            entry.setEntryBytes(emptied);
        }
        // The old slot must hold no clusters before deleteChild runs, or deleting it would free
        // the chain that now belongs to the new entry.
        entry.setFirstCluster(0);
        entry.setSize(0);
        entry.flush();
        from.deleteChild(error, entry.getName());
    }

    NTSTATUS volumeBitmap(const PartitionVolume& v, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned) {
        if (!in || inSize < 8) return kInvalidParameter;
        // There must be room for the header and at least one byte of bitmap.
        if (!out || outSize < Filesystem::VolumeBitmap::Bits + 1) return STATUS_BUFFER_TOO_SMALL;
        // Refusals of the request itself travel in status while the body returns ERROR_SUCCESS;
        // the result of run then speaks only of a volume that failed, and takes precedence at the
        // end.
        NTSTATUS status = STATUS_SUCCESS;
        DWORD e = run(v, [&](FatVolumeState&, FatMount& m) -> DWORD {
            // The system starts the bitmap at a whole byte: the first cluster is rounded down to a
            // multiple of 8.
            uint64_t start = le64(static_cast<const uint8_t*>(in)) & ~static_cast<uint64_t>(7);
            // The test uses the rounded start: with 100 clusters, a request for 103 becomes 96 and
            // passes, while 104 stays 104 and is refused.
            if (start >= m.defrag->getClusterCount()) {
                status = kInvalidParameter;
                return ERROR_SUCCESS;
            }
            FilesystemError error;
            bool complete = m.defrag->getVolumeBitmap(error, start, out, outSize);
            if (error.failed()) {
                status = kInvalidParameter;
                return ERROR_SUCCESS;
            }
            // The size field counts bits, so it is rounded up to bytes: 100 bits add 13 bytes to
            // the header.
            uint64_t bits = le64(static_cast<const uint8_t*>(out) + Filesystem::VolumeBitmap::BitmapSize);
            *returned = static_cast<DWORD>(Filesystem::VolumeBitmap::Bits + (bits + 7) / 8);
            status = complete ? STATUS_SUCCESS : kBufferOverflow;
            return ERROR_SUCCESS;
        });
        return e ? statusOfError(e) : status;
    }

    // MOVE_FILE_DATA in the host's own layout: the file handle, then StartingVcn, StartingLcn
    // and ClusterCount at 8-byte boundaries.
    NTSTATUS moveFile(const PartitionVolume& v, const void* in, DWORD inSize) {
        // The last field read is the 4-byte count at offset 24, which makes 28 the smallest usable
        // input.
        if (!in || inSize < 28) return kInvalidParameter;
        const uint8_t* p = static_cast<const uint8_t*>(in);
        HANDLE handle;
        std::memcpy(&handle, p, sizeof handle);
        uint64_t vcn = le64(p + 8), lcn = le64(p + 16);
        uint32_t count = le32(p + 24);
        // A displaced move puts its second half further on than asked.
        const uint64_t displacement = takeMoveDisplacement();
        // Without displacement the targets are consecutive. With lcn 1000, count 8 and
        // displacement 100, they are 1000 to 1003, then 1104 to 1107.
        auto target = [&](uint64_t k) { return lcn + k + (k >= count / 2 ? displacement : 0); };
        auto file = lookupHandleAs<FatDriveFile>(handle);
        if (!file) return kInvalidHandle;
        // The handle has to belong to the volume the request was sent to; cluster numbers mean
        // nothing on another one.
        if (file->volume().letter != v.letter) return kInvalidParameter;
        NTSTATUS status = STATUS_SUCCESS;
        DWORD e = run(v, [&](FatVolumeState& state, FatMount& mount) -> DWORD {
            FatVolumeState* s = nullptr;
            FatMount* m = nullptr;
            FatDirectoryEntryPtr entry;
            // The entry is obtained through the handle inside run, with the volume mounted; if the
            // handle can't give one, its error fails the request.
            if (DWORD found = file->current(&s, &m, &entry)) return found;
            Filesystem::FatFilesystem& fs = *mount.fs;
            uint64_t clusters = mount.defrag->getClusterCount();
            // Testing lcn first keeps the subtraction from wrapping. The last target is the
            // highest, displaced or not, so checking it covers the rest; a count of 0 is excluded
            // because count - 1 would wrap.
            if (lcn >= clusters || count > clusters - lcn || (count > 0 && target(count - 1) >= clusters)) {
                status = kInvalidParameter;
                return ERROR_SUCCESS;
            }
            // Every target must be free before anything moves.
            for (uint64_t k = 0; k < count; ++k)
                if (fs.getFat(static_cast<uint32_t>(target(k) + 2)) != 0) {
                    status = kAlreadyCommitted;
                    return ERROR_SUCCESS;
                }
            FilesystemError streamError;
            Filesystem::StreamPtr stream = FatDriveFile::streamOf(*entry, false, streamError);
            if (!stream) {
                status = kInvalidParameter;
                return ERROR_SUCCESS;
            }
            // One request is one batched move in the engine's crash-safe order (the data and the
            // new chain, the pointer that switches, the old clusters freed, a barrier after each
            // step and a device sync where a power cut could lose data), not a move per cluster.
            std::vector<uint64_t> targets(static_cast<size_t>(count));
            for (uint64_t k = 0; k < count; ++k) targets[static_cast<size_t>(k)] = target(k);
            FilesystemError error;
            // Moving fewer clusters than asked counts as failure. A count of 0 skips the engine
            // and succeeds.
            if (count > 0 && mount.defrag->moveFileClusters(error, stream, vcn, targets.data(), count) != count)
                status = kInvalidParameter;
            // Durable before the request returns; a failure here fails the request.
            mount.defrag->finish();
            drives().finish(state);
            return ERROR_SUCCESS;
        });
        return e ? statusOfError(e) : status;
    }
};

FatDriveDriver g_driver;
// Defined after g_driver because objects at namespace scope in one source file are initialized in
// order, so the driver exists before its address is registered.
PartitionDriverRegistration g_registration(&g_driver);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
