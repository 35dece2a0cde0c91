/*
 * Runs one overlapped request at a time over a block and an event that are reused from request to
 * request. prepare must come before each transfer, which is then started with the block from
 * overlapped(). isComplete polls, wait blocks up to a time-out, and getResult blocks until the
 * system is done and turns its status into an error or null.
 */
#include "platform/AsyncIoWin32Overlapped.h"

#include <cstring>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "platform/ErrorWin32.h"
#include "platform/PerCallSingleton.h"
#include "platform/ProcAddress.h"

namespace Varno {
namespace Win32 {

AsyncIoWin32Overlapped::AsyncIoWin32Overlapped() {
    VARNO_TRACE("AsyncIoWin32Overlapped", "constructor");
    std::memset(&overlapped_, 0, sizeof overlapped_);
    // Manual reset keeps the event signalled after a wait, so a second wait on a finished transfer
    // returns at once instead of timing out.
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event_) throw Core::XRuntimeGeneric(Core::SourceLocation{"AsyncIoWin32Overlapped", 38}, ErrorWin32::last());
}

AsyncIoWin32Overlapped::~AsyncIoWin32Overlapped() {
    VARNO_TRACE("AsyncIoWin32Overlapped", "destructor");
    CloseHandle(event_);
}

void AsyncIoWin32Overlapped::prepare(HANDLE file, DWORD offsetLow, DWORD offsetHigh) {
    VARNO_TRACE("AsyncIoWin32Overlapped", "prepare");
    // A caller that dropped its request while the transfer ran would have the system write into
    // a block we are about to reuse: let that transfer finish first.
    if (file_ != INVALID_HANDLE_VALUE && !isComplete()) getResult(nullptr);
    // Set only after the check above, which needs the old handle to ask about the old request.
    file_ = file;
    std::memset(&overlapped_, 0, sizeof overlapped_);
    overlapped_.hEvent = event_;
    // The file position is split into halves: byte 0x100000200 arrives as low 0x200 and high 1.
    overlapped_.Offset = offsetLow;
    overlapped_.OffsetHigh = offsetHigh;
}

bool AsyncIoWin32Overlapped::isComplete() {
    VARNO_TRACE("AsyncIoWin32Overlapped", "isComplete");
    DWORD transferred = 0;
    if (GetOverlappedResult(file_, &overlapped_, &transferred, FALSE)) return true;
    // Any other failure is a completed request whose error getResult delivers.
    return GetLastError() != ERROR_IO_INCOMPLETE;
}

void AsyncIoWin32Overlapped::wait(uint32_t timeoutMilliseconds) {
    VARNO_TRACE("AsyncIoWin32Overlapped", "wait");
    DWORD outcome = WaitForSingleObject(event_, timeoutMilliseconds);
    // A time-out is no failure here; the caller learns of it from isComplete.
    if (outcome != WAIT_OBJECT_0 && outcome != WAIT_TIMEOUT)
        throw Core::XRuntimeGeneric(Core::SourceLocation{"AsyncIoWin32Overlapped", 71}, ErrorWin32::last());
}

Core::ErrorPtr AsyncIoWin32Overlapped::waitForResult(uint64_t* bytes) {
    VARNO_TRACE("AsyncIoWin32Overlapped", "waitForResult");
    return getResult(bytes);
}

Core::ErrorPtr AsyncIoWin32Overlapped::getResult(uint64_t* bytes) {
    VARNO_TRACE("AsyncIoWin32Overlapped", "getResult");
    DWORD transferred = 0;
    // TRUE makes the call block while the request is pending, which is why waitForResult needs no
    // wait of its own.
    BOOL ok = GetOverlappedResult(file_, &overlapped_, &transferred, TRUE);
    if (bytes) *bytes = transferred;
    if (!ok) return ErrorWin32::last();
    return Core::ErrorPtr();
}

// Does not wait for the cancellation to take effect: the block stays in use until getResult
// returns, with an error if the request was cut short.
void AsyncIoWin32Overlapped::abort() {
    VARNO_TRACE("AsyncIoWin32Overlapped", "abort");
    typedef BOOL(WINAPI * CancelIoFunction)(HANDLE);
    // Looked up at run time: the first Windows 95 releases lack it.
    CancelIoFunction cancel = loadedProcAddress<CancelIoFunction>("kernel32.dll", "CancelIo");
    if (cancel) cancel(file_);
}

Utilities::SimplePool<Utilities::AsyncIoComplete>& getAsyncIoCompletePool() {
    typedef Utilities::SimplePool<Utilities::AsyncIoComplete> Pool;
    return Utilities::PerCallSingleton<Pool>::get("SimplePool", [] { return new Pool(); });
}

Utilities::SimplePool<AsyncIoWin32Overlapped>& getAsyncIoOverlappedPool() {
    typedef Utilities::SimplePool<AsyncIoWin32Overlapped> Pool;
    return Utilities::PerCallSingleton<Pool>::get("SimplePool", [] { return new Pool(); });
}

}  // namespace Win32
}  // namespace Varno
