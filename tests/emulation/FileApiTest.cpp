// Files on a host-directory drive: opening rules, transfers, pointers, attributes, names.
#include <cstring>

#include "EmulationTestSupport.h"

using namespace EmulationTest;

namespace {

class FileApiTest : public EmulationTestBase {};

// The rows share one directory and run in order. The row that creates new.txt stands last, because
// the rows above it expect that file to be missing.
TEST_F(FileApiTest, DispositionsFollowTheWindowsRules) {
    loadMachineWithC();
    scratch.write("old.txt", "old");
    struct Case {
        const char* name;
        DWORD disposition;
        bool opens;
        DWORD error;  // GetLastError after the call
    } cases[] = {
        {"C:\\old.txt", CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"C:\\old.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"C:\\old.txt", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"C:\\new.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"C:\\new.txt", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"C:\\missing\\new.txt", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
        {"C:\\new.txt", 0, false, ERROR_INVALID_PARAMETER},
        {"C:\\new.txt", OPEN_ALWAYS, true, ERROR_SUCCESS},
    };
    // A successful open is checked for its error code too: ERROR_ALREADY_EXISTS with a valid
    // handle is how OPEN_ALWAYS and CREATE_ALWAYS tell that the file was there. The last row
    // expects ERROR_SUCCESS right after a row that left ERROR_INVALID_PARAMETER, so a successful
    // create has to clear the old code.
    for (const auto& c : cases) {
        HANDLE h = CreateFileA(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE) << c.name << " " << c.disposition;
        EXPECT_EQ(c.error, GetLastError()) << c.name << " " << c.disposition;
        // The handle shares nothing (share mode 0), so leaving it open would turn the next row on
        // the same file into a sharing violation.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    EXPECT_EQ("", scratch.read("old.txt"));  // CREATE_ALWAYS truncated it
}

// One handle is followed through its pointer: 11 bytes written, back to 6, 5 bytes read up to 11,
// then to 5, where the file is cut. Each step relies on the position the one before left.
TEST_F(FileApiTest, ReadWriteSeekAndSize) {
    loadMachineWithC();
    HANDLE h = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(11u, n);
    LONG high = 1;  // 4 GiB + 6: past the end, which only moves the pointer
    EXPECT_EQ(6u, SetFilePointer(h, 6, &high, FILE_BEGIN));
    // The high half is both input and output, so it still holds 1 from the call above and must be
    // cleared to seek to plain offset 6.
    high = 0;
    EXPECT_EQ(6u, SetFilePointer(h, 6, &high, FILE_BEGIN));
    // Zero filled so that the 5 bytes read are followed by a terminator; ReadFile adds none, and
    // the string compare below needs it.
    char buffer[16] = {0};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(5u, n);
    EXPECT_STREQ("world", buffer);
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));  // at the end: success, 0 bytes
    EXPECT_EQ(0u, n);
    // The pointer stands at 11, so moving by -100 would give -89. The call fails, and the next
    // seek counts from the start of the file.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -100, nullptr, FILE_CURRENT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NEGATIVE_SEEK), GetLastError());
    EXPECT_EQ(5u, SetFilePointer(h, 5, nullptr, FILE_BEGIN));
    // The file ends where the pointer stands: 11 bytes become 5, which leaves "hello".
    ASSERT_TRUE(SetEndOfFile(h));
    // Starts at a value that cannot be right, to prove that the call writes the high half even
    // when it is zero.
    DWORD sizeHigh = 7;
    EXPECT_EQ(5u, GetFileSize(h, &sizeHigh));
    EXPECT_EQ(0u, sizeHigh);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ("hello", scratch.read("data.bin"));
}

// Two separate checks give ERROR_ACCESS_DENIED here: the file's read-only attribute stops opening
// for write and deleting, and the handle's own access stops a write through a handle opened for
// reading.
TEST_F(FileApiTest, AccessRightsAndReadOnlyFilesAreEnforced) {
    loadMachineWithC();
    scratch.write("ro.txt", "x");
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // Asked for in capitals: names match without regard to case, and both attributes set above
    // come back together.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), GetFileAttributesA("C:\\RO.TXT"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    HANDLE h = CreateFileA("C:\\ro.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, "y", 1, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(h);
    // Setting NORMAL takes away READONLY and HIDDEN; without this step the delete below would be
    // refused like the one above.
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA("C:\\ro.txt"));
    EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA("C:\\"));
}

