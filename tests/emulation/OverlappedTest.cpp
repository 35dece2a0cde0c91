// Overlapped transfers with the hold hook, events and waits, and injected faults.
#include <cstring>

#include "EmulationTestSupport.h"

using namespace EmulationTest;
using Varno::Emulation::clearFaults;
using Varno::Emulation::failCall;
using Varno::Emulation::holdOverlapped;
using Varno::Emulation::releaseOverlapped;

namespace {

// Adds just the opening helper to the shared base. A test that turns on the hold or arms faults
// changes state of the emulation that later calls in the same test also meet, so the order of
// statements matters.
class OverlappedTest : public EmulationTestBase {
protected:
    // OPEN_ALWAYS creates the file when it is missing, so no test has to prepare one. The caller
    // closes the handle.
    HANDLE openOverlapped(const char* name) {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    }
};

// Splits the 64-bit position over the two halves: 4096 gives Offset 4096 and OffsetHigh 0, while
// 0x100000002 would give 2 and 1. Clearing the structure first keeps the status of an earlier
// request out of a reused one. The event is only stored, so callers reset it themselves.
OVERLAPPED at(uint64_t offset, HANDLE event) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    o.hEvent = event;
    return o;
}

TEST_F(OverlappedTest, TransfersAnswerPendingAndCompleteAtOnce) {
    loadMachineWithC();
    HANDLE file = openOverlapped("C:\\async.bin");
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    // Manual reset: a successful wait leaves it signalled, hence the ResetEvent before each reuse.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED o = at(4096, event);
    // Any value but 4 will do, so that the check below proves a call stored the count.
    DWORD n = 99;
    EXPECT_FALSE(WriteFile(file, "abcd", 4, &n, &o));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    ASSERT_TRUE(GetOverlappedResult(file, &o, &n, FALSE));
    EXPECT_EQ(4u, n);
    // The file was empty, so writing 4 bytes at 4096 stretched it to 4100.
    EXPECT_EQ(4100u, GetFileSize(file, nullptr));
    char buffer[8] = {0};
    ResetEvent(event);
    o = at(4096, event);
    // Asks for 8 bytes where 4 are left before the end at 4100. That is a short count, not an
    // error, and the zeroed buffer keeps the text terminated.
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &o));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(GetOverlappedResult(file, &o, &n, TRUE));
    EXPECT_EQ(4u, n);
    EXPECT_STREQ("abcd", buffer);
    // 100000 lies beyond the end at 4100, so the read fails at once instead of answering pending.
    o = at(100000, event);
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &o));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    // An overlapped handle needs an OVERLAPPED.
    EXPECT_FALSE(ReadFile(file, buffer, 8, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    CloseHandle(event);
    CloseHandle(file);
}

TEST_F(OverlappedTest, HeldRequestsStayIncompleteUntilReleasedOrWaitedFor) {
    loadMachineWithC();
    HANDLE file = openOverlapped("C:\\held.bin");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Must come before the request it is to hold, as an unheld one completes at once.
    holdOverlapped(true);
    OVERLAPPED o = at(0, event);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(file, "12345678", 8, nullptr, &o));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(GetOverlappedResult(file, &o, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    // A wait with a time-out may expire, so it does not finish the held write as the infinite wait
    // further down does.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 50));
    // Completes what is held now but leaves the hold on: the read cancelled at the end is held
    // again.
    releaseOverlapped();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 50));
    EXPECT_TRUE(GetOverlappedResult(file, &o, &n, FALSE));
    EXPECT_EQ(8u, n);

    // Waiting without a time-out finishes a held request, through the event or the result.
    ResetEvent(event);
    o = at(0, event);
    char buffer[8];
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &o));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
    EXPECT_TRUE(GetOverlappedResult(file, &o, &n, FALSE));
    ResetEvent(event);
    o = at(0, event);
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &o));
    // TRUE asks for the waiting form, which ends the request without a wait on the event.
    EXPECT_TRUE(GetOverlappedResult(file, &o, &n, TRUE));
    EXPECT_EQ(8u, n);

    // CancelIo ends what is held on that handle.
    ResetEvent(event);
    o = at(0, event);
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &o));
    EXPECT_TRUE(CancelIo(file));
    // Waiting after the cancel returns instead of hanging, because an aborted request counts as
    // finished.
    EXPECT_FALSE(GetOverlappedResult(file, &o, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    holdOverlapped(false);
    CloseHandle(event);
    CloseHandle(file);
}

TEST_F(OverlappedTest, WaitsThatNothingCanEndFail) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // With nothing held and no one left to set the event, this wait could never return, so it
    // fails rather than hang the test.
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(manual, INFINITE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_POSSIBLE_DEADLOCK), GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual, 0));
    // Automatic reset and signalled from the start: the first wait uses up the signal.
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0));  // it reset itself
    SetEvent(manual);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, INFINITE));
    CloseHandle(manual);
    // The number of a closed handle is refused, even though the event was signalled when it was
    // closed.
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(manual, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(automatic);
}

