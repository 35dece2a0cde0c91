// A transfer backed by an overlapped request of the operating system.
#pragma once

#include "platform/AsyncIo.h"
#include "platform/SimplePool.h"
#include "os/win32api.h"

namespace Varno {
namespace Win32 {

class AsyncIoWin32Overlapped : public Utilities::AsyncIo {
public:
    // Creates the request's manual-reset event; throws XRuntimeGeneric when it cannot.
    AsyncIoWin32Overlapped();
    ~AsyncIoWin32Overlapped() override;
    AsyncIoWin32Overlapped(const AsyncIoWin32Overlapped&) = delete;
    AsyncIoWin32Overlapped& operator=(const AsyncIoWin32Overlapped&) = delete;

    bool isComplete() override;
    void wait(uint32_t timeoutMilliseconds) override;
    Core::ErrorPtr waitForResult(uint64_t* bytes) override;
    Core::ErrorPtr getResult(uint64_t* bytes) override;
    // Cancels every request of the calling thread on the file, not only this one.
    void abort() override;

    void prepare(HANDLE file, DWORD offsetLow, DWORD offsetHigh);
    LPOVERLAPPED overlapped() { return &overlapped_; }

private:
    OVERLAPPED overlapped_;
    HANDLE event_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The two process-wide pools, created on first use for the running export call.
Utilities::SimplePool<Utilities::AsyncIoComplete>& getAsyncIoCompletePool();
Utilities::SimplePool<AsyncIoWin32Overlapped>& getAsyncIoOverlappedPool();

}  // namespace Win32
}  // namespace Varno