// The steps build on each other: the copy makes the b.txt that later blocks a second copy and a
// move, and moving a.txt out empties the directory so that it can be removed at the end.
TEST_F(FileApiTest, DirectoriesMovesAndCopies) {
    loadMachineWithC();
    EXPECT_TRUE(CreateDirectoryA("C:\\Dir", nullptr));
    EXPECT_FALSE(CreateDirectoryA("c:\\dir", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_FALSE(CreateDirectoryA("C:\\no\\such", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    scratch.write("Dir/a.txt", "AAA");
    EXPECT_FALSE(RemoveDirectoryA("C:\\DIR"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), GetLastError());
    // The path exists but names a file, which gives ERROR_DIRECTORY and not a "not found" error.
    EXPECT_FALSE(RemoveDirectoryA("C:\\DIR\\A.TXT"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
    EXPECT_TRUE(CopyFileA("C:\\dir\\a.txt", "C:\\b.txt", TRUE));
    // The last argument TRUE means "fail if the target exists", and b.txt exists since the line
    // above.
    EXPECT_FALSE(CopyFileA("C:\\dir\\a.txt", "C:\\b.txt", TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    // B.TXT is the existing b.txt under another case, and MoveFileA does not replace a target. The
    // source stays in place for the next move.
    EXPECT_FALSE(MoveFileA("C:\\dir\\a.txt", "C:\\B.TXT"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_TRUE(MoveFileA("C:\\dir\\a.txt", "C:\\c.txt"));
    EXPECT_TRUE(MoveFileA("C:\\c.txt", "C:\\C.TXT"));  // a change of case renames
    // Looked up by its exact host name, so the rename must have changed the name on the host and
    // not just have been accepted.
    EXPECT_TRUE(scratch.exists("C.TXT"));
    EXPECT_EQ("AAA", scratch.read("b.txt"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\dir"));
    EXPECT_FALSE(DeleteFileA("C:\\nothing"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(FileApiTest, DeleteOnCloseAndBackupSemantics) {
    loadMachineWithC();
    // The file is on the host while the handle is open and goes with the close, not with the open.
    HANDLE h = CreateFileA("C:\\temp.dat", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(scratch.exists("temp.dat"));
    CloseHandle(h);
    EXPECT_FALSE(scratch.exists("temp.dat"));
    scratch.makeDirectory("d");
    // Opening a directory without FILE_FLAG_BACKUP_SEMANTICS is refused with ERROR_ACCESS_DENIED
    // although the directory exists.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\d", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // The share mode 7 is read, write and delete together (1 + 2 + 4). FILE_WRITE_ATTRIBUTES is
    // the right SetFileTime needs.
    h = CreateFileA("C:\\d", FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    FILETIME t;
    t.dwHighDateTime = 0x01C00000u;  // 1999
    t.dwLowDateTime = 0;
    // The null in the middle leaves the last access time alone; creation and write time are set
    // and read back.
    EXPECT_TRUE(SetFileTime(h, &t, nullptr, &t));
    FILETIME creation, write;
    EXPECT_TRUE(GetFileTime(h, &creation, nullptr, &write));
    EXPECT_EQ(t.dwHighDateTime, creation.dwHighDateTime);
    EXPECT_EQ(t.dwHighDateTime, write.dwHighDateTime);
    CloseHandle(h);
}

// One host file is reached by three spellings: UTF-8 on the host, UTF-16 in the wide calls and
// code page 1252 in the ANSI call. The wide name is in capitals, so case folding has to work
// beyond ASCII as well.
TEST_F(FileApiTest, WideCallsMeetTheSameFiles) {
    loadMachineWithC();
    scratch.write("\xC3\xA9t\xC3\xA9.txt", "summer");  // "été.txt" in UTF-8 on the host
    WString name = VARNO_W("C:\\\u00C9T\u00C9.TXT");
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    // The ANSI name is code page 1252: 0xE9 is "é".
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\\xE9t\xE9.txt"));
    // Deleting needs the earlier handle closed, as it was opened with share mode 0.
    EXPECT_TRUE(DeleteFileW(name.c_str()));
}

TEST_F(FileApiTest, AppendOnlyHandlesWriteAtTheEnd) {
    loadMachineWithC();
    scratch.write("log.txt", "one\n");
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes the handle append-only.
    HANDLE h = CreateFileA("C:\\log.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    // The pointer goes to 0 on purpose: if the write followed it, "two\n" would replace "one\n"
    // instead of coming after it.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(h, "two\n", 4, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ("one\ntwo\n", scratch.read("log.txt"));
}

TEST_F(FileApiTest, NoBufferingNeedsWholeSectors) {
    loadMachineWithC();
    HANDLE h = CreateFileA("C:\\raw", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_NO_BUFFERING,
                           nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    char sector[1024] = {0};
    DWORD n = 0;
    // 100 is no multiple of the 512-byte sector, so the write is refused; 1024 is two whole
    // sectors and passes.
    EXPECT_FALSE(WriteFile(h, sector, 100, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(WriteFile(h, sector, 1024, &n, nullptr));
    CloseHandle(h);
}

TEST_F(FileApiTest, TempFileNamesAreCreatedInTheDirectory) {
    // The `temp` key sets what GetTempPathA returns. The expected length of 3 counts "C:\" without
    // its terminator.
    loadMachineWithC("", "temp = C:\\\n");
    char path[MAX_PATH];
    ASSERT_EQ(3u, GetTempPathA(sizeof path, path));
    EXPECT_STREQ("C:\\", path);
    // The same array is directory and result, so the directory must be taken in before the name is
    // written over it. A unique number of 0 asks the call to choose one and to create the file; in
    // an empty directory that is 1, hence VPX1.TMP.
    UINT unique = GetTempFileNameA(path, "VPX", 0, path);
    ASSERT_NE(0u, unique);
    EXPECT_STREQ("C:\\VPX1.TMP", path);
    EXPECT_TRUE(scratch.exists("VPX1.TMP"));
    EXPECT_EQ(0u, GetTempFileNameA("C:\\nowhere", "VPX", 0, path));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
}

// Files have times, information and byte-range locks, and take unbuffered transfers in whole
// sectors; devices have none of these (their handles are invalid for the file-only calls) and take
// any transfer; directories have times but no locks.
TEST_F(FileApiTest, EachKindOfHandleAnswersTheFileOnlyCallsItsOwnWay) {
    // The image has to exist before the machine is loaded, since a machine file that names a
    // missing image is refused.
    scratch.write("disk.img", std::string(64 * 512, 'a'));
    scratch.makeDirectory("dir");
    loadMachineWithC("[disk 0]\nimage = disk.img\n", "windows = XP\n");
    const DWORD rw = GENERIC_READ | GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD kOk = ERROR_SUCCESS;
    // The last six columns are the error codes expected from the calls in the loop, in the order
    // they are made; kOk means success. C:\dir\NUL.txt is the null device in spite of its
    // directory and extension.
    struct Case {
        const char* name;
        DWORD access, flags;
        DWORD times, information, noInformationBuffer, lock, emptyLock, oddWrite;
    } cases[] = {
        {"C:\\f.txt", rw, 0, kOk, kOk, ERROR_INVALID_PARAMETER, kOk, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {"C:\\dir", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS, kOk, kOk, ERROR_INVALID_PARAMETER,
         ERROR_INVALID_FUNCTION, ERROR_INVALID_FUNCTION, ERROR_ACCESS_DENIED},
        {"C:\\dir\\NUL.txt", rw, 0, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE,
         ERROR_INVALID_FUNCTION, ERROR_INVALID_FUNCTION, kOk},
        {"\\\\.\\PhysicalDrive0", rw, 0, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE,
         ERROR_INVALID_FUNCTION, ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER},
    };
    // Reads the last error just on failure, because a call that succeeds need not clear it. The
    // call itself runs first, as the argument.
    auto result = [](BOOL ok) { return ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // OPEN_ALWAYS creates f.txt and opens the rest. FILE_FLAG_NO_BUFFERING is given to every
        // row so that the 100-byte write shows which kinds insist on whole sectors.
        HANDLE h = CreateFileA(c.name, c.access, share, nullptr, OPEN_ALWAYS, c.flags | FILE_FLAG_NO_BUFFERING, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
        FILETIME t;
        EXPECT_EQ(c.times, result(GetFileTime(h, &t, nullptr, &t)));
        BY_HANDLE_FILE_INFORMATION info;
        EXPECT_EQ(c.information, result(GetFileInformationByHandle(h, &info)));
        // The handle is judged before the buffer: devices answer ERROR_INVALID_HANDLE even for a
        // null buffer, while a file and a directory complain about the parameter.
        EXPECT_EQ(c.noInformationBuffer, result(GetFileInformationByHandle(h, nullptr)));
        OVERLAPPED at = {};
        EXPECT_EQ(c.lock, result(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &at)));
        // A length of 0 is a bad parameter for a file. Kinds without locks refuse the function
        // itself first, whatever the length.
        EXPECT_EQ(c.emptyLock, result(LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0, &at)));
        char sector[512] = {0};
        DWORD done = 0;
        EXPECT_EQ(c.oddWrite, result(WriteFile(h, sector, 100, &done, nullptr)));
        EXPECT_TRUE(CloseHandle(h));
    }
}

// A fault armed on a file-only call waits for a handle that reaches the call; one armed on
// CloseHandle with a filter waits for a handle opened by a matching name.
TEST_F(FileApiTest, FaultsOnFileCallsWaitForTheHandlesThatReachThem) {
    using Varno::Emulation::clearFaults;
    using Varno::Emulation::failCall;
    loadMachineWithC();
    HANDLE file = CreateFileA("C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    HANDLE nul = CreateFileA("C:\\NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    ASSERT_NE(INVALID_HANDLE_VALUE, nul);
    FILETIME t;
    // The call on NUL fails by itself, for its kind of handle, and does not use up the fault. The
    // next call, on the file, gets ERROR_CRC, and the one after that succeeds because the fault is
    // spent.
    failCall("GetFileTime", 1, ERROR_CRC);
    EXPECT_FALSE(GetFileTime(nul, &t, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(GetFileTime(file, &t, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CRC), GetLastError());
    EXPECT_TRUE(GetFileTime(file, &t, nullptr, nullptr));

    // The filter is matched against the name the handle was opened by, so closing NUL passes and
    // closing f.txt fails.
    failCall("CloseHandle", 1, ERROR_IO_DEVICE, "f.txt");
    EXPECT_TRUE(CloseHandle(nul));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), GetLastError());
    EXPECT_TRUE(CloseHandle(file));  // the failed close left it open
    clearFaults();

    WIN32_FIND_DATAA found;
    // A search handle is not an object handle: CloseHandle refuses it and leaves it usable, and
    // FindClose has to end it.
    HANDLE search = FindFirstFileA("C:\\*", &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    EXPECT_FALSE(CloseHandle(search));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_TRUE(FindClose(search));
}

}  // namespace

namespace {

// Each sharing test keeps a first handle open while it tries a second access, and closes it before
// it ends.
class SharingTest : public EmulationTestBase {};

// The second open succeeds if the first handle's share mode covers the second's access and the
// second's share mode covers the first's access. Failing either half is a sharing violation.
TEST_F(SharingTest, SecondHandlesFollowBothSidesOfTheSharingRules) {
    loadMachineWithC();
    scratch.write("shared.bin", "content");
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // In the third row the first handle shares everything, yet the open fails because the second
    // shares writing alone while the first one reads. In the last row DELETE is refused since the
    // first handle shares reading alone.
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool opens;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, all, false},         // first does not share writing
        {GENERIC_READ, all, GENERIC_WRITE, FILE_SHARE_WRITE, false},       // second does not share the first's reading
        {rw, FILE_SHARE_READ | FILE_SHARE_WRITE, rw, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {rw, 0, GENERIC_READ, all, false},
        {0, 0, rw, 0, true},                                               // attribute-only handles share everything
        {GENERIC_READ, FILE_SHARE_READ, DELETE, all, false},
    };
    for (const auto& c : cases) {
        HANDLE first = CreateFileA("C:\\shared.bin", c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, first);
        HANDLE second = CreateFileA("C:\\shared.bin", c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(c.opens, second != INVALID_HANDLE_VALUE) << c.firstAccess << "/" << c.firstShare << " then "
                                                            << c.secondAccess << "/" << c.secondShare;
        if (second != INVALID_HANDLE_VALUE) {
            CloseHandle(second);
        } else {
            EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
        }
        // Both handles are closed before the next row, or its first open would be judged against
        // leftovers.
        CloseHandle(first);
    }
}

TEST_F(SharingTest, RefusedOpenTruncatesNothingAndDeleteWaitsForSharing) {
    loadMachineWithC();
    scratch.write("keep.txt", "keep me");
    HANDLE reader = CreateFileA("C:\\keep.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    // CREATE_ALWAYS would empty the file, so sharing must be checked before truncating; the
    // content read next proves the order.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("C:\\keep.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    EXPECT_EQ("keep me", scratch.read("keep.txt"));
    // Deleting and moving need every open handle to share deletion, and the reader shares just
    // reading. Once it is closed the same delete works.
    EXPECT_FALSE(DeleteFileA("C:\\keep.txt"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_FALSE(MoveFileA("C:\\keep.txt", "C:\\moved.txt"));
    CloseHandle(reader);
    EXPECT_TRUE(DeleteFileA("C:\\keep.txt"));
}

TEST_F(SharingTest, FreeSpaceOfAnyDirectoryOfADrive) {
    loadMachineWithC();
    scratch.makeDirectory("sub");
    ULARGE_INTEGER toCaller{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\sub", &toCaller, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // The figures come from outside the test, so it checks how they relate: a caller may get less
    // than what is free, and free space cannot exceed the total.
    EXPECT_LE(toCaller.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    // The path is checked even when no result is asked for.
    EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\nowhere", nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

}  // namespace
