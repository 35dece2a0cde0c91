/*
 * Carries out the calls on an open file or directory of an emulated drive's FAT volume. The object
 * keeps a path and the epoch it was opened in, not the entry itself, and looks the entry up again
 * on the volume as it is now mounted. Reads, writes, sizes and times pass a small body to one
 * shared runner, which finds the entry, opens a stream for a file, runs the body, writes changes
 * out and turns exceptions into a disk error. File-system controls do the lookup themselves and
 * answer with NT statuses.
 */
#include <algorithm>
#include <cstring>

#include "fatdrive/FatDriveVolumes.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Emulation {

using Filesystem::FatDirectoryEntry;
using Filesystem::FilesystemError;
using namespace NtStatus;

namespace {

// fsControl answers these three codes and refuses others before it looks at the volume.
const DWORD kGetRetrievalPointers = 0x00090073;
const DWORD kGetCompression = 0x0009003C;
const DWORD kSetCompression = 0x0009C040;

// A time counts as left out when the pointer is null or both halves are 0 or both are 0xFFFFFFFF.
// setTimes then keeps the stored value.
bool omitted(const FILETIME* t) {
    return !t || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0) ||
           (t->dwLowDateTime == 0xFFFFFFFFu && t->dwHighDateTime == 0xFFFFFFFFu);
}

}  // namespace

// The caller must have found the entry already, since found.entry is read without a check. Later
// calls go by path_ and epoch_; the entry itself is not kept.
FatDriveFile::FatDriveFile(const PartitionVolume& v, FatVolumeState& state, const std::vector<std::string>& path,
                           const FatFound& found, DWORD share, bool deleteOnClose)
    : v_(v),
      path_(path),
      identity_(identityOf(path)),
      epoch_(state.epoch),
      share_(share),
      directory_(found.entry->isDirectory()),
      deleteOnClose_(deleteOnClose) {
    // The list holds plain pointers and owns nothing, so the destructor has to take this one out
    // again.
    state.files.push_back(this);
}

FatDriveFile::~FatDriveFile() {
    // stateOf, unlike use, neither mounts nor fails on a locked volume, so a handle can be closed
    // in any state. It may raise the epoch if the letter now stands for another image, which the
    // test below then sees.
    FatVolumeState& s = FatDrives::instance().stateOf(v_);
    s.files.erase(std::remove(s.files.begin(), s.files.end(), this), s.files.end());
    // After a dismount the same path may name something else, so a handle of an older epoch
    // deletes nothing. The result of the removal is dropped, as a destructor cannot report it.
    if (deleteOnClose_ && s.epoch == epoch_) {
        PartitionFilesystemDriver* driver = partitionFilesystemDriver();
        if (driver) directory_ ? driver->removeDirectory(v_, path_) : driver->removeFile(v_, path_);
    }
}

// Moves the object to another path. Both fields change together: current() searches by path_,
// while identity() hands out the upper-case form, and the two must name the same entry.
void FatDriveFile::forgetPath(const std::vector<std::string>& path) {
    path_ = path;
    identity_ = identityOf(path);
}

DWORD FatDriveFile::current(FatVolumeState** state, FatMount** mount, Filesystem::FatDirectoryEntryPtr* entry) {
    FatDrives& drives = FatDrives::instance();
    // This test comes before use(), which would mount the volume again and let a handle from
    // before the dismount work on it. A mere remount leaves the epoch alone, so such handles go on
    // working by path.
    if (drives.stateOf(v_).epoch != epoch_) return ERROR_NOT_READY;
    if (DWORD e = drives.use(v_, state)) return e;
    *mount = (*state)->mount.get();
    FatFound found;
    if (DWORD e = drives.find(**mount, path_, &found)) return e;
    // find() reports success when just the last component is missing, so an entry deleted under an
    // open handle shows up here as a null pointer.
    if (!found.entry) return ERROR_FILE_NOT_FOUND;
    *entry = found.entry;
    return ERROR_SUCCESS;
}

