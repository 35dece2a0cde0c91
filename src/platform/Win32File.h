// The owner of one operating-system file handle: host files, drives and volumes opened as
// devices, the VWIN32 device. Every operation has a form that returns an error value and one
// that throws XFileIoError.
#pragma once

#include <cstdint>
#include <string>

#include "core/CountedPtr.h"
#include "core/GenericError.h"
#include "platform/AsyncIo.h"
#include "os/win32api.h"

namespace Varno {
namespace Win32 {

// Sets the process error mode for a scope: (current without `mask`) plus `value`.
class ErrorModeSetter {
public:
    ErrorModeSetter(UINT mask, UINT value);
    ~ErrorModeSetter();
    ErrorModeSetter(const ErrorModeSetter&) = delete;
    ErrorModeSetter& operator=(const ErrorModeSetter&) = delete;

private:
    UINT previous_;
};

// Whether an error of lockWriterNoThrow says another handle holds the lock (rather than that the
// file cannot be locked at all).
bool isLockConflict(const Core::ErrorPtr& error);

class Win32File {
public:
    // Open with CreateFileA / CreateFileW; an invalid handle throws XFileOpenError.
    Win32File(const std::string& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
              DWORD disposition, DWORD flags, HANDLE templateFile);
    Win32File(const WString& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
              DWORD disposition, DWORD flags, HANDLE templateFile);
    ~Win32File();
    Win32File(const Win32File&) = delete;
    Win32File& operator=(const Win32File&) = delete;

    // Never throws for an open failure: null, with the system's last error set. No error box
    // is shown while opening.
    static Core::CountedPtr<Win32File> attemptOpen(const std::string& name, DWORD access, DWORD share,
                                                   LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                                   DWORD flags, HANDLE templateFile);
    static Core::CountedPtr<Win32File> attemptOpen(const WString& name, DWORD access, DWORD share,
                                                   LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                                   DWORD flags, HANDLE templateFile);

    // The system's result, unchanged.
    BOOL deviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                         LPOVERLAPPED overlapped);

    // `method` is FILE_BEGIN, FILE_CURRENT or FILE_END; `newPosition` may be null.
    Core::ErrorPtr seekNoThrow(int64_t offset, DWORD method, uint64_t* newPosition);
    uint64_t seek(int64_t offset, DWORD method);
    uint64_t tell();

    // Count first, buffer second. `done` may be null.
    Core::ErrorPtr readNoThrow(DWORD count, void* buffer, DWORD* done);
    DWORD read(DWORD count, void* buffer);
    // A count of 0 succeeds without asking the system.
    Core::ErrorPtr writeNoThrow(DWORD count, const void* buffer, DWORD* done);
    DWORD write(DWORD count, const void* buffer);

    // Writes `count` bytes of the file `source` from `sourceOffset` into this file at `offset`,
    // the system moving them itself; neither file pointer moves. `*supported` false, with nothing
    // written and no error, where the system cannot copy between these two files: the caller
    // moves the bytes itself. A count of 0 succeeds without asking the system.
    Core::ErrorPtr copyFromNoThrow(HANDLE source, uint64_t sourceOffset, uint64_t offset, uint64_t count,
                                   bool* supported);
    // False where the system cannot do it; a failure throws.
    bool copyFrom(HANDLE source, uint64_t sourceOffset, uint64_t offset, uint64_t count);

    uint64_t getLength();
    // What the system holds of this file's writes reaches the disk.
    Core::ErrorPtr flushNoThrow();
    // One writer per file among processes that ask: an exclusive lock on a byte far past any
    // data (so reads and writes are not blocked), held until the handle closes. ERROR_LOCK_VIOLATION
    // (or ERROR_SHARING_VIOLATION) when another handle holds it; never waits.
    Core::ErrorPtr lockWriterNoThrow();
    // Truncates or extends the file at the current position.
    void setEndOfFile();

    // Overlapped files only; on any other file these throw XFileIoError (ERROR_INVALID_FUNCTION).
    // Transfer errors surface through the request's getResult, never from the start call.
    Core::CountedPtr<Utilities::AsyncIo> asyncRead(uint64_t offset, DWORD count, void* buffer);
    Core::CountedPtr<Utilities::AsyncIo> asyncWrite(uint64_t offset, DWORD count, const void* buffer);

    const WString& getName() const { return name_; }
    HANDLE getHandle() const { return handle_; }
    bool isOverlapped() const { return overlapped_; }

private:
    struct PrivateTag {};
    Win32File(PrivateTag, const WString& name, HANDLE handle, bool overlapped);
    // The narrow and wide forms differ only in the system call; Name is std::string or WString.
    template <class Name>
    void open(const Name& name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
              DWORD flags, HANDLE templateFile);
    template <class Name>
    static Core::CountedPtr<Win32File> attemptOpenAny(const Name& name, DWORD access, DWORD share,
                                                      LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                                      DWORD flags, HANDLE templateFile);
    void privateConstructor(const WString& name, HANDLE handle, bool overlapped);
    void attachPools(DWORD flags);
    Core::CountedPtr<Utilities::AsyncIo> asyncTransfer(bool write, uint64_t offset, DWORD count, void* buffer);

    WString name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    // The pools are per-call singletons; they are reached through their accessors at each use, so
    // a file that outlives an export call never touches a destroyed pool.
    bool overlapped_ = false;
};

}  // namespace Win32
}  // namespace Varno
