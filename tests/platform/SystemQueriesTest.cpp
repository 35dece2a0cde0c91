/*
 * Checks what the platform layer learns from the system: its family, drives, object namespace
 * links, version resources and interrupt results, along with the table of size units. Tests that
 * depend on a particular Windows load an emulated machine first. Calls into the native API go
 * through a function table, which a test resets after loading a machine and the fixture resets
 * again at the end. An injected fault and an absent library show which exception, location and
 * text come out.
 */
#include <string>
#include <vector>

#include "core/GeneralException.h"
#include "platform/HostFixture.h"
#include "platform/FileVersionInfo.h"
#include "platform/NtNativeFunctions.h"
#include "platform/OsFamily.h"
#include "platform/RealModeRegisters.h"
#include "platform/SizeUnits.h"
#include "platform/SystemNames.h"

namespace Varno {
namespace PlatformTest {
namespace {

class SystemQueriesTest : public HostTest {
protected:
    void TearDown() override {
        // Done before the base class tears down, so that entries looked up for this test's machine
        // do not carry over to the next test.
        Win32::resetNtFunctionTable();
        HostTest::TearDown();
    }
};

#ifdef VARNO_EMULATED_PC
TEST_F(SystemQueriesTest, OperatingSystemFamilies) {
    // The flags overlap: XP counts as NT, as 2000 and as XP, while NT4 is NT alone.
    struct Case {
        const char* windows;
        bool is9x, isNt, is2000, isXp;
    } cases[] = {
        {"95", true, false, false, false},   {"98", true, false, false, false},
        {"Me", true, false, false, false},   {"NT4", false, true, false, false},
        {"2000", false, true, true, false},  {"XP", false, true, true, true},
    };
    for (const Case& c : cases) {
        loadMachine(c.windows);
        EXPECT_EQ(Win32::isWindows9x(), c.is9x) << c.windows;
        EXPECT_EQ(Win32::isWindowsNT(), c.isNt) << c.windows;
        EXPECT_EQ(Win32::isWindows2000(), c.is2000) << c.windows;
        EXPECT_EQ(Win32::isWindowsAtLeastXP(), c.isXp) << c.windows;
    }
}
#endif

#ifdef VARNO_EMULATED_PC
TEST_F(SystemQueriesTest, RootDirectoriesInTheSystemsOrder) {
    std::filesystem::create_directories(directory_ / "d");
    // Drive D is given ahead of C, so the expected order C, D cannot come from the order of the
    // text.
    std::string text = "[machine]\nwindows = XP\n[drive D]\npath = " + (directory_ / "d").string() +
                       "\n[drive C]\npath = " + directory_.string() + "\n";
    std::string error;
    ASSERT_TRUE(Emulation::loadMachineText(text, directory_.string(), &error)) << error;
    EXPECT_EQ(Win32::getRootDirectories(), (std::vector<std::string>{"C:\\", "D:\\"}));

    // Armed after the good call above, so the count of 1 means that the next call is the one that
    // fails.
    Emulation::failCall("GetLogicalDriveStringsA", 1, ERROR_NOT_ENOUGH_MEMORY);
    try {
        Win32::getRootDirectories();
        FAIL() << "a refused drive list did not throw";
    } catch (const Core::XRuntimeGeneric& e) {
        EXPECT_STREQ(e.location().file, "RootDirectoryEnumerator");
        EXPECT_EQ(e.location().line, 51);
    }
}
#endif

TEST_F(SystemQueriesTest, SymbolicLinksResolveThroughTheObjectNamespace) {
#ifdef VARNO_EMULATED_PC
    loadMachine("XP");
#endif
    Win32::resetNtFunctionTable();
    WString device = Win32::resolveSymbolicLink(VARNO_W("\\??\\C:"));
    // rfind from position 0 is a prefix test; the volume number is left open because it may differ
    // between hosts.
    EXPECT_EQ(device.rfind(VARNO_W("\\Device\\HarddiskVolume"), 0), 0u);
#ifdef VARNO_EMULATED_PC
    EXPECT_EQ(Win32::resolveSymbolicLink(VARNO_W("\\GLOBAL??\\C:")), device);
#endif
    // Through a link on the way to a link.
    EXPECT_EQ(Win32::resolveSymbolicLink(VARNO_W("\\DosDevices\\C:")), device);
    EXPECT_EQ(Win32::resolveSymbolicLink(VARNO_W("\\DosDevices")), VARNO_W("\\??"));
    // A name that is not a link comes back as it is.
    EXPECT_EQ(Win32::resolveSymbolicLink(device), device);
    EXPECT_EQ(Win32::resolveSymbolicLink(VARNO_W("\\??\\Q:")), VARNO_W("\\??\\Q:"));
}

#ifdef VARNO_EMULATED_PC
TEST_F(SystemQueriesTest, AMissingNativeEntryIsReportedNotCalled) {
    loadMachine("98");
    Win32::resetNtFunctionTable();
    HANDLE link = nullptr;
    SetLastError(0);
    // With no entry to call, the wrapper returns a failure status, and resolveSymbolicLink treats
    // this like a name that is no link: it gives the name back.
    EXPECT_FALSE(NT_SUCCESS(Win32::ntOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, nullptr)));
    EXPECT_EQ(Win32::resolveSymbolicLink(VARNO_W("\\??\\C:")), VARNO_W("\\??\\C:"));
    UNICODE_STRING s;
    Win32::rtlInitUnicodeString(&s, VARNO_W("abc"));
    // Lengths count bytes: three characters of two bytes are 6, and the terminator makes the
    // maximum 8.
    EXPECT_EQ(s.Length, 6);
    EXPECT_EQ(s.MaximumLength, 8);
}
#endif

TEST_F(SystemQueriesTest, FilesWithoutAVersionResourceHaveNoVersionInfo) {
    writeHostFile("plain.exe", "MZ but nothing else");
    EXPECT_FALSE(Win32::FileVersionInfo::make(path("plain.exe")));
    EXPECT_FALSE(Win32::FileVersionInfo::make(path("missing.exe")));
}

#ifdef _WIN32
TEST_F(SystemQueriesTest, SystemLibrariesCarryTheirVersion) {
    char directory[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryA(directory, MAX_PATH), 0u);
    Core::CountedPtr<Win32::FileVersionInfo> info =
        Win32::FileVersionInfo::make(std::string(directory) + "\\kernel32.dll");
    ASSERT_TRUE(info);
    // The major number sits in the high word: 5.0 is 0x00050000, and 1.0 is 0x00010000.
    EXPECT_GE(info->getFileMajorVersion(), 5u << 16);  // above 1.0 as the ASPI check wants
    EXPECT_GE(info->getTranslationCount(), 1u);
}
#endif

TEST(SizeUnitsTest, PowersOfTwoWithTwoCharacterUnits) {
    std::vector<Utilities::SizeUnit> units = Utilities::generateTwoPowerOfXSizes();
    ASSERT_EQ(units.size(), 7u);
    const char* names[] = {"B ", "KB", "MB", "GB", "TB", "PB", "EB"};
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].unit, names[i]);
        // KB starts at 1 << 10 = 1024 and EB at 1 << 60, which needs the 64-bit operand; plain
        // bytes start at 0.
        EXPECT_EQ(units[i].threshold, i == 0 ? 0 : uint64_t(1) << (10 * i));
    }
}