// A directory's clusters are opened for reading whatever forWrite says.
Filesystem::StreamPtr FatDriveFile::streamOf(Filesystem::FatDirectoryEntry& entry, bool forWrite, FilesystemError& error) {
    if (!entry.isDirectory()) return entry.getStream(error, Filesystem::StreamId(), forWrite);
    return entry.getStream(error, Filesystem::StreamId(Filesystem::StreamId::DirectoryData), false);
}

template <class Body>
DWORD FatDriveFile::onVolume(bool changes, bool forWrite, Body body) {
    // Declared outside the try so that the handler can drop the volume. It is still null if the
    // failure came before use() handed out the state.
    FatVolumeState* s = nullptr;
    FatMount* m = nullptr;
    Filesystem::FatDirectoryEntryPtr entry;
    try {
        if (DWORD e = current(&s, &m, &entry)) return e;
        DWORD e = ERROR_SUCCESS;
        {
            FilesystemError error;
            // For a directory the stream stays null, so a body that can run on one must not touch
            // it.
            Filesystem::StreamPtr stream = directory_ ? Filesystem::StreamPtr() : streamOf(*entry, forWrite, error);
            if (!directory_ && !stream) return win32ErrorOf(error);
            e = body(*s, *m, *entry, stream);
        }
        // Runs even when the body returned an error, because part of a change may have been made
        // by then, such as the first half of a write. The body's own error is still what the
        // caller gets.
        if (changes) FatDrives::instance().finish(*s);
        return e;
    } catch (...) {
        // Engine failures are disk errors; the next call reads the disk afresh.
        if (s) FatDrives::instance().drop(*s, false);
        return ERROR_IO_DEVICE;
    }
}

DWORD FatDriveFile::readAt(uint64_t offset, void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (directory_) return ERROR_INVALID_FUNCTION;
    return onVolume(false, false, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr& stream) -> DWORD {
        uint64_t length = entry.getSize();
        // Reading at or past the end succeeds with a count of 0, which is how the caller learns of
        // the end.
        if (offset >= length || size == 0) return ERROR_SUCCESS;
        FilesystemError error;
        // The request is cut to what the file holds: 100 bytes at offset 950 of a 1000-byte file
        // read 50. The result therefore fits the DWORD count.
        uint64_t n = stream->readAt(error, offset, buffer, std::min<uint64_t>(size, length - offset));
        if (error.failed()) return win32ErrorOf(error);
        *done = static_cast<DWORD>(n);
        return ERROR_SUCCESS;
    });
}

DWORD FatDriveFile::writeAt(uint64_t offset, const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (directory_) return ERROR_INVALID_FUNCTION;
    // A FAT file holds at most 4 GiB less one byte.
    if (size > 0 && (offset > 0xFFFFFFFFull || size > 0xFFFFFFFFull - offset)) return ERROR_DISK_FULL;
    // An empty write changes nothing but still goes through the lookup, so a locked or dismounted
    // volume or a missing file is reported.
    if (size == 0) return onVolume(false, false, [](FatVolumeState&, FatMount&, FatDirectoryEntry&, Filesystem::StreamPtr&) -> DWORD {
        return ERROR_SUCCESS;
    });
    return onVolume(true, true, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr& stream) -> DWORD {
        FilesystemError error;
        // What lies between the end and the write reads as zeros, as on Windows, not as what
        // the clusters held before.
        uint64_t length = entry.getSize();
        // With a length of 1000 and a write at 5000, zeros go over [1000, 5000) before the data. A
        // false result without an engine error means a short write, taken as a full disk.
        if (offset > length && !zeroFill(*stream, length, offset, error))
            return error.failed() ? win32ErrorOf(error) : ERROR_DISK_FULL;
        uint64_t n = stream->writeAt(error, offset, buffer, size);
        entry.flush();
        *done = static_cast<DWORD>(n);
        // The count is set by now, so the caller sees how much was written even when an error
        // follows. Fewer bytes than asked for without an engine error also means a full disk.
        if (error.failed()) return win32ErrorOf(error);
        return n < size ? ERROR_DISK_FULL : ERROR_SUCCESS;
    });
}

