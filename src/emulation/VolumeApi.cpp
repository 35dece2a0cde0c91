// Drive letters and volumes of the machine.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// The drive a root name such as "C:\" (or "C:", or null for the current drive) stands for.
const DriveConfig* rootDrive(LPCSTR root, bool* malformed) {
    *malformed = false;
    std::string r = root ? ansiToUtf8(root) : machine().currentDirectory.substr(0, 3);
    if (r.size() < 2 || r[1] != ':' || (r.size() > 2 && r.substr(2) != "\\" && r.substr(2) != "/")) {
        *malformed = true;
        return nullptr;
    }
    return machine().drive(r[0]);
}

}  // namespace

DWORD GetLogicalDrives() {
    if (injectFault("GetLogicalDrives")) return 0;
    DWORD mask = 0;
    for (const auto& d : machine().drives) mask |= 1u << (d.letter - 'A');
    setError(ERROR_SUCCESS);
    return mask;
}

DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
    if (injectFault("GetLogicalDriveStringsA")) return 0;
    std::string list;
    for (const auto& d : machine().drives) {
        list += d.letter;
        list += ":\\";
        list.push_back('\0');
    }
    if (!buffer || size < list.size() + 1) return static_cast<DWORD>(list.size() + 1);
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = 0;
    return static_cast<DWORD>(list.size());
}

UINT GetDriveTypeA(LPCSTR root) {
    bool malformed = false;
    const DriveConfig* d = rootDrive(root, &malformed);
    return d ? d->type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponent, LPDWORD flags, LPSTR fsName, DWORD fsNameSize) {
    std::string subject = root ? root : "";
    if (injectFault("GetVolumeInformationA", subject)) return FALSE;
    bool malformed = false;
    const DriveConfig* d = rootDrive(root, &malformed);
    if (!d) {
        if (root && std::strncmp(root, "\\\\", 2) == 0) {
            setError(ERROR_BAD_NETPATH);
        } else {
            setError(malformed ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        }
        return FALSE;
    }
    std::string label = utf8ToAnsi(d->label);
    std::string fs = d->fileSystem;
    if (volumeName) {
        if (volumeNameSize <= label.size()) {
            setError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        std::memcpy(volumeName, label.c_str(), label.size() + 1);
    }
    if (fsName) {
        if (fsNameSize <= fs.size()) {
            setError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        std::memcpy(fsName, fs.c_str(), fs.size() + 1);
    }
    if (serial) *serial = d->serial;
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
        setError(malformed ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct statvfs vfs;
    if (statvfs(d->hostRoot.c_str(), &vfs) != 0) {
        setError(errnoToWin32(errno));
        return FALSE;
    }
    uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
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
    if (!resolvePath(directory ? ansiToUtf8(directory) : std::string("."), &r, &error)) {
        setError(error);
        return FALSE;
    }
    if (!r.exists || !r.isDirectory) {
        setError(r.exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct statvfs vfs;
    if (statvfs(r.hostPath.c_str(), &vfs) != 0) {
        setError(errnoToWin32(errno));
        return FALSE;
    }
    const uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeToCaller) freeToCaller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * block;
    if (total) total->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * block;
    if (totalFree) totalFree->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * block;
    return TRUE;
}
