/*
 * Exercises the Win32 file wrapper: positions, lengths, locks, error reporting and overlapped
 * transfers. Several operations come in two forms: the plain one throws an exception with a
 * location, the NoThrow one returns an ErrorPtr that is empty on success, so EXPECT_FALSE on it
 * means the call worked. An overlapped file gives out a request object for a transfer; the result
 * is read through it, and once dropped the object serves a later transfer. On the emulated PC,
 * failCall makes a chosen system call fail and holdOverlapped keeps transfers pending, which makes
 * errors and timing repeatable.
 */
#include <cstring>
#include <string>

#include "platform/AsyncIoWin32Overlapped.h"
#include "platform/ErrorWin32.h"
#include "platform/Win32File.h"
#include "platform/XFileError.h"
#include "platform/HostFixture.h"

namespace Varno {
namespace PlatformTest {
namespace {

using Core::CountedPtr;
using Win32::ErrorWin32;
using Win32::Win32File;

class Win32FileTest : public HostTest {
protected:
    // Opens without sharing and cuts an existing file to nothing. A failed open is reported here
    // but still returns an empty pointer, because ASSERT_TRUE cannot be used in a function that
    // returns a value; callers assert the result themselves.
    CountedPtr<Win32File> create(const std::string& name, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        CountedPtr<Win32File> file = Win32File::attemptOpen(path(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                            CREATE_ALWAYS, flags, nullptr);
        EXPECT_TRUE(file) << "open failed with " << GetLastError();
        return file;
    }
};

// Gives 0xFFFFFFFF for an empty pointer or an error of another class, so a comparison with a real
// code fails instead of crashing.
uint32_t errorCode(const Core::ErrorPtr& error) {
    const ErrorWin32* win32 = dynamic_cast<const ErrorWin32*>(error.get());
    return win32 ? win32->code() : 0xFFFFFFFFu;
}

// SetFilePointer returns the low word, and 0xFFFFFFFF is also its failure value, so only the last
// error tells a valid position from a failure.
TEST_F(Win32FileTest, SeekToALowWordOfAllOnesIsNotAFailure) {
    CountedPtr<Win32File> file = create("sparse.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->seek(0xFFFFFFFFll, FILE_BEGIN), 0xFFFFFFFFull);
    EXPECT_EQ(file->tell(), 0xFFFFFFFFull);
    EXPECT_EQ(file->seek(0x1FFFFFFFFll, FILE_BEGIN), 0x1FFFFFFFFull);
    // A 64-bit relative distance: 0x1FFFFFFFF - 0x100000000 gives 0xFFFFFFFF, the same ambiguous
    // low word again.
    EXPECT_EQ(file->seek(-0x100000000ll, FILE_CURRENT), 0xFFFFFFFFull);
}

TEST_F(Win32FileTest, SeekBeforeTheStartFailsWithTheSystemError) {
    CountedPtr<Win32File> file = create("short.bin");
    ASSERT_TRUE(file);
    uint64_t position = 7;
    Core::ErrorPtr error = file->seekNoThrow(-1, FILE_BEGIN, &position);
    ASSERT_TRUE(error);
    EXPECT_EQ(errorCode(error), static_cast<uint32_t>(ERROR_NEGATIVE_SEEK));
    // On failure the output keeps the value it had.
    EXPECT_EQ(position, 7u);
    try {
        file->seek(-1, FILE_BEGIN);
        FAIL() << "seek before the start did not throw";
    } catch (const ExtLib::XFileIoError& e) {
        EXPECT_STREQ(e.location().file, "Win32File");
        EXPECT_EQ(e.location().line, 246);
    }
}

#ifdef VARNO_EMULATED_PC
TEST_F(Win32FileTest, WriteOfNothingNeverReachesTheSystem) {
    CountedPtr<Win32File> file = create("empty.bin");
    ASSERT_TRUE(file);
    // Fails the first WriteFile from here on. The two empty writes below succeed, which shows that
    // they do not call it.
    Emulation::failCall("WriteFile", 1, ERROR_DISK_FULL);
    char byte = 'x';
    EXPECT_EQ(file->write(0, &byte), 0u);
    DWORD done = 99;
    EXPECT_FALSE(file->writeNoThrow(0, &byte, &done));
    EXPECT_EQ(done, 0u);
    // The armed fault is still waiting for the first real write.
    try {
        file->write(1, &byte);
        FAIL() << "the injected WriteFile failure did not surface";
    } catch (const ExtLib::XFileIoError& e) {
        EXPECT_EQ(e.location().line, 423);
        ASSERT_TRUE(e.error());
        EXPECT_TRUE(e.error()->isVolumeFull());
    }
}
#endif

// The writer lock: one holder among handles (in this process as among processes); it keeps
// nobody from reading or writing the data, and goes with the handle that held it.
TEST_F(Win32FileTest, OneWriterLockAmongHandlesThatNeverBlocksTransfers) {
    // Both opens share reading and writing; without that the second one would be refused before
    // the lock came into play.
    CountedPtr<Win32File> first = Win32File::attemptOpen(path("image.bin"), GENERIC_READ | GENERIC_WRITE,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->write(4, "abcd"), 4u);
    EXPECT_FALSE(first->lockWriterNoThrow());
    EXPECT_FALSE(first->flushNoThrow());
    CountedPtr<Win32File> second = Win32File::attemptOpen(path("image.bin"), GENERIC_READ | GENERIC_WRITE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(second);
    Core::ErrorPtr refused = second->lockWriterNoThrow();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(Win32::isLockConflict(refused)) << errorCode(refused);
    char buffer[4] = {};
    EXPECT_EQ(second->read(4, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    second->seek(0, FILE_BEGIN);
    EXPECT_EQ(second->write(2, "xy"), 2u);
    // Drops the sole reference, which closes the handle and frees the lock for the other one.
    first = CountedPtr<Win32File>();
    EXPECT_FALSE(second->lockWriterNoThrow());
}

TEST_F(Win32FileTest, ReadWriteLengthAndTruncate) {
    CountedPtr<Win32File> file = create("data.bin");
    ASSERT_TRUE(file);
    const char text[] = "0123456789";
    EXPECT_EQ(file->write(10, text), 10u);
    EXPECT_EQ(file->getLength(), 10u);
    file->seek(4, FILE_BEGIN);
    file->setEndOfFile();
    EXPECT_EQ(file->getLength(), 4u);
    file->seek(0, FILE_BEGIN);
    char buffer[16] = {};
    // Asks for 16 bytes with 4 left: a short count, not an error.
    EXPECT_EQ(file->read(16, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(file->read(16, buffer), 0u);  // end of file is not an error
    file->seek(100, FILE_BEGIN);
    // From past the end, the call that cut the file above lengthens it to the position, 100.
    file->setEndOfFile();
    EXPECT_EQ(file->getLength(), 100u);
}

#ifdef VARNO_EMULATED_PC
TEST_F(Win32FileTest, ThrowingFormsCarryTheirLocationAndTheFileName) {
    CountedPtr<Win32File> file = create("faults.bin");
    ASSERT_TRUE(file);
    char buffer[4] = {};
    struct Case {
        const char* function;
        int line;
        void (*call)(Win32File& file, char* buffer);
    } cases[] = {
        {"SetFilePointer", 246, [](Win32File& f, char*) { f.seek(0, FILE_BEGIN); }},
        {"SetFilePointer", 265, [](Win32File& f, char*) { f.tell(); }},
        {"ReadFile", 320, [](Win32File& f, char* b) { f.read(4, b); }},
        {"WriteFile", 423, [](Win32File& f, char* b) { f.write(4, b); }},
        {"GetFileSize", 484, [](Win32File& f, char*) { f.getLength(); }},
        {"SetEndOfFile", 501, [](Win32File& f, char*) { f.setEndOfFile(); }},
    };
    for (const Case& c : cases) {
        Emulation::clearFaults();
        Emulation::failCall(c.function, 1, ERROR_CRC);
        try {
            c.call(*file, buffer);
            ADD_FAILURE() << c.function << " fault did not throw";
        } catch (const ExtLib::XFileIoError& e) {
            EXPECT_STREQ(e.location().file, "Win32File");
            EXPECT_EQ(e.location().line, c.line) << c.function;
            EXPECT_EQ(errorCode(e.error()), static_cast<uint32_t>(ERROR_CRC));
            std::string text = e.toString();
            // Compares the beginning alone, because the system's own message text may follow. 0x17
            // is 23, ERROR_CRC.
            EXPECT_EQ(text.rfind("File IO error on file " + path("faults.bin") + "\nWin32 error: (0x00000017)\n", 0),
                      0u)
                << text;
        }
    }
}

TEST_F(Win32FileTest, RequestsReportTheirOwnSystemFailures) {
    Emulation::failCall("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
    try {
        Win32::AsyncIoWin32Overlapped request;
        FAIL() << "a request without its event was made";
    } catch (const Core::XRuntimeGeneric& e) {
        EXPECT_STREQ(e.location().file, "AsyncIoWin32Overlapped");
        EXPECT_EQ(e.location().line, 38);
    }
    Win32::AsyncIoWin32Overlapped request;
    Emulation::failCall("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
    try {
        // A failed wait throws, whereas one that runs out of time returns.
        request.wait(5);
        FAIL() << "a failed wait returned";
    } catch (const Core::XRuntimeGeneric& e) {
        EXPECT_EQ(e.location().line, 71);
    }
}

// CancelIo exists on 98 and XP but not on 95, where abort leaves the transfer pending.
TEST_F(Win32FileTest, AbortCancelsWhereTheSystemCan) {
    struct Case {
        const char* windows;
        bool cancels;
    } cases[] = {{"XP", true}, {"98", true}, {"95", false}};
    for (const Case& c : cases) {
        loadMachine(c.windows);
        // The loaded machine has only drive C:, on the test's directory.
        CountedPtr<Win32File> file = Win32File::attemptOpen(std::string("C:\\abort.bin"), GENERIC_WRITE, 0, nullptr,
                                                            CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_TRUE(file) << c.windows << ": open failed with " << GetLastError();
        char buffer[4] = {};
        // Keeps the write pending; otherwise it could be complete before abort gets to it.
        Emulation::holdOverlapped(true);
        CountedPtr<Utilities::AsyncIo> request = file->asyncWrite(0, 4, buffer);
        request->abort();
        EXPECT_EQ(request->isComplete(), c.cancels) << c.windows;
        if (c.cancels) {
            EXPECT_EQ(errorCode(request->getResult(nullptr)), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
        }
        // On 95 the write is still pending here and has to finish before buffer goes out of scope.
        Emulation::holdOverlapped(false);
        Emulation::releaseOverlapped();
    }
}
#endif

TEST_F(Win32FileTest, AttemptOpenOfAMissingFileGivesNullAndRestoresTheErrorMode) {
    // A mode other than the default, so that restoring it can be told from resetting it to 0.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    CountedPtr<Win32File> file = Win32File::attemptOpen(path("missing/none.bin"), GENERIC_READ, 0, nullptr,
                                                        OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(file);
    // The directory is missing, so the code is path not found, and it has to outlast the restoring
    // of the error mode.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // SetErrorMode returns the previous mode, so one call both checks it and cleans up.
    EXPECT_EQ(SetErrorMode(0), SEM_NOGPFAULTERRORBOX);

    std::string missing = path("none.bin");
    // The wide overload; copying char by char is right for an ASCII path. Here the directory
    // exists and only the file is missing, hence the other code.
    file = Win32File::attemptOpen(WString(missing.begin(), missing.end()), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    EXPECT_FALSE(file);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32FileTest, ErrorModeSetterMasksAndRestores) {
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    {
        // The first argument is the mask of bits to replace, the second their new values: 3 &
        // ~0x8001 is 2, and with 0x8000 set it is 0x8002.
        Win32::ErrorModeSetter quiet(0x8001, 0x8000);
        EXPECT_EQ(GetErrorMode(), static_cast<UINT>(SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX));
    }
    EXPECT_EQ(GetErrorMode(), static_cast<UINT>(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS));
    SetErrorMode(0);
}

TEST_F(Win32FileTest, ConstructorFailurePrintsTheNameInUtf8) {
    // "été" in UTF-16
    std::string directory = path("missing/");
    WString name = WString(directory.begin(), directory.end()) + VARNO_W("\u00e9t\u00e9.txt");
    try {
        Win32File file(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        FAIL() << "opening a missing file did not throw";
    } catch (const ExtLib::XFileOpenError& e) {
        EXPECT_STREQ(e.location().file, "Win32File");
        EXPECT_EQ(e.location().line, 118);
        std::string text = e.toString();
        // U+00E9 in the name is printed as 0xC3 0xA9; code 3 is path not found, since the
        // directory does not exist.
        std::string expected = "Failed to open " + directory + "\xc3\xa9t\xc3\xa9.txt\nWin32 error: (0x00000003)\n";
        EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    }
    EXPECT_THROW(Win32File(path("missing/x"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                 ExtLib::XFileOpenError);
}

TEST_F(Win32FileTest, AsyncTransfersOnAPlainFileAreRefused) {
    CountedPtr<Win32File> file = create("plain.bin");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isOverlapped());
    char buffer[8];
    EXPECT_THROW(file->asyncRead(0, 8, buffer), ExtLib::XFileIoError);
    EXPECT_THROW(file->asyncWrite(0, 8, buffer), ExtLib::XFileIoError);
}

TEST_F(Win32FileTest, OverlappedTransfersCompleteThroughTheirRequests) {
    CountedPtr<Win32File> file = create("async.bin", FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isOverlapped());
    const char text[] = "abcdefgh";
    uint64_t bytes = 0;
    // The temporary request lives to the end of this statement, long enough to wait on it. The
    // write starts past the end of an empty file, so the length becomes 0x1000 + 8.
    EXPECT_FALSE(file->asyncWrite(0x1000, 8, text)->waitForResult(&bytes));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(file->getLength(), 0x1008u);

    char buffer[8] = {};
    CountedPtr<Utilities::AsyncIo> request = file->asyncRead(0x1004, 8, buffer);
    EXPECT_FALSE(request->waitForResult(&bytes));
    // The file ends at 0x1008, so only 4 of the 8 bytes asked from 0x1004 come back, without an
    // error.
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::string(buffer, 4), "efgh");
}

#ifdef VARNO_EMULATED_PC
TEST_F(Win32FileTest, ATimedOutWaitReturnsAndTheRequestStaysIncomplete) {
    CountedPtr<Win32File> file = create("held.bin", FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(file);
    char buffer[4] = {'w', 'x', 'y', 'z'};
    Emulation::holdOverlapped(true);
    CountedPtr<Utilities::AsyncIo> request = file->asyncWrite(0, 4, buffer);
    EXPECT_FALSE(request->isComplete());
    // wait returns nothing here, so a timeout shows only in isComplete.
    request->wait(10);
    EXPECT_FALSE(request->isComplete());
    Emulation::releaseOverlapped();
    EXPECT_TRUE(request->isComplete());
    uint64_t bytes = 0;
    EXPECT_FALSE(request->getResult(&bytes));
    EXPECT_EQ(bytes, 4u);
}
#endif

#ifdef VARNO_EMULATED_PC
TEST_F(Win32FileTest, ARequestDroppedWhileRunningIsReusedWithoutLosingItsTransfer) {
    CountedPtr<Win32File> file = create("dropped.bin", FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(file);
    char first[4] = {'a', 'b', 'c', 'd'};
    char second[4] = {'e', 'f', 'g', 'h'};
    Emulation::holdOverlapped(true);
    // The counted pointer dies with this statement while the write is still held; the raw pointer
    // is kept just to compare addresses.
    Utilities::AsyncIo* dropped = file->asyncWrite(0, 4, first).get();
    CountedPtr<Utilities::AsyncIo> next = file->asyncWrite(4, 4, second);
    // The same object is given out again, so the first transfer has to be finished before the
    // second one overwrites the object's state.
    EXPECT_EQ(next.get(), dropped);
    EXPECT_FALSE(next->isComplete());
    uint64_t bytes = 0;
    // waitForResult takes no time limit and has to end even with the hold still on.
    EXPECT_FALSE(next->waitForResult(&bytes));
    EXPECT_EQ(bytes, 4u);
    Emulation::holdOverlapped(false);
    char back[8] = {};
    EXPECT_FALSE(file->asyncRead(0, 8, back)->waitForResult(&bytes));
    EXPECT_EQ(std::string(back, 8), "abcdefgh");  // the first transfer was not lost
}

TEST_F(Win32FileTest, ImmediateFailuresSurfaceThroughTheResult) {
    CountedPtr<Win32File> file = create("bad.bin", FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(file);
    char buffer[4];
    Emulation::failCall("ReadFile", 1, ERROR_CRC);
    // An overlapped read that fails at once does not throw: the request comes back complete,
    // holding the error.
    CountedPtr<Utilities::AsyncIo> request = file->asyncRead(0, 4, buffer);
    EXPECT_TRUE(request->isComplete());
    uint64_t bytes = 1;
    EXPECT_EQ(errorCode(request->getResult(&bytes)), static_cast<uint32_t>(ERROR_CRC));
    EXPECT_EQ(bytes, 0u);
}
#endif

TEST_F(Win32FileTest, PoolsHandOutAnElementAgainOnlyOnceItIsDropped) {
    Utilities::SimplePool<Utilities::AsyncIoComplete> pool;
    CountedPtr<Utilities::AsyncIoComplete> first = pool.acquire();
    CountedPtr<Utilities::AsyncIoComplete> second = pool.acquire();
    EXPECT_NE(first.get(), second.get());
    Utilities::AsyncIoComplete* firstObject = first.get();
    first.reset();
    // The only free element is the one just dropped. This temporary goes back at once, and the
    // size of 2 shows that no third was made.
    EXPECT_EQ(pool.acquire().get(), firstObject);
    EXPECT_EQ(pool.size(), 2u);

    // Through a file: a finished request object comes back for the next transfer.
    CountedPtr<Win32File> file = create("pool.bin", FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(file);
    char buffer[2] = {'a', 'b'};
    Utilities::AsyncIo* used = file->asyncWrite(0, 2, buffer).get();
    EXPECT_EQ(file->asyncWrite(2, 2, buffer).get(), used);
}

TEST(ErrorWin32Test, PredicatesAndText) {
    EXPECT_TRUE(ErrorWin32(ERROR_ACCESS_DENIED).isAccessDenied());
    EXPECT_FALSE(ErrorWin32(ERROR_ACCESS_DENIED).isVolumeFull());
    EXPECT_TRUE(ErrorWin32(ERROR_DISK_FULL).isVolumeFull());
    EXPECT_FALSE(ErrorWin32(ERROR_DISK_FULL).isMediumError());
    // A code with no system text gives the hexadecimal line alone, in lower case and eight digits.
    EXPECT_EQ(ErrorWin32(0xDEADBEEFu).toString(), "Win32 error: (0xdeadbeef)\n");
    std::string known = ErrorWin32(ERROR_FILE_NOT_FOUND).toString();
    EXPECT_EQ(known.rfind("Win32 error: (0x00000002)\n", 0), 0u);
    // A known code adds the system's text after that line; its wording can depend on the host's
    // language, so just its presence is checked.
    EXPECT_GT(known.size(), std::string("Win32 error: (0x00000002)\n").size());
    EXPECT_EQ(known.back(), '\n');
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
