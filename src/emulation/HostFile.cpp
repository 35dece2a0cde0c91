// Host files and the name-based file functions: delete, move, copy, directories, attributes.
#include "emulation/HostFile.h"
#include "emulation/EmulatedFilesystemDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Varno {
namespace Emulation {
namespace {

// Carries out file operations on host files and the Windows functions that work by name. A
// HostFile does its reading, writing, locking and time keeping through its descriptor or host
// path, and the list of open files lets checkSharing and checkDeleteSharing compare a request with
// the handles already open. The name-based functions resolve the path, then either pass the work
// to the driver of an emulated disk or make the host calls themselves. Stored attributes and
// creation times are kept by host path apart from the file, so they are changed only after the
// host call has succeeded, and must follow each delete or move.
const int64_t kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
// Linux reads at most this much in one call, so a shorter result of a larger request is no end.
const DWORD kLargestHostRead = 0x7FFFF000u;

// Creation times set through setHostTimes, by host path. They live in memory only and last as long
// as the process.
std::map<std::string, FILETIME>& creationTimes() {
    static std::map<std::string, FILETIME> table;
    return table;
}

bool isOmitted(const FILETIME* t) {
    // Null leaves a time alone; so do 0 and all ones.
    return !t || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0) ||
           (t->dwLowDateTime == 0xFFFFFFFFu && t->dwHighDateTime == 0xFFFFFFFFu);
}

// The pointers are not owned. A HostFile takes itself out in its destructor, so the list holds no
// dead entries.
std::vector<HostFile*>& openFiles() {
    static std::vector<HostFile*> files;
    return files;
}

// Generic rights are tested as they were requested, next to the specific ones. Execute access
// counts as reading here, which IoObject::canRead does not do.
bool reads(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) != 0;
}
bool writes(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
bool deletes(DWORD access) {
    return (access & (DELETE | GENERIC_ALL)) != 0;
}

bool usesData(DWORD access) {
    return reads(access) || writes(access) || deletes(access);
}

}  // namespace

void trackOpenFile(HostFile* file) {
    openFiles().push_back(file);
}

