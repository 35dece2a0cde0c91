// The door's copy between two files: host files of host-directory drives are copied by the
// kernel (copy_file_range), with reads and writes where it declines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "emulation/EmulatedPc.h"
#include "emulation/HostFile.h"

namespace Varno {
namespace Emulation {
namespace {

// The kernel is asked for at most this much at once, well below its own limit of one call.
constexpr uint64_t kKernelPiece = 1u << 30;
constexpr size_t kBufferBytes = 1u << 20;

// Only plain transfers qualify: a handle that appends, is overlapped or unbuffered keeps the
// rules WriteFile and ReadFile apply to it, through them.
bool plainFile(const HostFile& file, bool forWriting) {
    if (file.directory || file.fd < 0 || file.overlapped() || (file.flags & FILE_FLAG_NO_BUFFERING)) return false;
    if (forWriting) return (file.access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    return file.canRead();
}

// Errors with which the kernel declines a copy it cannot do between these files (another file
// system, a kind of file without the operation, an old kernel): reads and writes do it.
bool kernelDeclines(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
           error == ETXTBSY || error == EPERM;
}

DWORD copyByBuffer(int in, uint64_t inOffset, int out, uint64_t outOffset, uint64_t count, uint64_t* copied) {
    std::vector<char> buffer(static_cast<size_t>(count < kBufferBytes ? count : kBufferBytes));
    while (*copied < count) {
        const size_t want = static_cast<size_t>(count - *copied < buffer.size() ? count - *copied : buffer.size());
        ssize_t got = ::pread(in, buffer.data(), want, static_cast<off_t>(inOffset + *copied));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errnoToWin32(errno);
        }
        if (got == 0) return ERROR_HANDLE_EOF;
        size_t put = 0;
        while (put < static_cast<size_t>(got)) {
            ssize_t n = ::pwrite(out, buffer.data() + put, static_cast<size_t>(got) - put,
                                 static_cast<off_t>(outOffset + *copied + put));
            if (n < 0) {
                if (errno == EINTR) continue;
                // What reached the target before the failure counts as copied.
                *copied += put;
                return errnoToWin32(errno);
            }
            put += static_cast<size_t>(n);
        }
        *copied += static_cast<uint64_t>(got);
    }
    return ERROR_SUCCESS;
}

DWORD copyByKernel(int in, uint64_t inOffset, int out, uint64_t outOffset, uint64_t count, uint64_t* copied) {
    while (*copied < count) {
        loff_t from = static_cast<loff_t>(inOffset + *copied);
        loff_t to = static_cast<loff_t>(outOffset + *copied);
        const uint64_t left = count - *copied;
        ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(left < kKernelPiece ? left : kKernelPiece), 0);
        if (n > 0) {
            *copied += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !kernelDeclines(errno)) return errnoToWin32(errno);
        // Declined, or 0: the end of the source, or a kernel that stops short. Reads and writes
        // finish the copy and tell the two apart.
        break;
    }
    if (*copied == count) return ERROR_SUCCESS;
    uint64_t rest = 0;
    DWORD error = copyByBuffer(in, inOffset + *copied, out, outOffset + *copied, count - *copied, &rest);
    *copied += rest;
    return error;
}

}  // namespace
}  // namespace Emulation

namespace Os {

BOOL copyFileRange(HANDLE source, uint64_t sourceOffset, HANDLE target, uint64_t targetOffset, uint64_t count,
                   uint64_t* copied) {
    using namespace Emulation;
    if (copied) *copied = 0;
    std::shared_ptr<KernelObject> from = lookupHandle(source), to = lookupHandle(target);
    if (!from || !to) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto in = std::dynamic_pointer_cast<HostFile>(from);
    auto out = std::dynamic_pointer_cast<HostFile>(to);
    // Files of the FAT drives, devices and disks are served by the emulation's own code.
    if (!in || !out || !plainFile(*in, false) || !plainFile(*out, true)) {
        setError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (injectFault("CopyFileRange", in->path + "|" + out->path)) return FALSE;
    if (sourceOffset > static_cast<uint64_t>(INT64_MAX) || targetOffset > static_cast<uint64_t>(INT64_MAX) ||
        count > static_cast<uint64_t>(INT64_MAX) - sourceOffset || count > static_cast<uint64_t>(INT64_MAX) - targetOffset) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t done = 0;
    DWORD error = copyByKernel(in->fd, sourceOffset, out->fd, targetOffset, count, &done);
    if (copied) *copied = done;
    if (error) {
        setError(error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace Os
}  // namespace Varno