bool FatDriveFile::zeroFill(Filesystem::Stream& stream, uint64_t from, uint64_t to, FilesystemError& error) {
    // Large pieces: the engine writes each run of clusters they cover in one transfer.
    static const std::vector<uint8_t> zeros(4u << 20, 0);
    // The range is half open and an empty one succeeds at once. A gap of 10 MiB goes out as 4, 4
    // and 2 MiB.
    while (from < to) {
        uint64_t n = std::min<uint64_t>(zeros.size(), to - from);
        uint64_t written = stream.writeAt(error, from, zeros.data(), n);
        // A short write leaves the error unset, so the caller has to tell that case from an engine
        // failure by looking at it.
        if (error.failed() || written != n) return false;
        from += n;
    }
    return true;
}

DWORD FatDriveFile::getSize(uint64_t* size) {
    *size = 0;
    // The lookup is made for directories too, so a dead handle gives an error and not a size of 0.
    return onVolume(false, false, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr&) -> DWORD {
        *size = directory_ ? 0 : entry.getSize();
        return ERROR_SUCCESS;
    });
}

DWORD FatDriveFile::setSize(uint64_t size) {
    if (directory_) return ERROR_INVALID_FUNCTION;
    if (size > 0xFFFFFFFFull) return ERROR_DISK_FULL;
    return onVolume(true, true, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr& stream) -> DWORD {
        FilesystemError error;
        // Taken before setLength, because afterwards the old end is no longer known. Growing from
        // 1000 to 5000 clears [1000, 5000); shrinking clears nothing.
        uint64_t length = entry.getSize();
        stream->setLength(error, size);
        if (!error.failed() && size > length) zeroFill(*stream, length, size, error);
        entry.flush();
        return win32ErrorOf(error);
    });
}

DWORD FatDriveFile::flush() {
    // The body is empty on purpose: passing true for changes makes onVolume call finish(), which
    // does the flushing.
    return onVolume(true, false, [](FatVolumeState&, FatMount&, FatDirectoryEntry&, Filesystem::StreamPtr&) -> DWORD {
        return ERROR_SUCCESS;
    });
}

DWORD FatDriveFile::getTimes(FILETIME* creation, FILETIME* access, FILETIME* write) {
    return onVolume(false, false, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr&) -> DWORD {
        PartitionEntryInfo info;
        describe(entry, &info);
        // The caller may pass null for a time it does not want.
        if (creation) *creation = info.creation;
        if (access) *access = info.access;
        if (write) *write = info.write;
        return ERROR_SUCCESS;
    });
}

DWORD FatDriveFile::setTimes(const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    return onVolume(true, false, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr&) -> DWORD {
        if (entry.isRoot()) return ERROR_SUCCESS;  // the root has no entry to keep them
        FilesystemError error;
        if (!omitted(creation)) entry.setCreationDateTime(error, localOfFileTime(*creation));
        // The first failure stops the later times from being set, but the entry is flushed either
        // way and that first error is returned.
        if (!error.failed() && !omitted(access)) entry.setLastAccessDateTime(error, localOfFileTime(*access));
        if (!error.failed() && !omitted(write)) entry.setModifiedDateTime(error, localOfFileTime(*write));
        entry.flush();
        return win32ErrorOf(error);
    });
}

DWORD FatDriveFile::information(BY_HANDLE_FILE_INFORMATION* info) {
    std::memset(info, 0, sizeof *info);
    return onVolume(false, false, [&](FatVolumeState&, FatMount&, FatDirectoryEntry& entry, Filesystem::StreamPtr&) -> DWORD {
        PartitionEntryInfo e;
        describe(entry, &e);
        // Windows reports a file without attributes as FILE_ATTRIBUTE_NORMAL, not as 0.
        info->dwFileAttributes = e.attributes ? e.attributes : FILE_ATTRIBUTE_NORMAL;
        info->ftCreationTime = e.creation;
        info->ftLastAccessTime = e.access;
        info->ftLastWriteTime = e.write;
        PartitionVolumeInfo volume;
        // If this fails, the serial number stays 0 from the memset and the call still succeeds.
        if (partitionFilesystemDriver()->volumeInformation(v_, &volume) == ERROR_SUCCESS)
            info->dwVolumeSerialNumber = volume.serial;
        info->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
        info->nFileSizeLow = static_cast<DWORD>(e.size);
        info->nNumberOfLinks = 1;
        // For a file, describe() sets bit 63 of the index, which lands in the top bit of the high
        // half.
        info->nFileIndexHigh = static_cast<DWORD>(e.fileIndex >> 32);
        info->nFileIndexLow = static_cast<DWORD>(e.fileIndex);
        return ERROR_SUCCESS;
    });
}

