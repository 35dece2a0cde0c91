// The state the FAT driver of partition drives keeps per drive letter: the mounted volume (kept
// between calls, dropped when the volume is locked, dismounted or written past the driver), the
// open files, and the Windows 9x lock level with its flag state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulation/EmulatedFilesystemDriver.h"
#include "filesystem/FatDefrag.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatFilesystem.h"

namespace Varno {
namespace Emulation {

class FatDriveFile;

// The NT statuses the driver answers file-system controls with.
namespace NtStatus {
const NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
const NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);
const NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
const NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
const NTSTATUS kInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010u);
const NTSTATUS kEndOfFile = static_cast<NTSTATUS>(0xC0000011u);
const NTSTATUS kAlreadyCommitted = static_cast<NTSTATUS>(0xC0000021u);
const NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
const NTSTATUS kNotLocked = static_cast<NTSTATUS>(0xC000002Au);
const NTSTATUS kDeviceNotReady = static_cast<NTSTATUS>(0xC00000A3u);
const NTSTATUS kVolumeDismounted = static_cast<NTSTATUS>(0xC000010Eu);
const NTSTATUS kUnrecognizedVolume = static_cast<NTSTATUS>(0xC000014Fu);
}  // namespace NtStatus

struct FatMount {
    PartitionVolume volume;
    Disk::PartitionNodePtr node;
    Filesystem::FatFilesystemPtr fs;
    Core::CountedPtr<Filesystem::FatDefrag> defrag;
    Filesystem::FatType type = Filesystem::FatType::Fat12;
    ~FatMount();
};

struct FatVolumeState {
    std::string key;  // machine, image and range: a new machine starts afresh
    std::unique_ptr<FatMount> mount;
    unsigned generation = 0;  // counts mounts: handles of an older one find their entry again
    unsigned epoch = 0;       // counts dismounts: handles of an older one are dead
    bool locked = false;      // FSCTL_LOCK_VOLUME
    int lockLevel = -1;       // Windows 9x logical-volume lock, -1 for none
    uint16_t lockFlags = 0;   // bit 0 written, bit 1 a file opened, since the level-1 lock
    std::vector<FatDriveFile*> files;
    int64_t imageTime = -1, imageSize = -1;  // the image as the driver last left it
};

// One entry found by path, with the directory that holds it (null for the root).
struct FatFound {
    Filesystem::FatDirectoryEntryPtr entry;
    Filesystem::FatDirectoryEntryPtr parent;
};

class FatDrives {
public:
    static FatDrives& instance();

    // The state of a volume, mounted (again) when needed: 0, ERROR_NOT_READY (locked),
    // ERROR_UNRECOGNIZED_VOLUME (no FAT volume there) or a disk error.
    DWORD use(const PartitionVolume& v, FatVolumeState** state);
    FatVolumeState& stateOf(const PartitionVolume& v);
    // Writes out what the volume holds and lets go of it.
    void drop(FatVolumeState& state, bool flush);
    // After a call that changed the volume: out to the image, and the image's stamp noted.
    void finish(FatVolumeState& state);
    void sectorsWritten(unsigned diskIndex, uint64_t offset, uint64_t size);

    // Walks the path from the root: ERROR_PATH_NOT_FOUND when a directory on the way is
    // missing; `found.entry` null when only the last component is.
    DWORD find(FatMount& m, const std::vector<std::string>& path, FatFound* found);

private:
    std::map<char, FatVolumeState> states_;
};

// Win32 error of a failed engine call.
DWORD win32ErrorOf(const Filesystem::FilesystemError& error);
WString toWString(const std::string& utf8);
std::string fromWString(const WString& text);
void describe(Filesystem::FatDirectoryEntry& entry, PartitionEntryInfo* info);
FILETIME fileTimeOfLocal(Filesystem::DateTime local);
Filesystem::DateTime localOfFileTime(const FILETIME& utc);
// Upper-case path below the root: the identity of an entry for sharing.
std::string identityOf(const std::vector<std::string>& path);

class FatDriveFile : public PartitionFileObject {
public:
    FatDriveFile(const PartitionVolume& v, FatVolumeState& state, const std::vector<std::string>& path,
                 const FatFound& found, DWORD share, bool deleteOnClose);
    ~FatDriveFile() override;

    DWORD readAt(uint64_t offset, void* buffer, DWORD size, DWORD* done) override;
    DWORD writeAt(uint64_t offset, const void* buffer, DWORD size, DWORD* done) override;
    DWORD getSize(uint64_t* size) override;
    DWORD setSize(uint64_t size) override;
    DWORD flush() override;
    DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override;
    NTSTATUS fsControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override;
    DWORD getTimes(FILETIME* creation, FILETIME* access, FILETIME* write) override;
    DWORD setTimes(const FILETIME* creation, const FILETIME* access, const FILETIME* write) override;
    DWORD information(BY_HANDLE_FILE_INFORMATION* info) override;

    // The entry on the volume as mounted now, found by path for every call so that no object of
    // an older mount is kept; 0 or the error (ERROR_NOT_READY once the volume was dismounted).
    DWORD current(FatVolumeState** state, FatMount** mount, Filesystem::FatDirectoryEntryPtr* entry);
    // A stream over the entry's data (a directory's clusters for a directory).
    static Filesystem::StreamPtr streamOf(Filesystem::FatDirectoryEntry& entry, bool forWrite,
                                          Filesystem::FilesystemError& error);
    const std::string& identity() const { return identity_; }
    const PartitionVolume& volume() const { return v_; }
    DWORD share() const { return share_; }
    bool isDirectory() const { return directory_; }
    void forgetPath(const std::vector<std::string>& path);

private:
    // Runs `body` on the entry (and, for files, a stream over it) as the volume is mounted now;
    // the stream is let go before a change is written out.
    template <class Body>
    DWORD onVolume(bool changes, bool forWrite, Body body);
    // Zeros over [from, to) of the file; false when the volume is full or the write fails.
    static bool zeroFill(Filesystem::Stream& stream, uint64_t from, uint64_t to, Filesystem::FilesystemError& error);

    PartitionVolume v_;
    std::vector<std::string> path_;
    std::string identity_;
    unsigned epoch_;
    DWORD share_;
    bool directory_;
    bool deleteOnClose_;
};

}  // namespace Emulation
}  // namespace Varno