#ifdef VARNO_EMULATED_PC
TEST_F(SystemQueriesTest, InterruptsOnTheEmulatedPcFailThroughTheCarry) {
    // Windows 98: the VWIN32 device takes diskette calls; its I/O control fails, carry stays set.
    loadMachine("98");
    Hal::RealModeRegisters regs;
    regs.setAh(0x00);
    regs.setDl(0x00);
    // A false return and a set carry are the two signs of failure; nothing is thrown here, unlike
    // for a missing library.
    EXPECT_FALSE(regs.interrupt(0x13));
    EXPECT_TRUE(regs.carry());
}
#endif

TEST_F(SystemQueriesTest, AMissingInterruptLibraryIsASharedLibraryFailure) {
#ifdef VARNO_EMULATED_PC
    loadMachine("98");
#endif
    Hal::RealModeRegisters regs;
    regs.setAh(0x08);
    regs.setDl(0x80);  // a hard disk: never the device, always the library
    try {
        regs.interrupt(0x13);
        FAIL() << "the interrupt library is absent, yet the call went through";
    } catch (const Core::XSharedLibraryException& e) {
        EXPECT_STREQ(e.location().file, "HardExceptionHandlerWin32");
        EXPECT_EQ(e.location().line, 242);
        EXPECT_EQ(e.library(), "Int86_32.dll");
        EXPECT_EQ(e.toString(), "Shared library missing: Int86_32.dll\n");
    }
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
