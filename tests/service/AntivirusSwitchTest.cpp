// The scanner's auto-protection switch against the emulated scanner library, which writes each
// call it gets to a log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/AtExitManager.h"
#include "disk/EmulatedMachineTest.h"
#include "emulation/Machine.h"
#include "service/AntivirusSwitch.h"

using namespace Varno;
using Varno::Service::AntivirusSwitch;

namespace {

class ScannerSwitch : public DiskTest::EmulatedMachineTest {
protected:
    // An XP machine with the scanner library when `ksv` is not null (its further keys), and
    // `install` as the registry's install value ("" for none).
    void pc(const char* ksv, const std::string& install) {
        std::string reg = "REGEDIT4\n\n";
        if (!install.empty()) {
            reg += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\InstalledApps]\n\"KSV\"=\"";
            for (char c : install) reg += c == '\\' ? std::string("\\\\") : std::string(1, c);
            reg += "\"\n";
        }
        std::ofstream(dir_ + "/pc.reg") << reg;
        machine("XP\nregistry = pc.reg", ksv ? std::string("[ksv]\nlog = calls.txt\n") + ksv : std::string());
    }
    std::string calls() const {
        std::ifstream in(dir_ + "/calls.txt");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

}  // namespace

TEST_F(ScannerSwitch, OffWhileHeldAndOnAgainAtTheEnd) {
    struct Case {
        const char* what;
        const char* ksv;
        std::string install;
        std::string afterOff, atEnd;
    } cases[] = {
        {"installed", "", "C:\\Program Files\\Ksv", "_gretz4@0\n", "_gretz4@0\n_gretz3@0\n"},
        {"a trailing backslash", "", "C:\\Program Files\\Ksv\\", "_gretz4@0\n", "_gretz4@0\n_gretz3@0\n"},
        {"without the off entry", "exports = _gretz3@0\n", "C:\\Ksv", "", "_gretz3@0\n"},
        {"without the on entry", "exports = _gretz4@0\n", "C:\\Ksv", "_gretz4@0\n", "_gretz4@0\n"},
        {"no install value", "", "", "", ""},
        {"an install value that is no absolute directory", "", "Ksv", "", ""},
    };
    for (const Case& c : cases) {
        std::remove((dir_ + "/calls.txt").c_str());
        pc(c.ksv, c.install);
        Core::AtExitManager atExit;
        {
            AntivirusSwitch scanner;
            EXPECT_EQ(c.afterOff, calls()) << c.what;
        }
        EXPECT_EQ(c.atEnd, calls()) << c.what;
    }
}

TEST_F(ScannerSwitch, SwitchingOffTwiceSwitchesOnBetween) {
    pc("", "C:\\Ksv");
    Core::AtExitManager atExit;
    AntivirusSwitch scanner;
    scanner.switchOff();
    scanner.switchOn();
    scanner.switchOn();
    EXPECT_EQ("_gretz4@0\n_gretz3@0\n_gretz4@0\n_gretz3@0\n", calls());
}

TEST_F(ScannerSwitch, WithoutTheLibraryNothingIsCalled) {
    pc(nullptr, "C:\\Ksv");
    Core::AtExitManager atExit;
    AntivirusSwitch scanner;
    scanner.switchOn();
    EXPECT_EQ("", calls());
}

TEST_F(ScannerSwitch, TheMachineFileSectionIsChecked) {
    struct Case {
        const char* section;
        const char* problem;  // "" when the machine loads
    } cases[] = {
        {"[ksv]\nexports = _gretz4@0 , _gretz3@0\n", ""},
        {"[ksv]\nexports =\n", ""},
        {"[ksv]\nexports = _gretz5@0\n", "'exports' takes _gretz4@0 and _gretz3@0"},
        {"[ksv]\nlog =\n", "'log' needs a file name"},
        {"[ksv]\npath = C:\\Ksv\n", "unknown key 'path' in [ksv]"},
    };
    for (const Case& c : cases) {
        std::string error;
        bool loaded = Emulation::loadMachineText(std::string("[machine]\nwindows = XP\n[drive C]\npath = c\n") + c.section,
                                                 dir_, &error);
        EXPECT_EQ(*c.problem == 0, loaded) << c.section << error;
        EXPECT_NE(std::string::npos, error.find(c.problem)) << c.section << error;
    }
}
