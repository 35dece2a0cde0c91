// Drive letters and volumes of the machine.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// The drive a root name such as "C:\" (or "C:", or null for the current drive) stands for.
const DriveConfig* rootDrive(LPCSTR root, bool* malformed) {
    *malformed = false;
    // A null root takes the first three characters of the current directory, so "C:\work" gives
    // "C:\".
    std::string r = root ? ansiToUtf8(root) : machine().currentDirectory.substr(0, 3);
    // "C:", "C:\" and "C:/" pass. "C:\dir" leaves "\dir" after the colon and counts as malformed,
    // as does a name shorter than two characters.
    if (r.size() < 2 || r[1] != ':' || (r.size() > 2 && r.substr(2) != "\\" && r.substr(2) != "/")) {
        *malformed = true;
        return nullptr;
    }
    // Null with *malformed still false means a well-formed name without a configured drive;
    // callers choose their error by that difference.
    return machine().drive(r[0]);
}

// The letters of the drives, and of the volumes that only a [volume X] section gives.
DWORD letterMask() {
    DWORD mask = 0;
    // Bit 0 stands for A:, so drives A and C give 1 | 4 = 5. The shift relies on drive letters
    // being upper case.
    for (const auto& d : machine().drives) mask |= 1u << (d.letter - 'A');
    for (char c = 'A'; c <= 'Z'; ++c)
        if (emulatedVolumeExists(c)) mask |= 1u << (c - 'A');
    return mask;
}

// What a volume's filesystem driver says of it; false with the last error set.
bool volumeInformation(const DriveConfig& d, PartitionVolumeInfo* info) {
    PartitionVolume volume;
    PartitionFilesystemDriver* driver = driverOrSetError(d.letter, &volume);
    if (!driver) return false;
    // The driver returns its error as a value; it becomes the thread's last error here, so callers
    // only have to return FALSE.
    if (DWORD e = driver->volumeInformation(volume, info)) {
        setError(e);
        return false;
    }
    return true;
}

// A letter that only a volume section gives has no filesystem the machine can read.
bool volumeOnly(LPCSTR root) {
    std::string r = root ? ansiToUtf8(root) : machine().currentDirectory.substr(0, 3);
    // A letter that has a configured drive is never volume-only, even if a volume of the same
    // letter exists.
    if (r.size() < 2 || r[1] != ':' || machine().drive(r[0]) || !emulatedVolumeExists(r[0])) return false;
    // The last error is set as a side effect of a true answer, which is why callers return at once
    // without setting one.
    setError(ERROR_UNRECOGNIZED_VOLUME);
    return true;
}

}  // namespace

DWORD GetLogicalDrives() {
    if (injectFault("GetLogicalDrives")) return 0;
    DWORD mask = letterMask();
    // A mask of 0 is also the failure value, so the last error is cleared to let a caller tell no
    // drives from a failed call.
    setError(ERROR_SUCCESS);
    return mask;
}

DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
    if (injectFault("GetLogicalDriveStringsA")) return 0;
    std::string list;
    DWORD mask = letterMask();
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (!(mask & (1u << (c - 'A')))) continue;
        list += c;
        list += ":\\";
        list.push_back('\0');
    }
    // Each drive takes four bytes, its terminator included. Drives A and C make 8 bytes: a null
    // buffer or a size below 9 returns 9, the room needed with the closing null, while success
    // returns 8 without it.
    if (!buffer || size < list.size() + 1) return static_cast<DWORD>(list.size() + 1);
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = 0;
    return static_cast<DWORD>(list.size());
}

