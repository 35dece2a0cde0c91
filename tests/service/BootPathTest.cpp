// The boot path on emulated PCs: the drive letter whose NT device is the system partition, C: on
// Windows 9x, the failures with their trace lines, and ReturnBootDriveBuffer over all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "emulation/Machine.h"
#include "os/win32api.h"
#include "service/BootPath.h"
#include "service/MbrTestMachine.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

using namespace Varno;
namespace Result = Service::Result;

namespace {

class BootPath : public ServiceTest::MbrTestMachine {
protected:
    // C: and D: as folders, so the object namespace has HarddiskVolume1 and HarddiskVolume2.
    void twoLetters(const std::string& windows, const std::string& systemPartition) {
        shell("mkdir -p " + FatTools::quote(host("d")));
        boot(windows, "[drive D]\npath = d\n", systemPartition);
    }
    int bootPath(std::string& path) {
        Core::AtExitManager atExit;
        return Service::getBootPath(path);
    }
};

TEST_F(BootPath, NtFindsTheLetterOfTheSystemPartition) {
    twoLetters("XP", "\\Device\\HarddiskVolume2");
    std::string path;
    ASSERT_EQ(Result::success, bootPath(path));
    EXPECT_EQ("D:\\", path);
    const std::vector<std::string> expected = {
        "getBootPath", "NT", "about to enumerate root directories", "enumerated root directories",
        "\\Device\\HarddiskVolume2", "\\Device\\HarddiskVolume2",
        "\\??\\C:", "about to resolve symbolic links", "resolved symbolic links", "\\Device\\HarddiskVolume1",
        "\\??\\D:", "about to resolve symbolic links", "resolved symbolic links", "\\Device\\HarddiskVolume2",
        "found"};
    EXPECT_EQ(expected, traceMessages());

    std::string file;
    {
        Core::AtExitManager atExit;
        ASSERT_EQ(Result::success, Service::getVirtualPartitionPath(file));
    }
    EXPECT_EQ("D:\\VAVADURE.DAT", file);
}

TEST_F(BootPath, ASystemPartitionNamedThroughALinkIsResolvedFirst) {
    twoLetters("2000", "\\??\\D:");
    std::string path;
    ASSERT_EQ(Result::success, bootPath(path));
    EXPECT_EQ("D:\\", path);
}

TEST_F(BootPath, Windows9xIsAlwaysDriveC) {
    for (const char* windows : {"95", "98", "Me"}) {
        twoLetters(windows, "\\Device\\HarddiskVolume2");
        std::string path;
        EXPECT_EQ(Result::success, bootPath(path)) << windows;
        EXPECT_EQ("C:\\", path) << windows;
        EXPECT_EQ((std::vector<std::string>{"getBootPath", "Returning C:"}), traceMessages()) << windows;
    }
}

TEST_F(BootPath, FailuresGive28WithTheirTraceLines) {
    struct Case {
        const char* name;
        const char* systemPartition;  // "": no SYSTEM\Setup key
        const char* failingCall;      // fault injected, or null
        std::vector<std::string> trace;
    } cases[] = {
        {"no Setup key", "", nullptr, {"getBootPath", "NT", "Can't open key SYSTEM\\Setup"}},
        {"Setup key refused", "\\Device\\HarddiskVolume2", "RegOpenKeyExA",
         {"getBootPath", "NT", "Can't open key SYSTEM\\Setup"}},
        {"value unreadable", "\\Device\\HarddiskVolume2", "RegQueryValueExA",
         {"getBootPath", "NT", "Can't Query key SystemPartition"}},
        {"no letter on it", "\\Device\\HarddiskVolume7", nullptr,
         {"getBootPath", "NT", "about to enumerate root directories", "enumerated root directories",
          "\\Device\\HarddiskVolume7", "\\Device\\HarddiskVolume7",
          "\\??\\C:", "about to resolve symbolic links", "resolved symbolic links", "\\Device\\HarddiskVolume1",
          "\\??\\D:", "about to resolve symbolic links", "resolved symbolic links", "\\Device\\HarddiskVolume2",
          "didn't find bootpath"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twoLetters("XP", c.systemPartition);
        // Without a Setup key in the file the machine may still provide one: take it away too.
        if (!*c.systemPartition) Emulation::failCall("RegOpenKeyExA", 1, ERROR_FILE_NOT_FOUND, "SYSTEM\\Setup");
        if (c.failingCall) Emulation::failCall(c.failingCall, 1, ERROR_ACCESS_DENIED, "Setup");
        std::string path = "unchanged";
        EXPECT_EQ(Result::bootPathUnknown, bootPath(path));
        EXPECT_EQ("unchanged", path);
        EXPECT_EQ(c.trace, traceMessages());
        Emulation::clearFaults();

        if (c.failingCall) Emulation::failCall(c.failingCall, 1, ERROR_ACCESS_DENIED, "Setup");
        if (!*c.systemPartition) Emulation::failCall("RegOpenKeyExA", 1, ERROR_FILE_NOT_FOUND, "SYSTEM\\Setup");
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(0, ReturnBootDriveBuffer(buffer, sizeof buffer));
        EXPECT_EQ(0, std::memcmp(buffer, "ERROR\0\0\0", sizeof buffer));
        Emulation::clearFaults();
    }
}

TEST_F(BootPath, ReturnBootDriveBufferZeroFillsAndCutsTheCopy) {
    twoLetters("XP", "\\Device\\HarddiskVolume2");
    struct Case {
        unsigned size;
        const char* expected;  // `size` bytes
    } cases[] = {
        {8, "D:\\\0\0\0\0\0"},
        {4, "D:\\\0"},
        {3, "D:\\"},  // no room for the terminator: none written
        {2, "D:"},
        {0, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(3, ReturnBootDriveBuffer(buffer, c.size)) << c.size;
        EXPECT_EQ(0, std::memcmp(buffer, c.expected, c.size)) << c.size;
        EXPECT_EQ('x', buffer[c.size]) << c.size;  // nothing beyond the buffer
    }
    EXPECT_EQ(3, ReturnBootDriveBuffer(nullptr, 0));
    const std::vector<std::string> trace = traceMessages();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ("in ReturnBootDriveBuffer", trace.front());
}

TEST_F(BootPath, ReturnBootDriveBufferReportsAFailureAndReturnsZero) {
    twoLetters("XP", "\\Device\\HarddiskVolume2");
    // The drive roots cannot be listed: the failure is reported, the buffer left zeroed.
    for (int i = 0; i < 4; ++i) Emulation::failCall("GetLogicalDriveStringsA", 1, ERROR_NOT_ENOUGH_MEMORY);
    const size_t before = reports("RootDirectoryEnumerator:51");
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(0, ReturnBootDriveBuffer(buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, "\0\0\0\0\0\0\0\0", sizeof buffer));
    EXPECT_EQ(before + 1, reports("RootDirectoryEnumerator:51"));
}

TEST_F(BootPath, ReturnBootDriveBufferOnWindows9x) {
    twoLetters("98", "");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(3, ReturnBootDriveBuffer(buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, "C:\\\0", 4));
}

}  // namespace