TEST_F(OverlappedTest, FaultsArmedTogetherCountTheSameCalls) {
    loadMachineWithC();
    scratch.write("a.txt", "aaaa");
    failCall("ReadFile", 1, ERROR_CRC);
    failCall("ReadFile", 2, ERROR_READ_FAULT);
    failCall("ReadFile", 4, ERROR_NOT_READY);
    HANDLE a = CreateFileA("C:\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char buffer[1];
    DWORD n = 0;
    // One entry per read. All three counts start at the first call, not at the previous fault, so
    // calls 1, 2 and 4 fail while 3 and 5 succeed.
    const DWORD expected[] = {ERROR_CRC, ERROR_READ_FAULT, ERROR_SUCCESS, ERROR_NOT_READY, ERROR_SUCCESS};
    for (DWORD error : expected) {
        // A successful call need not touch the last error, so the value of the previous round has
        // to be cleared.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(error == ERROR_SUCCESS, ReadFile(a, buffer, 1, &n, nullptr) != FALSE);
        EXPECT_EQ(error, GetLastError());
    }
    CloseHandle(a);
}

TEST_F(OverlappedTest, FaultsHitTheNthMatchingCall) {
    loadMachineWithC();
    scratch.write("a.txt", "aaaa");
    scratch.write("b.txt", "bbbb");
    // Only reads of b.txt advance this count, so it strikes the second of them, which is the
    // fourth ReadFile in all.
    failCall("ReadFile", 2, ERROR_CRC, "b.txt");
    char buffer[4];
    DWORD n = 0;
    HANDLE a = CreateFileA("C:\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE b = CreateFileA("C:\\b.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(ReadFile(a, buffer, 1, &n, nullptr));  // not b.txt: does not count
    EXPECT_TRUE(ReadFile(b, buffer, 1, &n, nullptr));
    EXPECT_TRUE(ReadFile(a, buffer, 1, &n, nullptr));
    EXPECT_FALSE(ReadFile(b, buffer, 1, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CRC), GetLastError());
    EXPECT_TRUE(ReadFile(b, buffer, 1, &n, nullptr));  // a fault strikes once
    CloseHandle(a);
    CloseHandle(b);

    // Armed only now, as it would otherwise strike the opening of a.txt above.
    failCall("CreateFileA", 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());

    // The same open succeeds here because the fault is spent.
    HANDLE device = CreateFileA("C:\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // For this call the filter is compared with the control code, written as 0x and eight hex
    // digits.
    failCall("DeviceIoControl", 1, ERROR_NOT_READY, "0x00070000");
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, 0x00070000, nullptr, 0, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    CloseHandle(device);

    failCall("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED, "software");
    HKEY key;
    // Registry calls return their error directly, so GetLastError is not asked. The filter matches
    // although its case differs from the key name.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));
    failCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(nullptr, VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    failCall("WriteFile", 1, ERROR_DISK_FULL);
    // Drops the fault just armed before it could strike, so the write below goes through.
    clearFaults();
    HANDLE w = CreateFileA("C:\\w.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_TRUE(WriteFile(w, "x", 1, &n, nullptr));
    CloseHandle(w);
}

}  // namespace
