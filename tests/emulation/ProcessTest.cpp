// Processor faults through the unhandled-exception filter, memory, time and version resources.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "EmulationTestSupport.h"

using namespace EmulationTest;

namespace {

class ProcessTest : public EmulationTestBase {};

// Each death test child installs this as its filter. What it prints to stderr is the text
// EXPECT_EXIT matches, and the exit code 3 shows that the process ended here and not by a signal.
LONG reportAndExit(PEXCEPTION_POINTERS pointers) {
    const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    // An access violation carries two parameters: 0 for a read or 1 for a write, then the address.
    // They are read only when the record has parameters; without them the 9 is printed, which is
    // neither a read nor a write. Eip varies between runs, so only whether it is set is printed.
    std::fprintf(stderr, "code=%08x params=%u write=%u address=%llx eip=%s\n", static_cast<unsigned>(r->ExceptionCode),
                 static_cast<unsigned>(r->NumberParameters),
                 static_cast<unsigned>(r->NumberParameters ? r->ExceptionInformation[0] : 9),
                 static_cast<unsigned long long>(r->NumberParameters ? r->ExceptionInformation[1] : 0),
                 pointers->ContextRecord->Eip ? "set" : "zero");
    // ExitProcess does not return; the return below only satisfies the filter's signature.
    ExitProcess(3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Declines the exception, so that the fault takes its default course and ends the process.
LONG passOn(PEXCEPTION_POINTERS) {
    return EXCEPTION_CONTINUE_SEARCH;
}

// Volatile, so the compiler cannot fold the division by a known zero.
volatile int g_zero = 0;
// The pointer itself is volatile, not the int behind it, so the compiler must load it and cannot
// reason about the address. The low address 0x10 faults, and being non-zero it shows that the
// reported address is the real one.
int* volatile g_bad = reinterpret_cast<int*>(0x10);

// With at least 1024 bytes a frame, 2^30 levels would need 2^40 bytes of stack, so recurse
// overflows long before it reaches this. Being volatile, it keeps the compiler from working out
// where the recursion ends.
volatile int g_limit = 1 << 30;

// The processor, not the sanitizer, is to see this division.
__attribute__((noinline, no_sanitize("undefined"))) int divide(int a, int b) {
    return a / b;
}

// Reading frame[0] after the inner call returns keeps each frame alive and prevents a tail call,
// which would turn the recursion into a loop that uses no stack.
int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth > g_limit) return 0;
    return recurse(depth + 1) + frame[0];
}

TEST_F(ProcessTest, FaultsReachTheFilterWithWindowsCodes) {
    // In this style the child runs the test binary afresh up to its own statement, so a filter set
    // in one block reaches neither the parent nor the other blocks. That is why each block sets
    // its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(reportAndExit);
            *g_bad = 1;
        },
        ::testing::ExitedWithCode(3), "code=c0000005 params=2 write=1 address=10 eip=set");
    // The same address is read this time, so the first parameter becomes 0. Printing the value
    // keeps the load from being dropped as unused.
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(reportAndExit);
            std::printf("%d", *g_bad);
        },
        ::testing::ExitedWithCode(3), "code=c0000005 params=2 write=0 address=10");
    // c0000094 is the Windows code for an integer division by zero.
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(reportAndExit);
            std::printf("%d", divide(10, g_zero));
        },
        ::testing::ExitedWithCode(3), "code=c0000094");
    // c00000fd is the code for a stack overflow. The filter still has to run and print after the
    // recursion has used up the stack.
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(reportAndExit);
            std::printf("%d", recurse(0));
        },
        ::testing::ExitedWithCode(3), "code=c00000fd");
    // When the filter passes the fault on, the process must die of the signal itself. The empty
    // pattern accepts whatever is on stderr.
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(passOn);
            *g_bad = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(ProcessTest, BackTraceAndModuleOfAnAddress) {
    void* frames[8];
    ULONG hash = 0;
    USHORT n = RtlCaptureStackBackTrace(0, 8, frames, &hash);
    ASSERT_GT(n, 1);
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery returns the number of bytes it filled in, so success is the full structure
    // size. A return address lies in code, hence the committed image memory expected below.
    ASSERT_EQ(sizeof info, VirtualQuery(frames[0], &info, sizeof info));
    EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), info.State);
    EXPECT_EQ(static_cast<DWORD>(MEM_IMAGE), info.Type);
    char name[4096];
    // The allocation base of an image region doubles as its module handle, which leads from a bare
    // address to the file name.
    ASSERT_GT(GetModuleFileNameA(reinterpret_cast<HMODULE>(info.AllocationBase), name, sizeof name), 0u);
    EXPECT_NE(nullptr, std::strstr(name, "test_emulation")) << name;
    // A buffer of 4 bytes cannot hold the structure, so nothing is reported.
    EXPECT_EQ(0u, VirtualQuery(frames[0], &info, 4));
}

