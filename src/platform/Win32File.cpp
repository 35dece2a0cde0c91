/*
 * Wraps a Win32 file handle with opening, positioning, synchronous and overlapped transfer,
 * locking and copying. The constructors throw when the open fails, while attemptOpen answers an
 * empty pointer; both end in attachPools, which records whether the handle is overlapped. The
 * seek, read, write and copy work sits in NoThrow methods that return an error object, and their
 * throwing partners add the file name to it. Plain reads and writes use the handle's shared
 * position, so a seek must come first where the place matters; asynchronous ones carry their own
 * offset.
 */
#include "platform/Win32File.h"

#include "core/TraceStack.h"
#include "platform/AsyncIoWin32Overlapped.h"
#include "platform/ErrorWin32.h"
#include "platform/KeepAliveManager.h"
#include "platform/StringConverter.h"
#include "platform/XFileError.h"

namespace Varno {
namespace Win32 {

namespace {
// With these bits set, an open on a drive without a medium fails back to the caller instead of
// raising a system dialog.
const UINT kQuietErrorMode = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;  // 0x8001

// The numbers passed in are literals, so they do not follow when code moves.
Core::SourceLocation at(int line) { return Core::SourceLocation{"Win32File", line}; }

}  // namespace

ErrorModeSetter::ErrorModeSetter(UINT mask, UINT value) {
    VARNO_TRACE("ErrorModeSetter", "constructor");
    // SetErrorMode answers the previous mode; reading it that way also works before Vista.
    previous_ = SetErrorMode(0);
    // Bits in mask are replaced by those in value and the rest survive: a previous mode of 0x0002
    // with 0x8001 for both gives 0x8003.
    SetErrorMode((previous_ & ~mask) | value);
}

ErrorModeSetter::~ErrorModeSetter() {
    VARNO_TRACE("ErrorModeSetter", "destructor");
    // Puts back the whole mode found at construction, so nested setters must end in reverse order.
    SetErrorMode(previous_);
}

namespace {
HANDLE createFile(const std::string& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    return CreateFileA(name.c_str(), access, share, security, disposition, flags, templateFile);
}

HANDLE createFile(const WString& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                  DWORD flags, HANDLE templateFile) {
    return CreateFileW(name.c_str(), access, share, security, disposition, flags, templateFile);
}

// The two overloads let attemptOpenAny treat both name types alike: a wide name passes through, a
// narrow one is converted for later error messages.
const WString& storedName(const WString& name) { return name; }
WString storedName(const std::string& name) { return Utilities::wide(name); }
}  // namespace

// name_ must be set before this runs, because the exception carries it; both constructors do so in
// their initialiser lists.
template <class Name>
void Win32File::open(const Name& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) {
    handle_ = createFile(name, access, share, security, disposition, flags, templateFile);
    if (handle_ == INVALID_HANDLE_VALUE) throw ExtLib::XFileOpenError(at(118), ErrorWin32::last(), name_);
    attachPools(flags);
}

Win32File::Win32File(const std::string& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE templateFile)
    : name_(Utilities::wide(name)) {
    VARNO_TRACE("Win32File", "constructor");
    open(name, access, share, security, disposition, flags, templateFile);
}

Win32File::Win32File(const WString& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE templateFile)
    : name_(name) {
    VARNO_TRACE("Win32File", "constructor");
    open(name, access, share, security, disposition, flags, templateFile);
}

Win32File::Win32File(PrivateTag, const WString& name, HANDLE handle, bool overlapped) {
    privateConstructor(name, handle, overlapped);
}

void Win32File::privateConstructor(const WString& name, HANDLE handle, bool overlapped) {
    VARNO_TRACE("Win32File", "privateConstructor");
    name_ = name;
    handle_ = handle;
    attachPools(overlapped ? FILE_FLAG_OVERLAPPED : 0);
}

// The pools' return values are dropped here; asyncTransfer fetches the same pools again for its
// requests.
void Win32File::attachPools(DWORD flags) {
    overlapped_ = (flags & FILE_FLAG_OVERLAPPED) != 0;
    if (overlapped_) {
        getAsyncIoCompletePool();
        getAsyncIoOverlappedPool();
    }
}

Win32File::~Win32File() {
    VARNO_TRACE("Win32File", "destructor");
    // A synchronous or overlapped handle is closed alike; nothing here waits for pending requests,
    // so callers must finish them first.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

template <class Name>
Core::CountedPtr<Win32File> Win32File::attemptOpenAny(const Name& name, DWORD access, DWORD share,
                                                      LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                      HANDLE templateFile) {
    HANDLE handle;
    {
        // The inner block limits the quiet error mode to the open itself, so the earlier mode is
        // back before the object is built.
        ErrorModeSetter quiet(kQuietErrorMode, kQuietErrorMode);
        handle = createFile(name, access, share, security, disposition, flags, templateFile);
    }
    if (handle == INVALID_HANDLE_VALUE) return Core::CountedPtr<Win32File>();
    return Core::CountedPtr<Win32File>(
        new Win32File(PrivateTag(), storedName(name), handle, (flags & FILE_FLAG_OVERLAPPED) != 0));
}

Core::CountedPtr<Win32File> Win32File::attemptOpen(const std::string& name, DWORD access, DWORD share,
                                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                   HANDLE templateFile) {
    VARNO_TRACE("Win32File", "attemptOpen");
    return attemptOpenAny(name, access, share, security, disposition, flags, templateFile);
}

Core::CountedPtr<Win32File> Win32File::attemptOpen(const WString& name, DWORD access, DWORD share,
                                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                   HANDLE templateFile) {
    VARNO_TRACE("Win32File", "attemptOpen");
    return attemptOpenAny(name, access, share, security, disposition, flags, templateFile);
}

BOOL Win32File::deviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                                LPOVERLAPPED overlapped) {
    VARNO_TRACE("Win32File", "deviceIoControl");
    return DeviceIoControl(handle_, code, in, inSize, out, outSize, returned, overlapped);
}

Core::ErrorPtr Win32File::seekNoThrow(int64_t offset, DWORD method, uint64_t* newPosition) {
    VARNO_TRACE("Win32File", "seekNoThrow");
    // The offset travels as two 32-bit halves, with the sign in the upper one: -1 becomes high -1
    // and low 0xFFFFFFFF.
    LONG high = static_cast<LONG>(static_cast<uint64_t>(offset) >> 32);
    // A successful call need not reset the last error, so a stale code from earlier work would
    // otherwise look like a failed seek.
    SetLastError(NO_ERROR);
    // A low word of all ones is a valid answer; only the last error tells a failure.
    DWORD low = SetFilePointer(handle_, static_cast<LONG>(static_cast<uint32_t>(offset)), &high, method);
    DWORD error = GetLastError();
    if (error != NO_ERROR) return ErrorWin32::make(error);
    // Casting high to unsigned first keeps its sign from spreading. High 1 and low 0x10 give
    // 0x100000010. On failure newPosition is left untouched.
    if (newPosition) *newPosition = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    return Core::ErrorPtr();
}

uint64_t Win32File::seek(int64_t offset, DWORD method) {
    VARNO_TRACE("Win32File", "seek");
    uint64_t position = 0;
    Core::ErrorPtr error = seekNoThrow(offset, method, &position);
    if (error) throw ExtLib::XFileIoError(at(246), error, name_);
    return position;
}

uint64_t Win32File::tell() {
    VARNO_TRACE("Win32File", "tell");
    uint64_t position = 0;
    // Moving by 0 from the current position changes nothing and reports where the handle stands.
    Core::ErrorPtr error = seekNoThrow(0, FILE_CURRENT, &position);
    if (error) throw ExtLib::XFileIoError(at(265), error, name_);
    return position;
}

Core::ErrorPtr Win32File::readNoThrow(DWORD count, void* buffer, DWORD* done) {
    VARNO_TRACE("Win32File", "readNoThrow");
    DWORD transferred = 0;
    BOOL ok = ReadFile(handle_, buffer, count, &transferred, nullptr);
    // The count is stored before the result is checked, so the caller sees it on failure too. On a
    // disk file, success with 0 bytes means end of file.
    if (done) *done = transferred;
    if (!ok) return ErrorWin32::last();
    return Core::ErrorPtr();
}

DWORD Win32File::read(DWORD count, void* buffer) {
    VARNO_TRACE("Win32File", "read");
    // The throwing transfers tick the keep-alive manager; readNoThrow and writeNoThrow do not, so
    // direct callers of those get no tick.
    Utilities::getKeepAliveManager().tick();
    DWORD transferred = 0;
    Core::ErrorPtr error = readNoThrow(count, buffer, &transferred);
    if (error) throw ExtLib::XFileIoError(at(320), error, name_);
    return transferred;
}

Core::ErrorPtr Win32File::writeNoThrow(DWORD count, const void* buffer, DWORD* done) {
    VARNO_TRACE("Win32File", "writeNoThrow");
    if (done) *done = 0;
    // A zero count succeeds without a system call, so it says nothing about whether the handle is
    // writable.
    if (count == 0) return Core::ErrorPtr();
    DWORD transferred = 0;
    BOOL ok = WriteFile(handle_, buffer, count, &transferred, nullptr);
    if (done) *done = transferred;
    if (!ok) return ErrorWin32::last();
    return Core::ErrorPtr();
}

DWORD Win32File::write(DWORD count, const void* buffer) {
    VARNO_TRACE("Win32File", "write");
    Utilities::getKeepAliveManager().tick();
    DWORD transferred = 0;
    Core::ErrorPtr error = writeNoThrow(count, buffer, &transferred);
    if (error) throw ExtLib::XFileIoError(at(423), error, name_);
    return transferred;
}

uint64_t Win32File::getLength() {
    VARNO_TRACE("Win32File", "getLength");
    DWORD high = 0;
    // As in seekNoThrow, a low word of 0xFFFFFFFF can be a real size, so the last error is cleared
    // first and decides alone.
    SetLastError(NO_ERROR);
    DWORD low = GetFileSize(handle_, &high);
    DWORD error = GetLastError();
    if (error != NO_ERROR) throw ExtLib::XFileIoError(at(484), ErrorWin32::make(error), name_);
    return (static_cast<uint64_t>(high) << 32) | low;
}

Core::ErrorPtr Win32File::flushNoThrow() {
    VARNO_TRACE("Win32File", "flushNoThrow");
    if (!FlushFileBuffers(handle_)) return ErrorWin32::last();
    return Core::ErrorPtr();
}

bool isLockConflict(const Core::ErrorPtr& error) {
    // The cast gives null for an empty pointer or another error type, and both then count as no
    // conflict.
    const ErrorWin32* why = dynamic_cast<const ErrorWin32*>(error.get());
    return why && (why->code() == ERROR_LOCK_VIOLATION || why->code() == ERROR_SHARING_VIOLATION);
}

Core::ErrorPtr Win32File::lockWriterNoThrow() {
    VARNO_TRACE("Win32File", "lockWriterNoThrow");
    OVERLAPPED at = {};
    // 2^62: past the end of any file, and a positive offset on every host.
    at.Offset = 0;
    at.OffsetHigh = 0x40000000u;
    // Locks a single byte exclusively and returns at once if another holder has it; isLockConflict
    // tells that case from other failures. The system drops the lock when the handle closes.
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return ErrorWin32::last();
    return Core::ErrorPtr();
}

void Win32File::setEndOfFile() {
    VARNO_TRACE("Win32File", "setEndOfFile");
    // The file is cut or extended at the current position, so seek to the wanted length first.
    if (!SetEndOfFile(handle_)) throw ExtLib::XFileIoError(at(501), ErrorWin32::last(), name_);
}

Core::CountedPtr<Utilities::AsyncIo> Win32File::asyncRead(uint64_t offset, DWORD count, void* buffer) {
    VARNO_TRACE("Win32File", "asyncRead");
    return asyncTransfer(false, offset, count, buffer);
}

Core::CountedPtr<Utilities::AsyncIo> Win32File::asyncWrite(uint64_t offset, DWORD count, const void* buffer) {
    VARNO_TRACE("Win32File", "asyncWrite");
    // The cast only serves the shared signature; with write set, the buffer goes to WriteFile,
    // which just reads it.
    return asyncTransfer(true, offset, count, const_cast<void*>(buffer));
}

Core::CountedPtr<Utilities::AsyncIo> Win32File::asyncTransfer(bool write, uint64_t offset, DWORD count,
                                                              void* buffer) {
    // A synchronous handle would ignore the request's offset and block: refuse it.
    if (!overlapped_) throw ExtLib::XFileIoError(VARNO_HERE, ErrorWin32::make(ERROR_INVALID_FUNCTION), name_);
    Utilities::getKeepAliveManager().tick();
    Core::CountedPtr<AsyncIoWin32Overlapped> request = getAsyncIoOverlappedPool().acquire();
    // The request carries the 64-bit offset in two halves: 0x100000010 becomes low 0x10 and high
    // 1.
    request->prepare(handle_, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32));
    DWORD transferred = 0;
    BOOL ok = write ? WriteFile(handle_, buffer, count, &transferred, request->overlapped())
                    : ReadFile(handle_, buffer, count, &transferred, request->overlapped());
    // The last error is read straight after the transfer, before the pool call below can change
    // it.
    DWORD error = ok ? NO_ERROR : GetLastError();
    // The transfer is still running, so the caller must keep the buffer alive and the file open
    // until the request completes.
    if (error == ERROR_IO_PENDING) return request;
    Core::CountedPtr<Utilities::AsyncIoComplete> done = getAsyncIoCompletePool().acquire();
    // A transfer that finished or failed at once comes back as a completed request. Such a failure
    // is stored in it and not thrown, so callers must check the result.
    done->setResult(ok ? Core::ErrorPtr() : ErrorWin32::make(error), transferred);
    return done;
}

Core::ErrorPtr Win32File::copyFromNoThrow(HANDLE source, uint64_t sourceOffset, uint64_t offset, uint64_t count,
                                          bool* supported) {
    VARNO_TRACE("Win32File", "copyFromNoThrow");
    *supported = true;
    if (count == 0) return Core::ErrorPtr();
    uint64_t copied = 0;
    if (Os::copyFileRange(source, sourceOffset, handle_, offset, count, &copied)) return Core::ErrorPtr();
    DWORD error = GetLastError();
    // Unsupported is reported only when no byte was copied, so the caller can start over by other
    // means. After partial progress the same code is returned as an error.
    if (error == ERROR_NOT_SUPPORTED && copied == 0) {
        *supported = false;
        // The empty error here does not mean the copy was done; callers must look at supported as
        // well.
        return Core::ErrorPtr();
    }
    return ErrorWin32::make(error);
}

bool Win32File::copyFrom(HANDLE source, uint64_t sourceOffset, uint64_t offset, uint64_t count) {
    VARNO_TRACE("Win32File", "copyFrom");
    Utilities::getKeepAliveManager().tick();
    bool supported = true;
    Core::ErrorPtr error = copyFromNoThrow(source, sourceOffset, offset, count, &supported);
    if (error) throw ExtLib::XFileIoError(VARNO_HERE, error, name_);
    // False means nothing was copied and the caller has to move the bytes itself; real failures
    // have already thrown.
    return supported;
}

}  // namespace Win32
}  // namespace Varno
