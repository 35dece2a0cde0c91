// The door's copy between two files: host files are copied by the kernel or, where it declines,
// by reads and writes; every other handle is refused as not supported, so callers move the bytes.
#include <string>

#include "EmulationTestSupport.h"

using namespace EmulationTest;
using Varno::Os::copyFileRange;

namespace {

// Checks copyFileRange, which copies a byte range between two open handles at explicit offsets and
// reports the count through its last argument. The tests write host files into the scratch
// directory, open them through the emulated drive C, copy, close the handles and compare the host
// files with an expected string. They cover a full copy, a source that ends early, overlapping
// ranges in one file, refused handles and injected faults. A machine with drive C has to be loaded
// before a file is opened.
class CopyRangeTest : public EmulationTestBase {
protected:
    // Sharing for both reading and writing lets one test hold several handles to the same file.
    // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    HANDLE open(const char* name, DWORD access, DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
        HANDLE h = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, h) << name;
        return h;
    }
    static std::string pattern(size_t size, unsigned seed) {
        std::string s(size, '\0');
        // Multiplying by 131 alone repeats every 256 bytes, which would hide a copy displaced by
        // such a multiple. The i / 4093 term breaks this: with seed 0, byte 0 is 0 and byte 4096
        // is 1.
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xFF);
        return s;
    }
};

TEST_F(CopyRangeTest, CopiesTheRangeWithoutMovingEitherPointer) {
    loadMachineWithC();
    const std::string source = pattern(3 * 1024 * 1024 + 123, 1);
    scratch.write("source.bin", source);
    // The target is longer than the copied range and filled with 'T', so a stray write or a
    // truncation shows up.
    scratch.write("target.bin", std::string(4 * 1024 * 1024, 'T'));
    HANDLE in = open("C:\\source.bin", GENERIC_READ);
    HANDLE out = open("C:\\target.bin", GENERIC_READ | GENERIC_WRITE);
    // The pointers are set to 7 and 9, which differ from the copy offsets 1000 and 512, so a copy
    // that used or moved them would be noticed.
    ASSERT_EQ(7u, SetFilePointer(in, 7, nullptr, FILE_BEGIN));
    ASSERT_EQ(9u, SetFilePointer(out, 9, nullptr, FILE_BEGIN));
    uint64_t copied = 0;
    ASSERT_TRUE(copyFileRange(in, 1000, out, 512, source.size() - 1000, &copied)) << GetLastError();
    EXPECT_EQ(source.size() - 1000, copied);
    // Moving by 0 from the current position returns the pointer without changing it.
    EXPECT_EQ(7u, SetFilePointer(in, 0, nullptr, FILE_CURRENT));
    EXPECT_EQ(9u, SetFilePointer(out, 0, nullptr, FILE_CURRENT));
    CloseHandle(in);
    CloseHandle(out);
    std::string expected = std::string(512, 'T') + source.substr(1000);
    // The copy ends at 512 + 3144851 = 3145363, and the 1048941 bytes after it must still be 'T'.
    expected += std::string(4 * 1024 * 1024 - expected.size(), 'T');
    EXPECT_TRUE(scratch.read("target.bin") == expected);
}

TEST_F(CopyRangeTest, ASourceThatEndsFirstReportsTheEndAndWhatWasCopied) {
    loadMachineWithC();
    scratch.write("short.bin", pattern(70000, 2));
    scratch.write("target.bin", "");
    HANDLE in = open("C:\\short.bin", GENERIC_READ);
    HANDLE out = open("C:\\target.bin", GENERIC_READ | GENERIC_WRITE);
    // Starts at 1 so that the count has to be written by the call, even though it fails.
    uint64_t copied = 1;
    EXPECT_FALSE(copyFileRange(in, 100, out, 0, 80000, &copied));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    // From offset 100 a file of 70000 bytes has 69900 left of the 80000 asked for. The call fails,
    // but those bytes are copied and counted.
    EXPECT_EQ(69900u, copied);
    CloseHandle(in);
    CloseHandle(out);
    EXPECT_TRUE(scratch.read("target.bin") == pattern(70000, 2).substr(100));
}

TEST_F(CopyRangeTest, WhereTheKernelDeclinesReadsAndWritesDoTheCopy) {
    // Overlapping ranges of one file are refused by the kernel (EINVAL).
    loadMachineWithC();
    const std::string data = pattern(300000, 3);
    scratch.write("one.bin", data);
    HANDLE h = open("C:\\one.bin", GENERIC_READ | GENERIC_WRITE);
    uint64_t copied = 0;
    // Source bytes 0 to 199999 go to 4096 to 204095, so most of the source is overwritten during
    // the copy. A plain front-to-back copy in smaller blocks would read back bytes it had just
    // written.
    ASSERT_TRUE(copyFileRange(h, 0, h, 4096, 200000, &copied)) << GetLastError();
    EXPECT_EQ(200000u, copied);
    CloseHandle(h);
    std::string expected = data;
    // The expected text is built from the untouched data, as if the whole source had been read
    // before the first write.
    expected.replace(4096, 200000, data.substr(0, 200000));
    EXPECT_TRUE(scratch.read("one.bin") == expected);
}