UINT GetDriveTypeA(LPCSTR root) {
    bool malformed = false;
    const DriveConfig* d = rootDrive(root, &malformed);
    // The letter counts as a fixed disk although nothing on it can be read; volumeOnly has left
    // ERROR_UNRECOGNIZED_VOLUME as the last error. Malformed names and unknown letters both end as
    // DRIVE_NO_ROOT_DIR.
    if (!d && !malformed && volumeOnly(root)) return DRIVE_FIXED;
    return d ? d->type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponent, LPDWORD flags, LPSTR fsName, DWORD fsNameSize) {
    std::string subject = root ? root : "";
    if (injectFault("GetVolumeInformationA", subject)) return FALSE;
    bool malformed = false;
    const DriveConfig* d = rootDrive(root, &malformed);
    if (!d) {
        // rootDrive calls a network name malformed because its second character is no colon, so
        // this test has to come before the malformed one to give its own error.
        if (root && std::strncmp(root, "\\\\", 2) == 0) {
            setError(ERROR_BAD_NETPATH);
        } else if (!malformed && volumeOnly(root)) {
            return FALSE;
        } else {
            setError(malformed ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        }
        return FALSE;
    }
    std::string label = utf8ToAnsi(d->label);
    std::string fs = d->fileSystem;
    uint32_t serialNumber = d->serial;
    // For a drive on an emulated disk the configured label, filesystem and serial are only
    // starting values; the mounted volume's own replace them, and a volume that can't be read
    // fails the call.
    if (d->onDisk()) {
        PartitionVolumeInfo info;
        if (!volumeInformation(*d, &info)) return FALSE;
        label = utf8ToAnsi(info.label);
        fs = info.fileSystem;
        serialNumber = info.serial;
    }
    if (volumeName) {
        // The size must cover the terminator: a label of 4 bytes needs a buffer of 5. The length
        // is counted after conversion to ANSI, which is what gets copied.
        if (volumeNameSize <= label.size()) {
            setError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        std::memcpy(volumeName, label.c_str(), label.size() + 1);
    }
    if (fsName) {
        // A name buffer that is too small fails the call even though the label may already have
        // been written.
        if (fsNameSize <= fs.size()) {
            setError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        std::memcpy(fsName, fs.c_str(), fs.size() + 1);
    }
    if (serial) *serial = serialNumber;
    // Comparing three characters takes in both "FAT" and "FAT32"; other names, an empty one
    // included, get the flags with case-sensitive search and ACLs.
    bool fat = fs.compare(0, 3, "FAT") == 0;
    if (maxComponent) *maxComponent = 255;
    if (flags)
        *flags = fat ? (FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK)
                     : (FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                        FILE_PERSISTENT_ACLS);
    return TRUE;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
    std::string subject = root ? root : "";
    if (injectFault("GetDiskFreeSpaceA", subject)) return FALSE;
    bool malformed = false;
    const DriveConfig* d = rootDrive(root, &malformed);
    if (!d) {
        if (!malformed && volumeOnly(root)) return FALSE;
        setError(malformed ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // An emulated volume reports its own cluster geometry. The host figures further down serve
    // only drives that live in a host directory.
    if (d->onDisk()) {
        PartitionVolumeInfo info;
        if (!volumeInformation(*d, &info)) return FALSE;
        if (sectorsPerCluster) *sectorsPerCluster = info.sectorsPerCluster;
        if (bytesPerSector) *bytesPerSector = info.bytesPerSector;
        if (freeClusters) *freeClusters = static_cast<DWORD>(info.freeClusters);
        if (totalClusters) *totalClusters = static_cast<DWORD>(info.totalClusters);
        return TRUE;
    }
    struct statvfs vfs;
    if (statvfs(d->hostRoot.c_str(), &vfs) != 0) {
        setError(errnoToWin32(errno));
        return FALSE;
    }
    // statvfs counts f_blocks and f_bavail in units of f_frsize; f_bsize stands in when that is
    // zero.
    uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // The host block is presented as a cluster of 512-byte sectors: 4096 bytes give 8. Blocks
    // below 512 bytes give 1, and the totals are rescaled to match, so 1000 blocks of 256 bytes
    // become 500 clusters.
    DWORD perCluster = block >= 512 ? static_cast<DWORD>(block / 512) : 1;
    uint64_t clusterBytes = static_cast<uint64_t>(perCluster) * 512;
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * block / clusterBytes;
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * block / clusterBytes;
    // The counts are 32 bits wide; big volumes report the most they can hold.
    if (sectorsPerCluster) *sectorsPerCluster = perCluster;
    if (bytesPerSector) *bytesPerSector = 512;
    if (freeClusters) *freeClusters = static_cast<DWORD>(avail > 0xFFFFFFFFu ? 0xFFFFFFFFu : avail);
    if (totalClusters) *totalClusters = static_cast<DWORD>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    std::string subject = directory ? directory : "";
    if (injectFault("GetDiskFreeSpaceExA", subject)) return FALSE;
    // Any directory of a drive will do, unlike the root that the older call insists on.
    ResolvedPath r;
    DWORD error = 0;
    // A null directory means the current one, passed on as ".".
    if (!resolvePath(directory ? ansiToUtf8(directory) : std::string("."), &r, &error)) {
        setError(error);
        return FALSE;
    }
    if (!r.exists || !r.isDirectory) {
        // A path that exists but is no directory gets a different error from one that doesn't
        // exist.
        setError(r.exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (r.onDisk) {
        PartitionVolumeInfo info;
        if (!volumeInformation(*machine().drive(r.drive), &info)) return FALSE;
        // The product is widened to 64 bits before it multiplies the cluster counts, so volumes
        // beyond 4 GB keep their full size.
        uint64_t cluster = static_cast<uint64_t>(info.sectorsPerCluster) * info.bytesPerSector;
        if (freeToCaller) freeToCaller->QuadPart = info.freeClusters * cluster;
        if (total) total->QuadPart = info.totalClusters * cluster;
        if (totalFree) totalFree->QuadPart = info.freeClusters * cluster;
        return TRUE;
    }
    struct statvfs vfs;
    if (statvfs(r.hostPath.c_str(), &vfs) != 0) {
        setError(errnoToWin32(errno));
        return FALSE;
    }
    const uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users and f_bfree includes them, so the
    // caller's free space can be less than the total free space.
    if (freeToCaller) freeToCaller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * block;
    if (total) total->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * block;
    if (totalFree) totalFree->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * block;
    return TRUE;
}
