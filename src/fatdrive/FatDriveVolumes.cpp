/*
 * Keeps one state per drive letter and mounts the FAT volume behind it when a call needs it. A
 * call asks for the state, which compares the image's time and size with those last noted and
 * remounts if they differ, then walks a path from the root to an entry. After a change the volume
 * is flushed and the new stamp noted, in that order, so that the driver's own writes are not taken
 * for someone else's. Writes that bypass the driver drop the mount without flushing. The rest
 * converts errors, names, times and entries to their Windows forms.
 */
#include "fatdrive/FatDriveVolumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "disk/PartitionNodeGeneric.h"
#include "fatdrive/FatDriveDevice.h"
#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatBpb.h"
#include "platform/DateTimeWin32.h"

namespace Varno {
namespace Emulation {

using Filesystem::FatBpb;
using Filesystem::FatDirectoryEntry;
using Filesystem::FatDirectoryEntryPtr;
using Filesystem::FilesystemError;

namespace {

// The FAT type of the volume on `node`, and the sector its boot sector is used from, as the
// engine's own recognition decides it: by the count of data clusters. False when it is none.
bool fatTypeOf(const Disk::PartitionNodePtr& node, uint64_t blocks, Filesystem::FatType& type, uint32_t* bootSector) {
    *bootSector = 0;
    // The boot sector at block 0 is tried first. The backup is looked at if this one is not FAT at
    // all, not if it is FAT with an unfitting cluster count.
    FatBpb bpb(node, 0);
    if (bpb.isFat(blocks)) {
        uint64_t clusters = bpb.dataClusters();
        // The cluster count is tested first, so a volume below the FAT16 minimum is FAT12 whatever
        // else isFat16() looks at.
        type = clusters < FatBpb::kFat16MinClusters ? Filesystem::FatType::Fat12
               : bpb.isFat16()                       ? Filesystem::FatType::Fat16
                                                     : Filesystem::FatType::Fat32;
        // What is left over as FAT32 must also reach the FAT32 minimum. The type is set even when
        // the result is false, so callers must test the result.
        return type != Filesystem::FatType::Fat32 || clusters >= FatBpb::kFat32MinClusters;
    }
    // A FAT32 volume may be used from its backup boot sector.
    if (blocks > 6) {
        FatBpb backup(node, 6);
        if (backup.isFat(blocks) && backup.dataClusters() >= FatBpb::kFat32MinClusters) {
            *bootSector = 6;
            type = Filesystem::FatType::Fat32;
            return true;
        }
    }
    return false;
}

// Start and count are part of the key, so two partitions of one image differ: with generation 3,
// image d.img, start 63 and count 2048 it is "3|d.img|63|2048".
std::string keyOf(const PartitionVolume& v) {
    return std::to_string(machineGeneration()) + "|" + v.disk.image + "|" + std::to_string(v.start) + "|" +
           std::to_string(v.count);
}

void imageStamp(const PartitionVolume& v, int64_t* time, int64_t* size) {
    struct stat st;
    // An image that cannot be examined gets -2, which differs from the -1 of a state without a
    // stamp. A mounted volume whose image disappears therefore fails the comparison in use() and
    // is dropped.
    if (::stat(v.disk.image.c_str(), &st) != 0) {
        *time = *size = -2;
        return;
    }
    *time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    *size = static_cast<int64_t>(st.st_size);
}

}  // namespace

FatMount::~FatMount() {
    // The defragmenter writes out what is pending and unmounts; it goes before the volume.
    try {
        // Reset by hand so that an exception can be caught here, as one leaving a destructor would
        // end the process. The members then go in reverse order, fs before the node it was built
        // on.
        defrag.reset();
    } catch (...) {
    }
}

FatDrives& FatDrives::instance() {
    // Never destroyed: open handles may be closed at process exit after static objects are gone,
    // and every change is on the image already.
    static FatDrives* drives = new FatDrives();
    return *drives;
}

FatVolumeState& FatDrives::stateOf(const PartitionVolume& v) {
    // Creates the state on first use. Map elements do not move when others are added, so the
    // references and pointers handed out stay good.
    FatVolumeState& s = states_[v.letter];
    std::string key = keyOf(v);
    // A new state has an empty key, which keyOf never returns, so the first call comes through
    // here too and the epoch starts at 1.
    if (s.key != key) {
        // Another machine, or the letter moved: nothing of the old state applies.
        s.mount.reset();
        s.key = key;
        s.generation++;
        // Makes the handles already open dead. They stay in s.files, because each takes itself out
        // when it is closed.
        s.epoch++;
        s.locked = false;
        s.lockLevel = -1;
        s.lockFlags = 0;
        s.imageTime = s.imageSize = -1;
    }
    return s;
}

DWORD FatDrives::use(const PartitionVolume& v, FatVolumeState** state) {
    FatVolumeState& s = stateOf(v);
    *state = &s;
    // The state has been handed out by now, but nothing is mounted while the lock is held.
    if (s.locked) return ERROR_NOT_READY;
    int64_t time = 0, size = 0;
    imageStamp(v, &time, &size);
    if (s.mount && (time != s.imageTime || size != s.imageSize)) {
        // Somebody outside this machine changed the image.
        drop(s, false);
    }
    if (s.mount) return ERROR_SUCCESS;
    try {
        // Built apart from the state: if a step fails or throws, the half-made mount is freed here
        // and s.mount stays empty, so the next call tries again.
        std::unique_ptr<FatMount> m(new FatMount());
        m->volume = v;
        Disk::BlockDevicePtr device(new FatDriveDevice(v));
        m->node = Disk::PartitionNodePtr(new Disk::PartitionNodeGeneric(device, 2, 4, std::string(1, v.letter) + ":"));
        uint32_t bootSector = 0;
        if (!fatTypeOf(m->node, v.count, m->type, &bootSector)) return ERROR_UNRECOGNIZED_VOLUME;
        Filesystem::FilesystemRecognitionPtr record(
            new Filesystem::FilesystemRecognition(Filesystem::typeNumber(m->type), WString()));
        if (m->type == Filesystem::FatType::Fat12) m->fs = Filesystem::FatFilesystemPtr(new Filesystem::Fat12Filesystem(m->node, record));
        if (m->type == Filesystem::FatType::Fat16) m->fs = Filesystem::FatFilesystemPtr(new Filesystem::Fat16Filesystem(m->node, record));
        if (m->type == Filesystem::FatType::Fat32)
            m->fs = Filesystem::FatFilesystemPtr(new Filesystem::Fat32Filesystem(m->node, record, bootSector));
        // A volume marked for checking is still used, as Windows does.
        if (!m->fs->isUsable() || !m->fs->mount(Filesystem::MountMode::Writable, Filesystem::MountForce::EvenIfDirty))
            return ERROR_UNRECOGNIZED_VOLUME;
        // The defragmenter is made on a mounted filesystem, so this has to follow mount() above.
        if (m->type == Filesystem::FatType::Fat12) m->defrag = Core::CountedPtr<Filesystem::FatDefrag>(new Filesystem::Fat12Defrag(m->fs));
        if (m->type == Filesystem::FatType::Fat16) m->defrag = Core::CountedPtr<Filesystem::FatDefrag>(new Filesystem::Fat16Defrag(m->fs));
        if (m->type == Filesystem::FatType::Fat32) m->defrag = Core::CountedPtr<Filesystem::FatDefrag>(new Filesystem::Fat32Defrag(m->fs));
        s.mount = std::move(m);
        s.generation++;
        // This is the stamp read before mounting. If the image was changed in the meantime, the
        // next call sees a difference and mounts again.
        s.imageTime = time;
        s.imageSize = size;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_IO_DEVICE;
    }
}

// Neither the epoch nor the generation changes here, so open handles survive a drop and find their
// entries again after the next use().
void FatDrives::drop(FatVolumeState& state, bool flush) {
    if (!state.mount) return;
    // A failed flush is ignored and the volume is let go all the same.
    if (flush) {
        try {
            state.mount->fs->flush();
        } catch (...) {
        }
        state.mount.reset();
    } else {
        // What the volume holds is stale: nothing of it may reach the disk. Every call that
        // changes the volume has written it out already, so nothing is lost.
        FatMount* stale = state.mount.release();
        // Caching has to be off before the delete, because ~FatMount resets the defragmenter,
        // which writes out what is pending and would put stale data over the newer image.
        try {
            stale->fs->setNonCached();
        } catch (...) {
        }
        delete stale;
    }
    // No mount, no stamp: -1 is what a fresh state holds as well.
    state.imageTime = state.imageSize = -1;
}

void FatDrives::finish(FatVolumeState& state) {
    if (!state.mount) return;
    // Under a Windows 9x volume lock, the lock flag state tells the holder the volume changed.
    if (state.lockLevel >= 1) state.lockFlags |= 1;
    try {
        state.mount->fs->flush();
    } catch (...) {
        // After a failed flush the memory and the image may disagree, so the mount goes and the
        // next call reads the image afresh.
        drop(state, false);
        return;
    }
    imageStamp(state.mount->volume, &state.imageTime, &state.imageSize);
}

void FatDrives::sectorsWritten(unsigned diskIndex, uint64_t offset, uint64_t size) {
    for (auto& entry : states_) {
        FatVolumeState& s = entry.second;
        if (!s.mount) continue;
        const PartitionVolume& v = s.mount->volume;
        // Both ranges are half open. For a volume at bytes 1000 to 5000, a write of 1000 bytes at
        // 0 ends just before it and one at 5000 starts just after it, so both are skipped; one
        // byte at 4999 drops it.
        if (v.disk.index != diskIndex || offset >= v.byteOffset() + v.byteCount() || offset + size <= v.byteOffset())
            continue;
        drop(s, false);
    }
}

// An empty path never enters the loop and gives the root with a null parent. For A\B with B
// missing, the result is success with parent A and no entry, so a caller can create B there.
DWORD FatDrives::find(FatMount& m, const std::vector<std::string>& path, FatFound* found) {
    *found = FatFound();
    FatDirectoryEntryPtr current = FatDirectoryEntryPtr::dynamicCast(m.fs->getRootDirectory());
    if (!current) return ERROR_IO_DEVICE;
    for (size_t i = 0; i < path.size(); ++i) {
        FilesystemError error;
        FatDirectoryEntryPtr child = FatDirectoryEntryPtr::dynamicCast(current->find(error, toWString(path[i])));
        bool last = i + 1 == path.size();
        if (!child) {
            if (!last) return ERROR_PATH_NOT_FOUND;
            found->parent = current;
            return ERROR_SUCCESS;
        }
        // A file in the middle of the path counts as a missing directory.
        if (!last && !child->isDirectory()) return ERROR_PATH_NOT_FOUND;
        if (last) found->parent = current;
        current = child;
    }
    found->entry = current;
    return ERROR_SUCCESS;
}

// NoError maps to ERROR_SUCCESS, so callers can return the result after a row of engine calls
// without testing first. Codes without a case of their own become ERROR_GEN_FAILURE.
DWORD win32ErrorOf(const FilesystemError& error) {
    switch (error.code()) {
    case FilesystemError::NoError: return ERROR_SUCCESS;
    case FilesystemError::AlreadyExists: return ERROR_ALREADY_EXISTS;
    case FilesystemError::DoesNotExist: return ERROR_FILE_NOT_FOUND;
    case FilesystemError::InUse:
    case FilesystemError::ShareViolation: return ERROR_SHARING_VIOLATION;
    case FilesystemError::NotWriteable:
    case FilesystemError::NotReadable:
    case FilesystemError::RootNotDeletable:
    case FilesystemError::PermissionDenied: return ERROR_ACCESS_DENIED;
    case FilesystemError::FilesystemNotWriteable: return ERROR_WRITE_PROTECT;
    case FilesystemError::NotADirectory: return ERROR_DIRECTORY;
    case FilesystemError::DirectoryNotEmpty: return ERROR_DIR_NOT_EMPTY;
    case FilesystemError::RootDirectoryFull: return 82;  // ERROR_CANNOT_MAKE
    case FilesystemError::VolumeFull: return ERROR_DISK_FULL;
    case FilesystemError::InvalidName: return ERROR_INVALID_NAME;
    case FilesystemError::InvalidArgument:
    case FilesystemError::InvalidAttribute: return ERROR_INVALID_PARAMETER;
    case FilesystemError::BadMedium: return ERROR_CRC;
    case FilesystemError::NotSupported:
    case FilesystemError::NotImplemented: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
    }
}

// Goes through UTF-16 and copies unit by unit, so a character outside the basic plane stays a pair
// of two units.
WString toWString(const std::string& utf8) {
    std::u16string wide = utf8ToUtf16(utf8);
    return WString(wide.begin(), wide.end());
}

std::string fromWString(const WString& text) {
    return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

FILETIME fileTimeOfLocal(Filesystem::DateTime local) {
    // 0 stands for no time and is kept as 0; converting it would shift it by the zone offset into
    // a false date.
    Filesystem::DateTime utc = local ? Win32::DateTimeWin32::toUtcTime(local) : 0;
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(utc);
    t.dwHighDateTime = static_cast<DWORD>(utc >> 32);
    return t;
}

// Has no special case for 0, so callers sort out absent times first, as setTimes does with
// omitted().
Filesystem::DateTime localOfFileTime(const FILETIME& utc) {
    uint64_t v = (static_cast<uint64_t>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    return Win32::DateTimeWin32::toLocalTime(v);
}

void describe(FatDirectoryEntry& entry, PartitionEntryInfo* info) {
    info->name = fromWString(entry.getName());
    // The alias is asked for only when there is a long name, and dropped when it equals the name,
    // so shortName is filled only when it adds something.
    std::string alias = entry.hasLongName() ? fromWString(entry.getAlternateName()) : std::string();
    info->shortName = alias == info->name ? std::string() : alias;
    // The root has no entry to take attributes from, so it is given the directory bit. Elsewhere
    // the mask drops bit 3 and those above bit 5: 0x28 becomes 0x20.
    info->attributes = entry.isRoot() ? FILE_ATTRIBUTE_DIRECTORY : (entry.attributes() & 0x37);
    info->creation = fileTimeOfLocal(entry.getCreationDateTime());
    info->access = fileTimeOfLocal(entry.getLastAccessDateTime());
    info->write = fileTimeOfLocal(entry.getModifiedDateTime());
    info->size = entry.isDirectory() ? 0 : entry.getSize();
    // Bit 63 keeps the two kinds apart: a file and a directory with the same key below 2^63 still
    // get different indexes.
    info->fileIndex = entry.isDirectory() ? entry.directoryKey() : (entry.fileKey() | (1ull << 63));
}

// Upper case makes names that differ only in case equal: Docs and a.txt give \DOCS\A.TXT. The
// root's empty path gives an empty string.
std::string identityOf(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& p : path) out += "\\" + utf16ToUtf8(upcase(utf8ToUtf16(p)));
    return out;
}

}  // namespace Emulation
}  // namespace Varno