TEST_F(CopyRangeTest, HandlesOtherThanPlainHostFilesAreNotSupported) {
    loadMachineWithC();
    scratch.write("source.bin", pattern(1000, 4));
    scratch.write("target.bin", "");
    scratch.makeDirectory("dir");
    HANDLE in = open("C:\\source.bin", GENERIC_READ);
    HANDLE readOnly = open("C:\\target.bin", GENERIC_READ);
    HANDLE appendOnly = open("C:\\target.bin", FILE_APPEND_DATA);
    HANDLE overlapped = open("C:\\target.bin", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    HANDLE writeOnlySource = open("C:\\source.bin", GENERIC_WRITE);
    HANDLE writable = open("C:\\target.bin", GENERIC_READ | GENERIC_WRITE);
    HANDLE nul = open("C:\\NUL", GENERIC_READ | GENERIC_WRITE);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a directory.
    HANDLE directory = CreateFileA("C:\\dir", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, directory);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        const char* what;
        HANDLE from, to;
        // A live handle of an unsuitable kind gives ERROR_NOT_SUPPORTED, which tells the caller to
        // move the bytes itself. A value that is no open handle gives ERROR_INVALID_HANDLE
        // instead.
        DWORD error;
    } cases[] = {
        {"a target opened for reading", in, readOnly, ERROR_NOT_SUPPORTED},
        {"a target that may only append", in, appendOnly, ERROR_NOT_SUPPORTED},
        {"an overlapped target", in, overlapped, ERROR_NOT_SUPPORTED},
        {"a source opened for writing", writeOnlySource, writable, ERROR_NOT_SUPPORTED},
        {"the NUL device", in, nul, ERROR_NOT_SUPPORTED},
        {"a directory", directory, readOnly, ERROR_NOT_SUPPORTED},
        {"an event", in, event, ERROR_NOT_SUPPORTED},
        {"a closed handle", in, reinterpret_cast<HANDLE>(0x7777), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal must set the count to 0, so it starts at another value. The last error is
        // cleared for the same reason: a code left by an earlier row cannot pass for this one.
        uint64_t copied = 5;
        SetLastError(0);
        EXPECT_FALSE(copyFileRange(c.from, 0, c.to, 0, 1000, &copied));
        EXPECT_EQ(c.error, GetLastError());
        EXPECT_EQ(0u, copied);
    }
    for (HANDLE h : {in, readOnly, appendOnly, overlapped, writeOnlySource, writable, nul, directory, event}) CloseHandle(h);
    // All the refusals together must leave the target as empty as it was.
    EXPECT_EQ("", scratch.read("target.bin"));
}

TEST_F(CopyRangeTest, AnInjectedFaultFailsTheNthCopyOfTheFilteredFiles) {
    loadMachineWithC();
    scratch.write("a.bin", pattern(5000, 5));
    scratch.write("image.img", std::string(20000, '\0'));
    scratch.write("other.img", std::string(20000, '\0'));
    HANDLE in = open("C:\\a.bin", GENERIC_READ);
    HANDLE image = open("C:\\image.img", GENERIC_READ | GENERIC_WRITE);
    HANDLE other = open("C:\\other.img", GENERIC_READ | GENERIC_WRITE);
    // The fault counts just the calls that involve image.img. The copy to other.img in between
    // does not use up a turn, so the third call overall is the one that fails.
    Varno::Emulation::failCall("CopyFileRange", 2, ERROR_IO_DEVICE, "image.img");
    Varno::Emulation::countCalls("CopyFileRange", "a.bin|");
    uint64_t copied = 0;
    EXPECT_TRUE(copyFileRange(in, 0, image, 0, 5000, &copied));
    EXPECT_TRUE(copyFileRange(in, 0, other, 0, 5000, &copied));  // not counted by the filter
    EXPECT_FALSE(copyFileRange(in, 0, image, 5000, 5000, &copied));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), GetLastError());
    EXPECT_EQ(0u, copied);
    // The fault strikes once; the next copy to the same image succeeds.
    EXPECT_TRUE(copyFileRange(in, 0, image, 10000, 5000, &copied));
    // Counts by the source a.bin, so both targets are included, and the failed call counts as
    // well.
    EXPECT_EQ(4u, Varno::Emulation::countedCalls("CopyFileRange", "a.bin|"));
    Varno::Emulation::clearFaults();
    for (HANDLE h : {in, image, other}) CloseHandle(h);
    const std::string image_ = scratch.read("image.img");
    EXPECT_TRUE(image_.substr(0, 5000) == pattern(5000, 5));
    // The failed copy was aimed at bytes 5000 to 9999, which must still be zero between the two
    // good copies.
    EXPECT_EQ(std::string(5000, '\0'), image_.substr(5000, 5000));
    EXPECT_TRUE(image_.substr(10000, 5000) == pattern(5000, 5));
}

}  // namespace
