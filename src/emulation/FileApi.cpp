// Files and devices: CreateFile, transfers (plain and overlapped), pointers, sizes and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/EmulatedPc.h"
#include "emulation/HostFile.h"
#include "emulation/Machine.h"

namespace Varno {
namespace Emulation {
namespace {

// Implements the Win32 file and device calls over handle objects. An open goes from createFile to
// a device opener, the null device, the filesystem driver of an emulated disk or a host file;
// later calls look the object up by its handle and pass the work to it, unless an injected fault
// steps in. Overlapped transfers are carried out at once, but while holding is on their results
// wait in heldRequests until a release, a wait, a cancel or a close completes them. Completion
// writes a status into the OVERLAPPED and signals its event, and GetOverlappedResult turns that
// status back into an error.
const ULONG_PTR kStatusPending = 0x103;
const ULONG_PTR kStatusEndOfFile = 0xC0000011u;
const ULONG_PTR kStatusCancelled = 0xC0000120u;

// A function-local static exists from its first use, so DeviceRegistration objects elsewhere can
// add openers during static initialisation, whatever order their files are initialised in.
std::vector<DeviceOpener>& deviceOpeners() {
    static std::vector<DeviceOpener> openers;
    return openers;
}

// Packs an error into the status kept in OVERLAPPED::Internal; errorOfStatus reverses it. Errors
// without a status of their own go under the prefix 0xE: error 5 becomes 0xE0000005 and comes back
// as 5. The low 28 bits survive.
ULONG_PTR statusOf(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_HANDLE_EOF: return kStatusEndOfFile;
    case ERROR_OPERATION_ABORTED: return kStatusCancelled;
    default: return 0xE0000000u | (error & 0x0FFFFFFFu);
    }
}

DWORD errorOfStatus(ULONG_PTR status) {
    if (status == 0) return ERROR_SUCCESS;
    if (status == kStatusEndOfFile) return ERROR_HANDLE_EOF;
    if (status == kStatusCancelled) return ERROR_OPERATION_ABORTED;
    if ((status & 0xF0000000u) == 0xE0000000u) return static_cast<DWORD>(status & 0x0FFFFFFFu);
    return ERROR_GEN_FAILURE;
}

HANDLE eventOf(const OVERLAPPED* overlapped) {
    // The low bit of the event handle only asks to keep the completion off a port.
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~static_cast<uintptr_t>(1));
}

// Null, or a handle that is not an event, is passed over, so a request without an event completes
// the same way.
void signal(HANDLE event, bool on) {
    if (!event) return;
    if (auto e = lookupHandleAs<EventObject>(event)) e->signalled = on;
}

// A transfer that has been carried out but not yet reported. error and bytes are its real result,
// kept for finish. overlapped is the caller's own pointer, so that structure has to stay alive
// until the request leaves the list. event is stored with the low bit cleared.
struct HeldRequest {
    OVERLAPPED* overlapped;
    HANDLE file;
    HANDLE event;
    DWORD error;
    DWORD bytes;
};

bool g_holding = false;
std::vector<HeldRequest>& heldRequests() {
    static std::vector<HeldRequest> list;
    return list;
}

// The status and count are stored before the event is signalled, so whoever sees the event set
// finds the result in place.
void finish(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    overlapped->Internal = statusOf(error);
    overlapped->InternalHigh = bytes;
    signal(eventOf(overlapped), true);
}

// Finishes the held requests that match; `abort` turns their results into cancellations.
void finishHeld(bool (*match)(const HeldRequest&, const void*), const void* what, bool abort) {
    auto& list = heldRequests();
    for (size_t i = 0; i < list.size();) {
        if (match(list[i], what)) {
            // Copied out because erase invalidates the element. The index stays put as the next
            // entry moves into its place: with A, B, C and a match on A and C, i reads 0, 0, 1 and
            // B remains.
            HeldRequest r = list[i];
            list.erase(list.begin() + static_cast<long>(i));
            // Aborting changes the report alone; a held write has already reached its object.
            finish(r.overlapped, abort ? ERROR_OPERATION_ABORTED : r.error, abort ? 0 : r.bytes);
        } else {
            ++i;
        }
    }
}

bool matchAll(const HeldRequest&, const void*) {
    return true;
}
bool matchFile(const HeldRequest& r, const void* file) {
    return r.file == file;
}
bool matchEvent(const HeldRequest& r, const void* event) {
    return r.event == event;
}
bool matchOverlapped(const HeldRequest& r, const void* overlapped) {
    return r.overlapped == overlapped;
}

struct OpenRequest {
    const char* function;
    std::string name;  // UTF-8
    DWORD access, disposition, flags;
    DWORD share;
};

// Openers are asked in the order they were registered. One that returns no object and leaves error
// at 0 passes the name on; a nonzero error ends the search and becomes the last error.
HANDLE openDevice(const OpenRequest& request, const std::string& device) {
    DWORD error = 0;
    for (DeviceOpener opener : deviceOpeners()) {
        std::shared_ptr<IoObject> object = opener(device, request.access, &error);
        if (object) {
            object->path = request.name;
            object->access = request.access;
            object->flags = request.flags;
            setError(ERROR_SUCCESS);
            return insertHandle(object);
        }
        if (error) break;
    }
    setError(error ? error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// A file of a drive on an emulated disk: its filesystem driver opens it.
HANDLE openOnDisk(const OpenRequest& request, const ResolvedPath& r) {
    PartitionFilesystemDriver* driver = partitionFilesystemDriver();
    PartitionVolume volume;
    if (!driver || !partitionVolumeOf(r.drive, &volume)) {
        setError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    PartitionOpenRequest open;
    open.access = request.access;
    open.share = request.share;
    open.disposition = request.disposition;
    open.flags = request.flags;
    std::shared_ptr<PartitionFileObject> file;
    bool existed = false;
    // Taken before the driver may create or truncate anything.
    std::shared_ptr<void> writerLock;
    // These two dispositions take the lock whatever access was asked for, since they discard
    // existing content.
    if (writesData(request.access) || request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING) {
        DWORD error = ERROR_SUCCESS;
        writerLock = lockImageForWriting(volume.disk.image, &error);
        if (!writerLock) {
            setError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (DWORD error = driver->open(volume, r.parts, open, &file, &existed)) {
        setError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The file object keeps the lock as long as it holds this pointer; a failed open drops it on
    // return. It is null if no lock was needed.
    file->writerLock = writerLock;
    file->path = request.name;
    file->access = request.access | ((request.flags & FILE_FLAG_DELETE_ON_CLOSE) ? DELETE : 0);
    file->flags = request.flags;
    HANDLE handle = insertHandle(file);
    setError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE refuseOpen(DWORD error) {
    setError(error);
    return INVALID_HANDLE_VALUE;
}

bool wantsWrite(const OpenRequest& request) {
    return (request.access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

bool wantsRead(const OpenRequest& request) {
    return (request.access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
}

// What a handle's access counts as in the sharing checks and for deletion.
DWORD sharedAccessOf(const OpenRequest& request) {
    return request.access | ((request.flags & FILE_FLAG_DELETE_ON_CLOSE) ? DELETE : 0);
}

HANDLE openNul(const OpenRequest& request) {
    std::shared_ptr<IoObject> nul = makeNullDevice();
    nul->path = request.name;
    nul->access = request.access;
    nul->flags = request.flags;
    setError(ERROR_SUCCESS);
    return insertHandle(nul);
}

// Whether a host file or directory may be opened as asked, before anything is created or
// truncated: 0, or the error the open fails with.
DWORD checkHostOpen(const OpenRequest& request, const ResolvedPath& r) {
    // A directory opens with FILE_FLAG_BACKUP_SEMANTICS and a disposition of OPEN_EXISTING or
    // OPEN_ALWAYS. CREATE_NEW reports that the name exists; the other refusals here are access
    // denied.
    if (r.exists && r.isDirectory) {
        if (!(request.flags & FILE_FLAG_BACKUP_SEMANTICS) || request.disposition == CREATE_NEW ||
            request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING)
            return request.disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
    } else if (r.atRoot) {
        return ERROR_ACCESS_DENIED;
    }
    if (r.exists && request.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    if (!r.exists && (request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING))
        return ERROR_FILE_NOT_FOUND;
    // The host's word on an existing file comes with the resolved path.
    if (!r.isDirectory && wantsWrite(request) && r.hostReadOnly()) return ERROR_ACCESS_DENIED;
    if (r.exists) {
        if (DWORD sharing = checkSharing(r.status, sharedAccessOf(request), request.share)) return sharing;
    }
    return ERROR_SUCCESS;
}

// The host descriptor of a checked open, creating or truncating as the disposition asks; -1
// with errno set when the host refuses.
int openHostDescriptor(const OpenRequest& request, const ResolvedPath& r) {
    bool write = wantsWrite(request), read = wantsRead(request);
    int oflags = (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC;
    // O_EXCL makes the open fail if the file appeared after the path was resolved, instead of
    // quietly opening it. Read and write access to a missing file gives O_RDWR | O_CLOEXEC |
    // O_CREAT | O_EXCL.
    if (!r.exists) oflags |= O_CREAT | O_EXCL;
    if (r.exists && (request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING)) oflags |= O_TRUNC;
    // Replaces the flags built so far, as Unix refuses to open a directory for writing.
    if (r.isDirectory) oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = ::open(r.hostPath.c_str(), oflags, 0666);
    // A handle without data access (attributes only) may name a file it could not read.
    if (fd < 0 && errno == EACCES && !read && !write) fd = ::open(r.hostPath.c_str(), O_PATH | O_CLOEXEC);
    return fd;
}

HANDLE openHostFile(const OpenRequest& request, const ResolvedPath& r) {
    int fd = openHostDescriptor(request, r);
    if (fd < 0) return refuseOpen(errnoToWin32(errno, errno == ENOENT));
    auto file = std::make_shared<HostFile>();
    file->fd = fd;
    file->hostPath = r.hostPath;
    file->windowsPath = r.windowsPath;
    file->drive = r.drive;
    file->directory = r.isDirectory;
    file->path = request.name;
    file->flags = request.flags;
    file->deleteOnClose = (request.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    file->access = sharedAccessOf(request);
    file->share = request.share;
    struct stat opened;
    // Device and inode number identify the file itself, so two hard links to it give the same
    // pair. They are filled in before trackOpenFile receives the object; access and share are set
    // by then too.
    if (::fstat(fd, &opened) == 0) {
        file->device = opened.st_dev;
        file->inode = opened.st_ino;
        file->regular = S_ISREG(opened.st_mode);
        trackOpenFile(file.get());
    }
    if (!r.exists) {
        storeAttributes(r.hostPath, request.flags | FILE_ATTRIBUTE_ARCHIVE);
        // Unix checks permissions at open, so this descriptor keeps its write access and the
        // creator can still fill a file created read-only.
        if (request.flags & FILE_ATTRIBUTE_READONLY) fchmod(fd, 0444);
    } else if (request.disposition == CREATE_ALWAYS) {
        storeAttributes(r.hostPath, request.flags | FILE_ATTRIBUTE_ARCHIVE);
    }
    // An existing file is reported for the two dispositions that may either create or reuse one;
    // OPEN_EXISTING ends with ERROR_SUCCESS.
    bool existed = r.exists && (request.disposition == CREATE_ALWAYS || request.disposition == OPEN_ALWAYS);
    HANDLE handle = insertHandle(file);
    setError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE createFile(const OpenRequest& request) {
    if (injectFault(request.function, request.name)) return INVALID_HANDLE_VALUE;
    std::string device;
    bool isDevice = isDevicePath(request.name, &device);
    // Devices are opened with a disposition of 0 by some callers; files never are.
    if ((request.disposition < CREATE_NEW || request.disposition > TRUNCATE_EXISTING) &&
        !(request.disposition == 0 && isDevice))
        return refuseOpen(ERROR_INVALID_PARAMETER);
    if (isDevice) return openDevice(request, device);
    ResolvedPath r;
    DWORD error = 0;
    if (!resolvePath(request.name, &r, &error)) return refuseOpen(error);
    if (isNulName(r.windowsPath)) return openNul(request);
    if (request.disposition == TRUNCATE_EXISTING && !wantsWrite(request)) return refuseOpen(ERROR_INVALID_PARAMETER);
    if (r.onDisk) return openOnDisk(request, r);
    // The checks must stay ahead of the open, because O_TRUNC empties the file the moment it is
    // opened and a later refusal could not restore it.
    if (DWORD refused = checkHostOpen(request, r)) return refuseOpen(refused);
    return openHostFile(request, r);
}

// Both directions share this path. On a plain handle the result is returned directly. On an
// overlapped one the work is also done here, but the result goes to the OVERLAPPED and the caller
// gets FALSE with ERROR_IO_PENDING, or end of file at once for an empty read.
BOOL transfer(bool write, HANDLE handle, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (done) *done = 0;
    auto object = lookupHandleAs<IoObject>(handle);
    if (!object) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectFault(write ? "WriteFile" : "ReadFile", object->path)) return FALSE;
    if (write ? !object->canWrite() : !object->canRead()) {
        setError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!buffer && size > 0) {
        setError(ERROR_NOACCESS);
        return FALSE;
    }
    if (object->overlapped() && !overlapped) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An OVERLAPPED gives the offset even on a plain handle: OffsetHigh 1 and Offset 0x200 mean
    // 0x100000200.
    uint64_t offset = overlapped ? ((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset)
                                 : object->position;
    if (write && !(object->access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) {
        // A handle that may only append writes at the end, wherever its pointer stands.
        uint64_t size = 0;
        // This size hides the parameter of the same name inside the block; the transfer below uses
        // the parameter again. If getSize fails, the offset chosen above stands.
        if (object->getSize(&size) == ERROR_SUCCESS) offset = size;
    }
    // Runs on the final offset, after the append adjustment. A refusal leaves the position, the
    // OVERLAPPED and its event untouched.
    if (DWORD refused = object->checkTransfer(offset, size)) {
        setError(refused);
        return FALSE;
    }
    DWORD bytes = 0;
    DWORD error = write ? object->writeAt(offset, buffer, size, &bytes) : object->readAt(offset, buffer, size, &bytes);
    if (!object->overlapped()) {
        // The pointer follows the offset used and the bytes really moved, even on error: 512 bytes
        // read at OVERLAPPED offset 4096 leave it at 4608. Overlapped handles do not move it.
        object->position = offset + bytes;
        if (done) *done = bytes;
        if (overlapped) finish(overlapped, error, bytes);
        if (error) {
            setError(error);
            return FALSE;
        }
        return TRUE;
    }
    // An empty read is reported directly and bypasses the hold list. A request for 0 bytes does
    // not count as end of file.
    if (!write && error == ERROR_SUCCESS && bytes == 0 && size > 0) {
        finish(overlapped, ERROR_HANDLE_EOF, 0);
        setError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    completeOverlapped(overlapped, error, bytes, true, handle);
    // Pending is returned even if completeOverlapped has already finished the request, so callers
    // collect the result through the OVERLAPPED in either mode; done stays 0.
    setError(ERROR_IO_PENDING);
    return FALSE;
}

// The object of kind T behind a handle (IoObject for any, FileObject for one that must name a
// file: devices have no times or information), once the injected faults have had their say;
// null with the last error set otherwise.
template <class T>
std::shared_ptr<T> handleObjectFor(HANDLE handle, const char* function) {
    auto object = lookupHandleAs<T>(handle);
    if (!object) {
        setError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The fault check needs the object's path, so a bad handle is reported before faults are
    // considered.
    if (injectFault(function, object->path)) return nullptr;
    return object;
}

std::shared_ptr<IoObject> ioObjectFor(HANDLE handle, const char* function) {
    return handleObjectFor<IoObject>(handle, function);
}

std::shared_ptr<FileObject> fileObjectFor(HANDLE handle, const char* function) {
    return handleObjectFor<FileObject>(handle, function);
}

BOOL outcome(DWORD error) {
    if (error) {
        setError(error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

DeviceRegistration::DeviceRegistration(DeviceOpener opener) {
    deviceOpeners().push_back(opener);
}

// While holding is on, the finished result is parked and the OVERLAPPED made to look pending. The
// event must be reset, or a caller reusing a signalled one would take the new request for
// complete. With heldAllowed false the result is delivered at once in either mode.
void completeOverlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes, bool heldAllowed, HANDLE file) {
    if (g_holding && heldAllowed) {
        overlapped->Internal = kStatusPending;
        overlapped->InternalHigh = 0;
        signal(eventOf(overlapped), false);
        heldRequests().push_back(HeldRequest{overlapped, file, eventOf(overlapped), error, bytes});
        return;
    }
    finish(overlapped, error, bytes);
}

// Tells whether the event had requests held, judged by the list getting shorter. event must come
// with the low bit clear, as the stored handles do.
bool finishHeldRequestsOf(HANDLE event) {
    size_t before = heldRequests().size();
    finishHeld(matchEvent, event, false);
    return heldRequests().size() != before;
}

// Switching holding off also flushes the list, so no request is left pending. releaseOverlapped by
// itself keeps holding on for later transfers.
void holdOverlapped(bool hold) {
    g_holding = hold;
    if (!hold) releaseOverlapped();
}

void releaseOverlapped() {
    finishHeld(matchAll, nullptr, false);
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

// security and templateFile have no effect. The ANSI and wide forms differ in the conversion to
// UTF-8 and in the function name under which faults are injected.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    (void)security;
    (void)templateFile;
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return createFile(OpenRequest{"CreateFileA", ansiToUtf8(name), access, disposition, flags, share});
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    (void)security;
    (void)templateFile;
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return createFile(OpenRequest{"CreateFileW", wideToUtf8(name), access, disposition, flags, share});
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    if (!object || !object->closedByCloseHandle()) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectFault("CloseHandle", object->faultSubject())) return FALSE;
    // Held requests are finished as aborted before the handle goes, so none stays pending under a
    // handle that no longer names this object. An injected fault returns earlier and leaves the
    // handle open.
    finishHeld(matchFile, handle, true);
    removeHandle(handle);
    return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    return transfer(false, file, buffer, toRead, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    return transfer(true, file, const_cast<void*>(buffer), toWrite, written, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    if (!overlapped) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!lookupHandle(file)) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectFault("GetOverlappedResult")) return FALSE;
    if (overlapped->Internal == kStatusPending) {
        // Without wait nothing is finished, so the size cannot change and the answer is
        // ERROR_IO_INCOMPLETE. With wait the held request is completed on the spot, and a shorter
        // list shows that it was found.
        size_t before = heldRequests().size();
        if (wait) finishHeld(matchOverlapped, overlapped, false);
        if (heldRequests().size() == before) {
            // Nothing can complete a request that no held transfer stands behind.
            setError(wait ? ERROR_POSSIBLE_DEADLOCK : ERROR_IO_INCOMPLETE);
            if (transferred) *transferred = 0;
            return FALSE;
        }
    }
    // The count is set before the status is examined, so a failed request still reports its bytes;
    // a cancelled one reports 0.
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    DWORD error = errorOfStatus(overlapped->Internal);
    if (error) {
        setError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    auto object = ioObjectFor(file, "CancelIo");
    if (!object) return FALSE;
    // Finding nothing held for the handle is still a success.
    finishHeld(matchFile, file, true);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    LARGE_INTEGER move;
    // With distanceHigh the two halves form one signed 64-bit number, and the unsigned casts stop
    // a negative low half from spilling into the high one: high -1 and low -16 give -16. Without
    // it the low half is sign-extended.
    if (distanceHigh)
        move.QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance));
    else
        move.QuadPart = distance;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(file, move, &position, method)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = position.HighPart;
    // 0xFFFFFFFF can be a real low half, as at position 0x1FFFFFFFF. Clearing the last error lets
    // the caller tell that from a failure, which returns the same value.
    if (position.LowPart == INVALID_SET_FILE_POINTER) setError(NO_ERROR);
    return position.LowPart;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
    auto object = ioObjectFor(file, "SetFilePointer");
    if (!object) return FALSE;
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = static_cast<int64_t>(object->position);
    } else if (method == FILE_END) {
        uint64_t size = 0;
        DWORD error = object->getSize(&size);
        if (error) {
            setError(error);
            return FALSE;
        }
        base = static_cast<int64_t>(size);
    } else if (method != FILE_BEGIN) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t target = base + distance.QuadPart;
    if (target < 0) {
        setError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    // A target beyond the end is accepted: with a size of 100, FILE_END and +50 give 150. The file
    // itself is untouched until a transfer or SetEndOfFile uses the position.
    object->position = static_cast<uint64_t>(target);
    if (newPosition) newPosition->QuadPart = target;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.HighPart);
    // The same ambiguity as in SetFilePointer: a size of 0x1FFFFFFFF also has this low half, and
    // the cleared error marks it as valid.
    if (size.LowPart == INVALID_FILE_SIZE) setError(NO_ERROR);
    return size.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto object = ioObjectFor(file, "GetFileSize");
    if (!object) return FALSE;
    uint64_t n = 0;
    DWORD error = object->getSize(&n);
    if (!error && size) size->QuadPart = static_cast<LONGLONG>(n);
    return outcome(error);
}

BOOL SetEndOfFile(HANDLE file) {
    auto object = ioObjectFor(file, "SetEndOfFile");
    if (!object) return FALSE;
    // The handle's position becomes the new size, so the caller moves the pointer first.
    return outcome(object->canWrite() ? object->setSize(object->position) : ERROR_ACCESS_DENIED);
}

BOOL FlushFileBuffers(HANDLE file) {
    auto object = ioObjectFor(file, "FlushFileBuffers");
    if (!object) return FALSE;
    return outcome(object->canWrite() ? object->flush() : ERROR_ACCESS_DENIED);
}

namespace {

BOOL lockRange(HANDLE file, const char* function, RangeLock kind, bool wait, DWORD bytesLow, DWORD bytesHigh,
               LPOVERLAPPED overlapped) {
    auto object = ioObjectFor(file, function);
    if (!object) return FALSE;
    // The OVERLAPPED supplies the start of the range and nothing else; its status and event are
    // not set here, and the result is the return value.
    if (!overlapped) return outcome(ERROR_INVALID_PARAMETER);
    uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    uint64_t length = (static_cast<uint64_t>(bytesHigh) << 32) | bytesLow;
    return outcome(object->lockRange(start, length, kind, wait));
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
    RangeLock kind = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? RangeLock::Exclusive : RangeLock::Shared;
    return lockRange(file, "LockFileEx", kind, (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0, bytesLow, bytesHigh,
                     overlapped);
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
    return lockRange(file, "UnlockFileEx", RangeLock::Release, false, bytesLow, bytesHigh, overlapped);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
    auto object = lookupHandleAs<IoObject>(device);
    if (returned) *returned = 0;
    if (!object) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    char hex[16];
    // Faults for this call are keyed by the control code as text, not by the path: code 0x70000 is
    // looked up as "0x00070000".
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    if (injectFault("DeviceIoControl", hex)) return FALSE;
    if (object->overlapped() && !overlapped) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD bytes = 0;
    DWORD error = object->ioControl(code, in, inSize, out, outSize, &bytes);
    // Completion may be held when the handle is overlapped. On a plain handle an OVERLAPPED is
    // filled in at once and the true result returned, with the byte count passed back even on
    // failure.
    if (overlapped && object->overlapped()) {
        completeOverlapped(overlapped, error, bytes, true, device);
        setError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (returned) *returned = bytes;
    if (overlapped) finish(overlapped, error, bytes);
    return outcome(error);
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
    auto f = fileObjectFor(file, "GetFileTime");
    if (!f) return FALSE;
    return outcome(f->getTimes(creation, access, write));
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    auto f = fileObjectFor(file, "SetFileTime");
    if (!f) return FALSE;
    // FILE_WRITE_ATTRIBUTES is enough, so a handle opened without data access can still set times.
    if (!(f->access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES))) return outcome(ERROR_ACCESS_DENIED);
    return outcome(f->setTimes(creation, access, write));
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    auto f = lookupHandleAs<FileObject>(file);
    if (!f) return outcome(ERROR_INVALID_HANDLE);
    // The lookup is written out here instead of calling fileObjectFor, so that a null info is
    // refused before faults are injected.
    if (!info) return outcome(ERROR_INVALID_PARAMETER);
    if (injectFault("GetFileInformationByHandle", f->path)) return FALSE;
    return outcome(f->information(info));
}
