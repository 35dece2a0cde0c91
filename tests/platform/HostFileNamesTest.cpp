/*
 * Checks which file names are refused for use on the host and how control bytes are made
 * printable. Both tests call plain functions with fixed strings, so they need neither a fixture
 * nor files on disk.
 */
#include "platform/HostFileNames.h"

#include <gtest/gtest.h>

namespace Varno {
namespace PlatformTest {
namespace {

TEST(HostFileNames, NamesThatLeaveTheDirectoryOrReachADeviceAreRefused) {
    struct Case {
        const char* name;
        bool refused;
    };
    // Device names match without regard to case, and an extension does not hide them: "con.txt"
    // and "lpt9.x.y" are refused, yet "CONSOLE.TXT" and "COM10" pass.
    const Case cases[] = {
        {"A.TXT", false},          {"Long name.txt", false},   {"..x", false},          {"x..", false},
        {"COM10", false},          {"CONSOLE.TXT", false},     {"LPT0", false},         {"NULL", false},
        {"", true},                {".", true},                {"..", true},            {"...", true},
        {". .", true},             {"..\\..\\..\\tmp\\x", true}, {"../../x", true},     {"x\\..\\..\\y", true},
        {"a/b", true},             {"C:X", true},              {"A.TXT:stream", true},  {"CON", true},
        {"con.txt", true},         {"Nul", true},              {"AUX .DAT", true},      {"COM1", true},
        {"lpt9.x.y", true},        {"PRN", true},              {"A\x01" "B", true},     {"\x1b[2J", true},
        {"TAB\tNAME", true},       {"DEL\x7f", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.refused, !Win32::hostFileNameRefusal(c.name).empty());
    }
}

// The backslash itself is doubled, so a literal "\n" in a name stays distinct from an escaped
// newline. Bytes of UTF-8 letters pass unchanged.
TEST(HostFileNames, ControlBytesAreEscapedForATerminal) {
    EXPECT_EQ("PLAIN.TXT", Win32::escapedForTerminal("PLAIN.TXT"));
    EXPECT_EQ("\\033[2J", Win32::escapedForTerminal("\x1b[2J"));
    EXPECT_EQ("A\\nB\\tC\\001\\177", Win32::escapedForTerminal("A\nB\tC\x01\x7f"));
    EXPECT_EQ("A\\\\B", Win32::escapedForTerminal("A\\B"));
    EXPECT_EQ("\xc3\x84.TXT", Win32::escapedForTerminal("\xc3\x84.TXT"));
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