// Uses the same code as fsControl and translates the NT status, so both report the same outcome.
DWORD FatDriveFile::ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    return win32ErrorOfStatus(fsControl(code, in, inSize, out, outSize, returned));
}

NTSTATUS FatDriveFile::fsControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* returned) {
    *returned = 0;
    if (code != kGetRetrievalPointers && code != kGetCompression && code != kSetCompression)
        return kInvalidDeviceRequest;
    FatVolumeState* s = nullptr;
    FatMount* m = nullptr;
    Filesystem::FatDirectoryEntryPtr entry;
    try {
        // current() gives ERROR_NOT_READY for an old epoch and for a locked volume alike, so both
        // come back as dismounted. Other errors, such as a missing entry, become kDeviceNotReady.
        if (DWORD e = current(&s, &m, &entry)) return e == ERROR_NOT_READY ? kVolumeDismounted : kDeviceNotReady;
    } catch (...) {
        if (s) FatDrives::instance().drop(*s, false);
        return kUnsuccessful;
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    if (code == kGetCompression) {
        if (!o || outSize < 2) return STATUS_BUFFER_TOO_SMALL;
        o[0] = o[1] = 0;  // COMPRESSION_FORMAT_NONE: FAT compresses nothing
        *returned = 2;
        return STATUS_SUCCESS;
    }
    if (code == kSetCompression) {
        if (!in || inSize < 2) return kInvalidParameter;
        const uint8_t* format = static_cast<const uint8_t*>(in);
        // Setting no compression is accepted as it changes nothing; a format with either byte
        // nonzero is refused.
        return (format[0] | format[1]) == 0 ? STATUS_SUCCESS : kInvalidDeviceRequest;
    }
    // Retrieval pointers: STARTING_VCN_INPUT_BUFFER in; the extents counted from the first
    // data cluster, as the system's FAT driver numbers them.
    if (!in || inSize < 8) return kInvalidParameter;
    // There must be room for the header and at least one extent, otherwise no progress could be
    // reported.
    if (!o || outSize < Filesystem::RetrievalPointers::Extents + Filesystem::RetrievalPointers::ExtentSize)
        return STATUS_BUFFER_TOO_SMALL;
    uint64_t startVcn = le64(static_cast<const uint8_t*>(in));
    try {
        FilesystemError error;
        Filesystem::StreamPtr stream = streamOf(*entry, false, error);
        if (!stream) return kInvalidParameter;
        // The engine fills a buffer of its own, so the caller's memory is untouched when the call
        // fails. It starts as zeros, so the count reads as 0 if the engine wrote nothing.
        std::vector<uint8_t> buffer(outSize);
        bool complete = m->defrag->getRetrievalPointers(error, stream, startVcn, buffer.data(), outSize);
        uint32_t count = le32(buffer.data() + Filesystem::RetrievalPointers::ExtentCount);
        // The engine's InvalidArgument covers two cases, told apart by the count: with no extents
        // the request ends as end of file, otherwise the parameter was bad.
        if (!complete && error.code() == FilesystemError::InvalidArgument) return count == 0 ? kEndOfFile : kInvalidParameter;
        if (complete && count == 0) return kEndOfFile;  // no clusters at all
        DWORD bytes = Filesystem::RetrievalPointers::Extents + count * Filesystem::RetrievalPointers::ExtentSize;
        std::memcpy(o, buffer.data(), bytes);
        *returned = bytes;
        // On overflow the extents that fitted are already copied and counted in returned, so the
        // caller can ask again from where they end.
        return complete ? STATUS_SUCCESS : kBufferOverflow;
    } catch (...) {
        // s cannot be null here, since current() succeeded above.
        FatDrives::instance().drop(*s, false);
        return kUnsuccessful;
    }
}

}  // namespace Emulation
}  // namespace Varno