TEST_F(ProcessTest, PageBlocksLieBelowFourGigabytes) {
    void* block = VirtualAlloc(nullptr, 100000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(nullptr, block);
    // The end of the block is compared, not just its start, so that a pointer to any byte in it
    // fits in 32 bits.
    EXPECT_LT(reinterpret_cast<uintptr_t>(block) + 100000, 0x100000000ULL);
    std::memset(block, 0xAB, 100000);
    MEMORY_BASIC_INFORMATION info;
    // Offset 5000 lies in the block's second 4096-byte page, yet the allocation base must still be
    // the start of the block.
    ASSERT_EQ(sizeof info, VirtualQuery(static_cast<char*>(block) + 5000, &info, sizeof info));
    EXPECT_EQ(block, info.AllocationBase);
    EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE), info.Protect);
    // MEM_RELEASE takes only a size of zero. The refused call must leave the block in place for
    // the next one to release, and a second release of the same block fails.
    EXPECT_FALSE(VirtualFree(block, 100, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(block, 0, MEM_RELEASE));
    void* heap = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64);
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(0, static_cast<char*>(heap)[63]);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, heap));
}

TEST_F(ProcessTest, FreeMemoryCanBeFixed) {
    MEMORYSTATUSEX ex;
    // The length must match the structure's 64 bytes, and 63 is one short.
    ex.dwLength = 63;
    EXPECT_FALSE(GlobalMemoryStatusEx(&ex));
    ex.dwLength = sizeof ex;
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    EXPECT_GT(ex.ullTotalPhys, 0u);
    // Both the newer and the older status call must report this value, 10485760 bytes.
    Varno::Emulation::setFreePhysicalMemory(10u << 20);
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    EXPECT_EQ(10u << 20, ex.ullAvailPhys);
    MEMORYSTATUS old;
    GlobalMemoryStatus(&old);
    EXPECT_EQ(static_cast<SIZE_T>(10u << 20), old.dwAvailPhys);
    // The machine's setting, 4 MiB, replaces the value set by the call above.
    loadMachineWithC("", "free_physical_memory = 4194304\n");
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    EXPECT_EQ(4194304u, ex.ullAvailPhys);
}

TEST_F(ProcessTest, CalendarConversions) {
    // Ticks are 100 ns long. 1980-01-01 lies 138426 days after 1601-01-01, and 138426 *
    // 864000000000 gives 119600064000000000. The second and last rows are the ends of the FAT date
    // range.
    struct Case {
        WORD year, month, day, hour, minute, second, ms;
        uint64_t ticks;  // as Python's datetime counts them from 1601
    } cases[] = {
        {1601, 1, 1, 0, 0, 0, 0, 0},
        {1980, 1, 1, 0, 0, 0, 0, 119600064000000000ULL},
        {2000, 2, 29, 12, 30, 15, 250, 125963010152500000ULL},
        {2107, 12, 31, 23, 59, 58, 0, 159992927980000000ULL},
    };
    for (const auto& c : cases) {
        // The third member of SYSTEMTIME is the day of the week, which the conversion to a file
        // time ignores, so 0 will do.
        SYSTEMTIME s = {c.year, c.month, 0, c.day, c.hour, c.minute, c.second, c.ms};
        FILETIME f;
        ASSERT_TRUE(SystemTimeToFileTime(&s, &f)) << c.year;
        EXPECT_EQ(c.ticks, (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) << c.year;
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
        EXPECT_EQ(c.year, back.wYear);
        EXPECT_EQ(c.day, back.wDay);
        EXPECT_EQ(c.ms, back.wMilliseconds);
    }
    SYSTEMTIME bad = {2100, 2, 0, 29, 0, 0, 0, 0};  // 2100 is no leap year
    FILETIME f;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &f));
    // The day of the week is passed as 0, a Sunday. The 1 that comes back shows that it is worked
    // out from the date and not carried over.
    SYSTEMTIME monday = {2026, 12, 0, 21, 0, 0, 0, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&monday, &f));
    SYSTEMTIME back;
    FileTimeToSystemTime(&f, &back);
    EXPECT_EQ(1, back.wDayOfWeek);
}