// Tells whether a new open of the file described by st can coexist with the handles already open.
// For example, a handle open for reading that shares only reading makes a request for
// GENERIC_WRITE fail, whatever that request itself shares.
DWORD checkSharing(const struct stat& st, DWORD access, DWORD share) {
    // Handles without data access (attributes only) take no part in sharing, on either side.
    if (!usesData(access)) return ERROR_SUCCESS;
    for (const HostFile* open : openFiles()) {
        // Device and inode identify the file, so two paths or hard links to the same file conflict
        // as well.
        if (open->device != st.st_dev || open->inode != st.st_ino || !usesData(open->access)) continue;
        // Each side's access must be allowed by the other side's sharing.
        if ((reads(access) && !(open->share & FILE_SHARE_READ)) ||
            (writes(access) && !(open->share & FILE_SHARE_WRITE)) ||
            (deletes(access) && !(open->share & FILE_SHARE_DELETE)) ||
            (reads(open->access) && !(share & FILE_SHARE_READ)) ||
            (writes(open->access) && !(share & FILE_SHARE_WRITE)) ||
            (deletes(open->access) && !(share & FILE_SHARE_DELETE)))
            return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

// The check for a delete or move by name. No handle is opened for it, so only the sharing granted
// by the existing handles counts.
DWORD checkDeleteSharing(const std::string& hostPath) {
    struct stat st;
    // A file that cannot be examined raises no conflict here; the caller's own host call then
    // reports what is wrong.
    if (::stat(hostPath.c_str(), &st) != 0) return ERROR_SUCCESS;
    for (const HostFile* open : openFiles())
        if (open->device == st.st_dev && open->inode == st.st_ino && usesData(open->access) &&
            !(open->share & FILE_SHARE_DELETE))
            return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

HostFile::~HostFile() {
    // Leaving the list comes first, so that this handle's access no longer counts against later
    // opens.
    auto& files = openFiles();
    files.erase(std::remove(files.begin(), files.end(), this), files.end());
    if (fd >= 0) ::close(fd);
    if (deleteOnClose) {
        // The records are dropped only if the entry really went; otherwise the file is still there
        // and keeps its attributes and creation time.
        if (directory ? ::rmdir(hostPath.c_str()) == 0 : ::unlink(hostPath.c_str()) == 0) {
            forgetAttributes(hostPath);
            forgetCreationTime(hostPath);
        }
    }
}

DWORD HostFile::readAt(uint64_t offset, void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (directory) return ERROR_INVALID_FUNCTION;
    char* p = static_cast<char*>(buffer);
    // Reading past the end is a success with fewer bytes. Asking for 100 bytes at offset 950 of a
    // 1000-byte file sets *done to 50, and the caller sees the end by the count.
    while (*done < size) {
        DWORD asked = size - *done;
        ssize_t n = ::pread(fd, p + *done, asked, static_cast<off_t>(offset + *done));
        if (n < 0) {
            // A signal interrupted the call before it read anything, so the same request is made
            // again.
            if (errno == EINTR) continue;
            return errnoToWin32(errno);
        }
        if (n == 0) break;
        *done += static_cast<DWORD>(n);
        // A plain file reads short only at its end, so asking again would only hear that.
        if (regular && static_cast<DWORD>(n) < asked && asked <= kLargestHostRead) break;
    }
    return ERROR_SUCCESS;
}

DWORD HostFile::writeAt(uint64_t offset, const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (directory) return ERROR_INVALID_FUNCTION;
    const char* p = static_cast<const char*>(buffer);
    // A host write may take only part of the data, so the rest is offered again. After an error
    // *done still tells how many bytes went in before it.
    while (*done < size) {
        ssize_t n = ::pwrite(fd, p + *done, size - *done, static_cast<off_t>(offset + *done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoToWin32(errno);
        }
        *done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

DWORD HostFile::getSize(uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errnoToWin32(errno);
    *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return ERROR_SUCCESS;
}

DWORD HostFile::setSize(uint64_t size) {
    if (directory) return ERROR_INVALID_FUNCTION;
    // off_t is signed, so a larger value would turn negative in the cast.
    if (size > static_cast<uint64_t>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errnoToWin32(errno);
    return ERROR_SUCCESS;
}

DWORD HostFile::flush() {
    // EINVAL means that the descriptor is of a kind that cannot be synchronised, and is taken as
    // nothing to do.
    if (::fdatasync(fd) != 0 && errno != EINVAL) return errnoToWin32(errno);
    return ERROR_SUCCESS;
}

// Open-file-description locks, which belong to the handle as the Windows ones do (not to the
// process, as POSIX record locks would), and hold between processes. They are advisory: the
// emulation does not refuse reads and writes in a locked range.
DWORD HostFile::lockRange(uint64_t start, uint64_t length, RangeLock kind, bool wait) {
    if (directory || fd < 0) return ERROR_INVALID_FUNCTION;
    // A zero length must be refused, as fcntl takes it to mean "to the end of the file". The last
    // test cannot wrap, since start is known by then to be at most INT64_MAX.
    if (length == 0 || start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - start)
        return ERROR_INVALID_PARAMETER;
    // The zeroing matters: locks of this kind require l_pid to be 0.
    struct flock range = {};
    range.l_type = kind == RangeLock::Shared ? F_RDLCK : kind == RangeLock::Exclusive ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(start);
    range.l_len = static_cast<off_t>(length);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return ERROR_SUCCESS;
        // A waiting request can be interrupted by a signal; it goes back to waiting.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return kind == RangeLock::Release ? ERROR_NOT_LOCKED : ERROR_LOCK_VIOLATION;
        // A lock of a kind the handle's access does not allow.
        if (errno == EBADF) return ERROR_ACCESS_DENIED;
        return errnoToWin32(errno);
    }
}

DWORD HostFile::getTimes(FILETIME* creation, FILETIME* access, FILETIME* write) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errnoToWin32(errno);
    HostTimes t = hostTimes(hostPath, st);
    // Each output is optional, and a null pointer skips that time.
    if (creation) *creation = t.creation;
    if (access) *access = t.access;
    if (write) *write = t.write;
    return ERROR_SUCCESS;
}

DWORD HostFile::setTimes(const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    return setHostTimes(*this, creation, access, write);
}

DWORD HostFile::information(BY_HANDLE_FILE_INFORMATION* info) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errnoToWin32(errno);
    DWORD e = 0;
    HostTimes t = hostTimes(hostPath, st);
    std::memset(info, 0, sizeof *info);
    info->dwFileAttributes = hostAttributes(hostPath, &e);
    info->ftCreationTime = t.creation;
    info->ftLastAccessTime = t.access;
    info->ftLastWriteTime = t.write;
    const DriveConfig* d = machine().drive(drive);
    info->dwVolumeSerialNumber = d ? d->serial : 0;
    // The host gives directories a size of their own, but they are reported here as 0, as in
    // getSize.
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
    return ERROR_SUCCESS;
}

// Converts to 100-nanosecond units since 1601. The first second of 1970 becomes 11644473600 *
// 10000000 = 116444736000000000; anything finer than 100 nanoseconds is lost.
FILETIME fileTimeOf(const struct timespec& when) {
    uint64_t ticks = static_cast<uint64_t>(when.tv_sec + kEpochDifference) * 10000000ULL +
                     static_cast<uint64_t>(when.tv_nsec) / 100;
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

struct timespec timespecOf(const FILETIME& when) {
    uint64_t ticks = (static_cast<uint64_t>(when.dwHighDateTime) << 32) | when.dwLowDateTime;
    struct timespec t;
    // The division is done on unsigned ticks and the shift to 1970 afterwards, so times before
    // 1970 get negative seconds while the nanoseconds stay between 0 and 999999900.
    t.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / 10000000ULL) - kEpochDifference);
    t.tv_nsec = static_cast<long>((ticks % 10000000ULL) * 100);
    return t;
}

HostTimes hostTimes(const std::string& hostPath, const struct stat& st) {
    HostTimes t;
    t.access = fileTimeOf(st.st_atim);
    t.write = fileTimeOf(st.st_mtim);
    // A creation time that was set explicitly wins over the one derived from the host.
    auto it = creationTimes().find(hostPath);
    if (it != creationTimes().end()) {
        t.creation = it->second;
    } else {
        // The status-change time is the closest the host keeps; never later than the write.
        const struct timespec& c = (st.st_ctim.tv_sec < st.st_mtim.tv_sec ||
                                    (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec < st.st_mtim.tv_nsec))
                                       ? st.st_ctim
                                       : st.st_mtim;
        t.creation = fileTimeOf(c);
    }
    return t;
}

DWORD setHostTimes(HostFile& file, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    struct timespec times[2];
    // utimensat leaves alone a time marked this way, so access and write times can be set
    // independently.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (!isOmitted(access)) times[0] = timespecOf(*access);
    if (!isOmitted(write)) times[1] = timespecOf(*write);
    // If neither is given, the host is not called at all, and setting only a creation time touches
    // nothing on disk.
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) {
        if (::utimensat(AT_FDCWD, file.hostPath.c_str(), times, 0) != 0) return errnoToWin32(errno);
    }
    // Recorded last, so that a failed host call leaves the old creation time in place.
    if (!isOmitted(creation)) creationTimes()[file.hostPath] = *creation;
    return ERROR_SUCCESS;
}

void forgetCreationTime(const std::string& hostPath) {
    creationTimes().erase(hostPath);
}

namespace {

// Runs a driver call for a path on an emulated disk; FALSE with the last error when it fails.
template <class Call>
BOOL onDisk(const ResolvedPath& r, Call call) {
    PartitionVolume volume;
    PartitionFilesystemDriver* driver = driverOrSetError(r.drive, &volume);
    if (!driver) return FALSE;
    // The call returns a Windows error code, where zero is success.
    if (DWORD error = call(*driver, volume)) {
        setError(error);
        return FALSE;
    }
    return TRUE;
}

// Serves both forms of DeleteFile, with name in UTF-8. On an emulated disk the driver decides
// everything after the existence test; the checks for directories, read-only files and sharing
// below are for the host only.
BOOL deleteFile(const char* function, const std::string& name) {
    if (injectFault(function, name)) return FALSE;
    ResolvedPath r;
    if (!resolveOrSetError(name, &r)) return FALSE;
    if (!r.exists) {
        setError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (r.onDisk)
        return onDisk(r, [&](PartitionFilesystemDriver& d, const PartitionVolume& v) { return d.removeFile(v, r.parts); });
    // The host would let a read-only file go, since unlink depends on the permissions of the
    // directory; Windows refuses, so the test is made here.
    if (r.isDirectory || r.hostReadOnly()) {
        setError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (DWORD sharing = checkDeleteSharing(r.hostPath)) {
        setError(sharing);
        return FALSE;
    }
    if (::unlink(r.hostPath.c_str()) != 0) {
        setError(errnoToWin32(errno));
        return FALSE;
    }
    // Both tables go by path, so a new file of the same name would otherwise inherit what was kept
    // for this one.
    forgetAttributes(r.hostPath);
    forgetCreationTime(r.hostPath);
    return TRUE;
}

BOOL createDirectory(const char* function, const std::string& name) {
    if (injectFault(function, name)) return FALSE;
    ResolvedPath r;
    if (!resolveOrSetError(name, &r)) return FALSE;
    if (r.exists) {
        setError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (r.onDisk)
        return onDisk(r, [&](PartitionFilesystemDriver& d, const PartitionVolume& v) { return d.createDirectory(v, r.parts); });
    if (::mkdir(r.hostPath.c_str(), 0777) != 0) {
        // The path was free when it was resolved, so EEXIST means that something has appeared
        // there since.
        setError(errno == EEXIST ? ERROR_ALREADY_EXISTS : errnoToWin32(errno, true));
        return FALSE;
    }
    // The new directory must not take over attributes kept for an earlier entry at this path.
    forgetAttributes(r.hostPath);
    return TRUE;
}

DWORD fileAttributes(const char* function, const std::string& name) {
    if (injectFault(function, name)) return INVALID_FILE_ATTRIBUTES;
    std::string device;
    // Device names have no file attributes, so they are turned away before the path is resolved.
    if (isDevicePath(name, &device)) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    ResolvedPath r;
    if (!resolveOrSetError(name, &r)) return INVALID_FILE_ATTRIBUTES;
    if (!r.exists) {
        setError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (r.onDisk) return r.attributes;
    return hostAttributesOf(r.hostPath, r.status, isHostLink(r.hostPath));
}

// Copies data, access and write times and the read-only state, and returns a Windows error code.
// Both paths are host paths; the attributes stored apart from the file are left to the caller.
DWORD copyContent(const std::string& from, const std::string& to, bool failIfExists) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errnoToWin32(errno);
    struct stat st;
    fstat(in, &st);
    // O_EXCL makes the test for an existing target part of the creation, so a file that appears
    // after the caller's own check is not overwritten. A failure here returns before the clean-up
    // below and so does not remove that file.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0), 0666);
    if (out < 0) {
        DWORD e = errnoToWin32(errno);
        ::close(in);
        return e;
    }
    char buffer[65536];
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errnoToWin32(errno);
            break;
        }
        if (n == 0) break;
        ssize_t off = 0;
        // write may take fewer bytes than offered, so off moves on until the whole block is out.
        while (off < n) {
            ssize_t w = ::write(out, buffer + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error = errnoToWin32(errno);
                break;
            }
            off += w;
        }
        // The inner break leaves only the loop over the block; this one ends the copy.
        if (error) break;
    }
    // Set after the last write, because each write would move the modification time again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    // A source without owner write permission gives a read-only copy. This waits until the data is
    // in; for a source of mode 0444 the target ends up as 0444.
    if (!(st.st_mode & S_IWUSR)) fchmod(out, st.st_mode & 0555);
    ::close(in);
    // Some hosts report a failed write only at close, so its result counts too, unless an earlier
    // error is already known.
    if (::close(out) != 0 && !error) error = errnoToWin32(errno);
    // A partial target is not left behind.
    if (error) ::unlink(to.c_str());
    return error;
}

// A copy that involves a drive on an emulated disk goes through the file calls themselves.
BOOL copyThroughHandles(const std::string& from, const std::string& to, bool failIfExists) {
    // The paths arrive in UTF-8, while the calls below take the ANSI code page.
    std::string source = utf8ToAnsi(from), target = utf8ToAnsi(to);
    HANDLE in = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return FALSE;
    DWORD attributes = GetFileAttributesA(source.c_str());
    // The target is opened without sharing, so nobody else can open it half-written. It takes the
    // source's attributes plus the archive bit.
    HANDLE out = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                             (attributes & ~FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        // Saved before CloseHandle, which may change the last error.
        DWORD error = GetLastError();
        CloseHandle(in);
        setError(error);
        return FALSE;
    }
    std::vector<char> buffer(64 * 1024);
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        DWORD got = 0, put = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            error = GetLastError();
            break;
        }
        if (got == 0) break;
        if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
            // A write can succeed and still store fewer bytes than asked, without an error code; a
            // full disk is reported for that.
            error = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
            break;
        }
    }
    FILETIME written;
    // Only the write time is carried over, and after the last write, which would otherwise replace
    // it.
    if (!error && GetFileTime(in, nullptr, nullptr, &written)) SetFileTime(out, nullptr, nullptr, &written);
    // Both handles are closed before the delete below, since the target was opened without delete
    // sharing and would refuse it.
    CloseHandle(in);
    CloseHandle(out);
    if (error) {
        DeleteFileA(target.c_str());
        setError(error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

BOOL DeleteFileA(LPCSTR name) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return deleteFile("DeleteFileA", ansiToUtf8(name));
}

BOOL DeleteFileW(LPCWSTR name) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return deleteFile("DeleteFileW", wideToUtf8(name));
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
    if (!from || !to) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string source = ansiToUtf8(from), target = ansiToUtf8(to);
    if (injectFault("MoveFileA", source + "|" + target)) return FALSE;
    ResolvedPath a, b;
    if (!resolveOrSetError(source, &a) || !resolveOrSetError(target, &b)) return FALSE;
    if (!a.exists) {
        setError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (a.onDisk || b.onDisk) {
        // One volume's driver moves an entry within that volume only.
        if (a.drive != b.drive) {
            setError(ERROR_NOT_SAME_DEVICE);
            return FALSE;
        }
        return onDisk(a, [&](PartitionFilesystemDriver& d, const PartitionVolume& v) { return d.move(v, a.parts, b.parts); });
    }
    // A move takes the old name away, so open handles must allow it just as they must allow a
    // delete.
    if (DWORD sharing = checkDeleteSharing(a.hostPath)) {
        setError(sharing);
        return FALSE;
    }
    // A change of case alone renames the entry itself.
    bool sameEntry = a.hostPath == b.hostPath || equalsNoCase(a.windowsPath, b.windowsPath);
    // rename on the host would silently replace an existing target, while this call must fail.
    if (b.exists && !sameEntry) {
        setError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (sameEntry && b.exists) {
        // b resolved to the existing entry in its old spelling, so the last component is put back
        // as the caller wrote it: moving "readme.txt" to "README.TXT" gives a host path ending in
        // "README.TXT". The cut takes the length of the old last component off the host path.
        std::string last = b.windowsPath.substr(b.windowsPath.find_last_of('\\') + 1);
        std::string requested = target;
        for (auto& c : requested)
            if (c == '/') c = '\\';
        std::string wanted = requested.substr(requested.find_last_of('\\') == std::string::npos
                                                  ? 0
                                                  : requested.find_last_of('\\') + 1);
        b.hostPath = b.hostPath.substr(0, b.hostPath.size() - last.size()) + wanted;
    }
    if (::rename(a.hostPath.c_str(), b.hostPath.c_str()) != 0) {
        // Two drives may lie on different host file systems, where rename cannot work. A file is
        // then copied and the source removed; a directory is not, and the error is returned.
        if (errno == EXDEV && !a.isDirectory) {
            // The source is removed only after a complete copy, so a failure leaves it where it
            // was.
            DWORD e = copyContent(a.hostPath, b.hostPath, true);
            if (e) {
                setError(e);
                return FALSE;
            }
            ::unlink(a.hostPath.c_str());
        } else {
            setError(errnoToWin32(errno));
            return FALSE;
        }
    }
    moveAttributes(a.hostPath, b.hostPath);
    forgetCreationTime(a.hostPath);
    return TRUE;
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    if (!from || !to) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string source = ansiToUtf8(from), target = ansiToUtf8(to);
    if (injectFault("CopyFileA", source + "|" + target)) return FALSE;
    ResolvedPath a, b;
    if (!resolveOrSetError(source, &a) || !resolveOrSetError(target, &b)) return FALSE;
    if (!a.exists) {
        setError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (a.isDirectory || b.isDirectory) {
        setError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // One side on an emulated disk is enough, as neither the host calls nor a single driver can
    // reach both sides.
    if (a.onDisk || b.onDisk) return copyThroughHandles(a.windowsPath, b.windowsPath, failIfExists != FALSE);
    if (b.exists) {
        if (failIfExists) {
            setError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (b.hostReadOnly()) {
            setError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Opening the target truncates it, so copying a file onto itself would empty it before it
        // was read.
        if (a.hostPath == b.hostPath) {
            setError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    DWORD error = copyContent(a.hostPath, b.hostPath, failIfExists != FALSE);
    if (error) {
        setError(error == ERROR_FILE_EXISTS ? ERROR_FILE_EXISTS : error);
        return FALSE;
    }
    // The copy takes the attributes stored for the source and is marked as changed since the last
    // backup.
    storeAttributes(b.hostPath, storedAttributes(a.hostPath, false) | FILE_ATTRIBUTE_ARCHIVE);
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return createDirectory("CreateDirectoryA", ansiToUtf8(name));
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return createDirectory("CreateDirectoryW", wideToUtf8(name));
}

BOOL RemoveDirectoryA(LPCSTR name) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = ansiToUtf8(name);
    if (injectFault("RemoveDirectoryA", path)) return FALSE;
    ResolvedPath r;
    if (!resolveDirectory(path, &r)) return FALSE;
    if (r.atRoot) {
        setError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (r.onDisk)
        return onDisk(r, [&](PartitionFilesystemDriver& d, const PartitionVolume& v) { return d.removeDirectory(v, r.parts); });
    // A link to a directory goes as a link, as a directory junction does; its target stays.
    struct stat link;
    // lstat looks at the link itself; rmdir would fail on a link, so it has to be unlinked.
    if (::lstat(r.hostPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (::unlink(r.hostPath.c_str()) != 0) {
            setError(errnoToWin32(errno));
            return FALSE;
        }
        forgetAttributes(r.hostPath);
        return TRUE;
    }
    if (::rmdir(r.hostPath.c_str()) != 0) {
        // POSIX lets rmdir report a directory that is not empty as EEXIST or as ENOTEMPTY; the
        // first has to be translated here, as elsewhere it means that a name is taken.
        setError(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : errnoToWin32(errno));
        return FALSE;
    }
    forgetAttributes(r.hostPath);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR name) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return fileAttributes("GetFileAttributesA", ansiToUtf8(name));
}

DWORD GetFileAttributesW(LPCWSTR name) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return fileAttributes("GetFileAttributesW", wideToUtf8(name));
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = ansiToUtf8(name);
    if (injectFault("SetFileAttributesA", path)) return FALSE;
    ResolvedPath r;
    if (!resolveOrSetError(path, &r)) return FALSE;
    if (r.onDisk) {
        if (!r.exists) {
            setError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        return onDisk(r, [&](PartitionFilesystemDriver& d, const PartitionVolume& v) {
            return d.setAttributes(v, r.parts, attributes);
        });
    }
    struct stat st;
    if (!r.exists || stat(r.hostPath.c_str(), &st) != 0) {
        setError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    mode_t mode = st.st_mode & 07777;
    // Read-only takes the write bits from everyone, and clearing it gives writing back to the
    // owner alone: 0664 becomes 0444, and 0444 becomes 0644.
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    // chmod is left out when the mode already fits, so changing other attributes does not need the
    // right to change the mode.
    if (wanted != mode && ::chmod(r.hostPath.c_str(), wanted) != 0) {
        setError(errnoToWin32(errno));
        return FALSE;
    }
    // The host mode can express only read-only, so the full value is stored as well.
    storeAttributes(r.hostPath, attributes);
    return TRUE;
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buffer) {
    if (!path || !buffer) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string directory = ansiToUtf8(path);
    if (injectFault("GetTempFileNameA", directory)) return 0;
    ResolvedPath r;
    DWORD error = 0;
    if (!resolvePath(directory, &r, &error) || !r.isDirectory) {
        setError(ERROR_DIRECTORY);
        return 0;
    }
    // At most three bytes of the prefix are used: "report" with number 0x1A gives "rep1A.TMP".
    std::string pre = prefix ? ansiToUtf8(prefix).substr(0, 3) : std::string();
    std::string base = r.windowsPath;
    if (base.back() != '\\') base += '\\';
    // Kept between calls, so each search for a free name goes on where the last one ended.
    static UINT counter = 0;
    // The 65536 rounds take the counter through every 16-bit value once; zero is skipped, because
    // a result of 0 means failure.
    for (unsigned attempt = 0; attempt < 0x10000u; ++attempt) {
        UINT number = unique ? (unique & 0xFFFFu) : ((++counter) & 0xFFFFu);
        if (number == 0) continue;
        char tail[16];
        std::snprintf(tail, sizeof tail, "%X.TMP", number);
        std::string name = base + pre + tail;
        std::string ansi = utf8ToAnsi(name);
        // The caller's buffer is expected to hold MAX_PATH characters, terminator included.
        if (ansi.size() >= MAX_PATH) {
            setError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        // With a number from the caller the name is only composed: no file is created, and none is
        // looked for.
        if (unique) {
            std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
            return number;
        }
        // CREATE_NEW finds and claims a free name in one step. The empty file stays after the
        // handle is closed and keeps the name reserved.
        HANDLE h = CreateFileA(ansi.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
            return number;
        }
        // Only a name already in use is worth another number; other errors would come back each
        // time, and the last error is left for the caller.
        if (GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    setError(ERROR_FILE_EXISTS);
    return 0;
}