TEST_F(ProcessTest, ClockAndZoneFollowTheSettings) {
    // 315532800 seconds are 3652 days. The clock must answer with this instant for as long as the
    // variable is set, so it is unset right after the one reading.
    setenv("SOURCE_DATE_EPOCH", "315532800", 1);  // 1980-01-01
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(119600064000000000ULL, (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // The bias is what is added to local time to get UTC, so -60 puts local time one hour ahead.
    loadMachineWithC("", "timezone_bias = -60\ntimezone_name = Central European\n");
    TIME_ZONE_INFORMATION zone;
    EXPECT_EQ(static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN), GetTimeZoneInformation(&zone));
    EXPECT_EQ(-60, zone.Bias);
    FILETIME local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&now, &local));
    uint64_t shift = ((static_cast<uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime) -
                     ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // One hour is 36000000000 ticks. That does not fit in 32 bits, so the difference is taken
    // between the joined halves.
    EXPECT_EQ(3600ULL * 10000000ULL, shift);
    FILETIME utc;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    EXPECT_EQ(now.dwLowDateTime, utc.dwLowDateTime);
}

// A PE image with one resource section holding a version resource, built byte by byte.
std::string versionedImage() {
    // The headers fill the first 0x200 bytes and the section the second 0x200. Fields that are not
    // written stay zero.
    std::string image(0x400, '\0');
    // Both helpers write little-endian, as PE files are, and put32 stores the low half first.
    auto put16 = [&](size_t at, uint32_t v) {
        image[at] = static_cast<char>(v & 0xFF);
        image[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    put16(0, 0x5A4D);
    put32(0x3C, 0x40);
    put32(0x40, 0x00004550);
    put16(0x44, 0x014C);
    put16(0x46, 1);                // one section
    put16(0x54, 0xE0);             // optional header size
    put16(0x58, 0x10B);            // PE32
    put32(0x58 + 92, 16);          // directory count
    // The directories start 96 bytes into a PE32 optional header and take 8 bytes each, so offset
    // 16 is entry 2, the resources.
    put32(0x58 + 96 + 16, 0x1000); // resource table RVA
    put32(0x58 + 96 + 20, 0x200);
    size_t section = 0x58 + 0xE0;
    std::memcpy(&image[section], ".rsrc", 5);
    // The section's 0x200 bytes are loaded at RVA 0x1000 and stored at file offset 0x200, so RVA
    // 0x1058 is found at 0x258 in the file.
    put32(section + 8, 0x200);
    put32(section + 12, 0x1000);
    put32(section + 16, 0x200);
    put32(section + 20, 0x200);
    // Resource tree at file offset 0x200: type 16 -> id 1 -> language 0x409 -> data.
    size_t r = 0x200;
    // Each level is a 16-byte directory, with its count of numbered entries at 14, and one 8-byte
    // entry, 0x18 bytes in all. The levels therefore start at 0, 0x18 and 0x30. A set high bit in
    // an entry's offset leads to another directory; the language entry lacks it and leads to the
    // data entry at 0x48.
    put16(r + 14, 1);
    put32(r + 16, 16);
    put32(r + 20, 0x80000018);
    put16(r + 0x18 + 14, 1);
    put32(r + 0x18 + 16, 1);
    put32(r + 0x18 + 20, 0x80000030);
    put16(r + 0x30 + 14, 1);
    put32(r + 0x30 + 16, 0x409);
    put32(r + 0x30 + 20, 0x48);
    put32(r + 0x48, 0x1000 + 0x58);  // data RVA
    // VS_VERSIONINFO at 0x258: header, key, fixed info, then VarFileInfo with a translation.
    size_t v = 0x258;
    const char* key = "VS_VERSION_INFO";
    // Three 16-bit fields, the total length, value length and type, come before the key, which is
    // stored as UTF-16.
    size_t p = v + 6;
    for (const char* k = key; *k; ++k, p += 2) put16(p, static_cast<unsigned char>(*k));
    p += 2;
    // Values start on a multiple of 4. The key's 15 characters run from 0x25E to 0x27C, its
    // terminator ends at 0x27E, and the fixed info starts at 0x280.
    p = (p + 3) & ~static_cast<size_t>(3);
    put32(p, 0xFEEF04BD);
    put32(p + 8, 0x00020003);  // file version 2.3
    put32(p + 12, 0x00040005);
    p += 52;
    size_t var = p;
    size_t q = var + 6;
    for (const char* k = "VarFileInfo"; *k; ++k, q += 2) put16(q, static_cast<unsigned char>(*k));
    q += 2;
    q = (q + 3) & ~static_cast<size_t>(3);
    size_t translation = q;
    size_t t = translation + 6;
    for (const char* k = "Translation"; *k; ++k, t += 2) put16(t, static_cast<unsigned char>(*k));
    t += 2;
    t = (t + 3) & ~static_cast<size_t>(3);
    put32(t, 0x04B00409);
    t += 4;
    // The lengths can only be filled in now, because each block's length includes the blocks
    // nested in it: 36 for the translation, 68 for VarFileInfo and 160 for the whole resource.
    put16(translation, static_cast<uint32_t>(t - translation));
    put16(translation + 2, 4);
    put16(var, static_cast<uint32_t>(t - var));
    put16(var + 4, 1);
    put16(v, static_cast<uint32_t>(t - v));
    put16(v + 2, 52);
    put32(r + 0x48 + 4, static_cast<uint32_t>(t - v));
    return image;
}

TEST_F(ProcessTest, VersionResourcesOfPeFiles) {
    loadMachineWithC();
    scratch.write("tool.dll", versionedImage());
    scratch.write("plain.txt", "not an image");
    // Starts at 1, so that the zero expected below proves the call wrote it.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeA("C:\\tool.dll", &handle);
    ASSERT_GT(size, 0u) << GetLastError();
    EXPECT_EQ(0u, handle);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA("C:\\tool.dll", 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointer returned leads into block, so it is valid only while block lives and is not
    // freed.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(52u, length);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ(0x00020003u, fixed->dwFileVersionMS);
    DWORD* translations = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translations),
                               &length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(0x04B00409u, translations[0]);
    // The image has no such block, so the query fails although the resource itself is sound.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", reinterpret_cast<LPVOID*>(&translations), &length));
    // A file that exists but holds no version resource gives a different error from a file that
    // does not exist.
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("C:\\plain.txt", &handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("C:\\missing.dll", &handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(ProcessTest, VersionsOfEachWindows) {
    struct Case {
        const char* name;
        DWORD major, minor, build, platform;
    } cases[] = {
        {"95", 4, 0, 950, VER_PLATFORM_WIN32_WINDOWS}, {"98", 4, 10, 1998, VER_PLATFORM_WIN32_WINDOWS},
        {"Me", 4, 90, 3000, VER_PLATFORM_WIN32_WINDOWS}, {"NT4", 4, 0, 1381, VER_PLATFORM_WIN32_NT},
        {"2000", 5, 0, 2195, VER_PLATFORM_WIN32_NT},    {"XP", 5, 1, 2600, VER_PLATFORM_WIN32_NT},
    };
    for (const auto& c : cases) {
        // The machine is loaded anew for each row, and both version calls must follow its windows
        // setting.
        loadMachineWithC("", std::string("windows = ") + c.name + "\n");
        OSVERSIONINFOA v;
        v.dwOSVersionInfoSize = sizeof v;
        ASSERT_TRUE(GetVersionExA(&v));
        EXPECT_EQ(c.major, v.dwMajorVersion) << c.name;
        EXPECT_EQ(c.minor, v.dwMinorVersion) << c.name;
        // The Windows 9x family keeps the major and minor version in the upper half of the build
        // number, so only the lower half is compared.
        EXPECT_EQ(c.build, v.dwBuildNumber & 0xFFFF) << c.name;
        EXPECT_EQ(c.platform, v.dwPlatformId) << c.name;
        DWORD packed = GetVersion();
        // GetVersion packs the major version into the lowest byte and the minor into the next, so
        // 98 ends in 0x0A04. The top bit is set for the 9x family and clear for NT.
        EXPECT_EQ(c.major, packed & 0xFF);
        EXPECT_EQ(c.minor, (packed >> 8) & 0xFF);
        EXPECT_EQ(c.platform == VER_PLATFORM_WIN32_WINDOWS, (packed & 0x80000000u) != 0);
    }
    OSVERSIONINFOA small;
    // A size that matches no version structure must be refused.
    small.dwOSVersionInfoSize = 10;
    EXPECT_FALSE(GetVersionExA(&small));
}

}  // namespace
