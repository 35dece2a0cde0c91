// The step of makeVirtualPartition that fills the virtual partition from a configuration file, on
// a Windows 98 PC whose boot volume is C:; the partition judged by mtools and fsck.fat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/ConstructVirtualPartitionFromFile.h"
#include "service/ProcessState.h"
#include "service/VirtualPartitionFile.h"
#include "varnovp.h"

using namespace Varno;

namespace {

class ConstructFromFile : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        Service::resetProcessState();
        std::string error;
        ASSERT_TRUE(loadMachineText("[machine]\nwindows = 98\ncommon_appdata = C:\\ProgramData\ntemp = C:\\TEMP\n"
                                    "[drive C]\npath = " + root_.string() + "\n",
                                    &error))
            << error;
        ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Brelco\\InstalledApps]\n"
                                     "\"Ostrel Varno\"=\"C:\\\\Program Files\\\\Varno\"\n",
                                     &error))
            << error;
        // The failure test repeats this call before each of its cases, so that a template location
        // kept from an earlier run cannot decide the outcome of the next.
        DosBootConfiguration::forgetTemplateLocations();
        for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) writeCommon(std::string("msdos/") + name, name);
        // Each file holds its own name as content, so no two are alike.
        for (const char* name : {"E.EXE", "E.EX", "E.INI", "EHELP.HLP", "MOUSE.COM"}) writeCommon(name, name);
        writeFile("Program Files/Varno/VRREBOOT.EXE", "VRREBOOT.EXE");
        // 510 filler bytes and the signature 55 AA make exactly one 512-byte sector. The step
        // copies this file into the partition as MBR.BIN, and fails with code 13 when it is
        // absent.
        writeFile("TEMP/MBR.BIN", std::string(510, '\x22') + "\x55\xAA");
        ServiceTest::makeVirtualPartitionFile(root_ / "VAVADURE.DAT");
    }

    // Writes the text to the root of the emulated C: and returns the step's result code, 0 being
    // success. A second call replaces the earlier configuration.
    int construct(const std::string& configuration) {
        writeFile("boot.cfg", configuration);
        return Service::constructVirtualPartitionFromFile("C:\\boot.cfg");
    }

    std::string at() const { return ServiceTest::partitionInFile(root_ / "VAVADURE.DAT"); }
    std::string listing() const { return FatTools::run("mdir -/ -b -i " + at() + " ::").output; }
    std::string fileText(const std::string& name) const { return FatTools::run("mtype -i " + at() + " ::" + name).output; }
    std::string fsck() const { return ServiceTest::fsckPartitionInFile(root_ / "VAVADURE.DAT"); }
};

TEST_F(ConstructFromFile, FillsThePartitionFromTheConfiguration) {
    writeFile("data/tool.exe", FatTools::content(100000, 5));
    ASSERT_EQ(0, construct("[DOS]\n\n[MISC]\nFILESOURCE1 = C:\\data\\tool.exe\nFILEDEST1 = \\TOOLS\\TOOL.EXE\n"
                           "AUTOEXEC1 = ECHO ready\n"))
        << Service::lastErrorText();
    // The bare recursive listing gives the root's entries in directory order, then the contents of
    // the subdirectories. The comparison therefore fixes the order of creation as well as the set
    // of files, with IO.SYS and MSDOS.SYS first.
    EXPECT_EQ("::/IO.SYS\n::/MSDOS.SYS\n::/COMMAND.COM\n::/E.EXE\n::/E.EX\n::/E.INI\n::/EHELP.HLP\n::/MOUSE.COM\n"
              "::/VARNO/\n::/TOOLS/\n::/AUTOEXEC.BAT\n::/CONFIG.SYS\n::/MBR.BIN\n::/VARNO/VRREBOOT.EXE\n"
              "::/TOOLS/TOOL.EXE\n",
              listing());
    EXPECT_EQ(FatTools::content(100000, 5), fileText("/TOOLS/TOOL.EXE"));
    EXPECT_EQ(readFile("TEMP/MBR.BIN"), fileText("/MBR.BIN"));
    // The configured line must end in CR LF, as DOS batch files do.
    EXPECT_NE(std::string::npos, fileText("/AUTOEXEC.BAT").find("ECHO ready\r\n"));
    EXPECT_NE(std::string::npos, FatTools::run("mlabel -s -i " + at() + " ::").output.find("-VPSVRBOOT-"));
    FatTools::Result info = FatTools::run("minfo -i " + at() + " ::");
    EXPECT_NE(std::string::npos, info.output.find("hidden sectors: 1008")) << info.output;
    EXPECT_NE(std::string::npos, info.output.find("disk type=\"FAT16")) << info.output;
    // The checker's text must be empty, so even a mere warning fails the test.
    EXPECT_EQ("", fsck());
}

TEST_F(ConstructFromFile, FailuresGiveTheirCodeAndText) {
    struct Case {
        const char* name;
        std::string configuration;
        // Null leaves the files alone.
        const char* removed;  // a file below C:\ taken away for the case
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"generation reason 1", "[DOS]\n\n[RestoreOperation]\nWindowsPathParam = C:\\IMAGES\\NONE.IMG\n", nullptr, 13,
         "C:\\IMAGES\\NONE.IMG"},
        {"generation reason 2", "[DOS]\n\n[NETWORK-TCP]\nTEMPLATE = nocard\n", nullptr, 22, "nocard"},
        {"generation reason 3", "[DOS]\n\n[FROM_DIRECTORY]\nDIRECTORY = C:\\nowhere\n", nullptr, 34, "C:\\nowhere\\"},
        {"saved sector missing", "[DOS]\n", "TEMP/MBR.BIN", 13, "C:\\TEMP\\MBR.BIN"},
        {"partition file missing", "[DOS]\n", "VAVADURE.DAT", 20, "before"},
    };
    for (const Case& c : cases) {
        // The cases share the one partition file made in SetUp, so whatever a case removes has to
        // be put back before the next.
        SCOPED_TRACE(c.name);
        DosBootConfiguration::forgetTemplateLocations();
        std::string kept;
        if (c.removed) {
            kept = readFile(c.removed);
            std::filesystem::remove(root_ / c.removed);
        }
        // A marker that shows whether the step sets the text. With the partition file missing,
        // code 20 comes back and "before" is still there; the other cases replace it with the path
        // or name at fault.
        Service::setLastErrorText("before");
        EXPECT_EQ(c.code, construct(c.configuration));
        EXPECT_EQ(c.text, Service::lastErrorText());
        if (c.removed) writeFile(c.removed, kept);
    }
    EXPECT_EQ(32, Service::constructVirtualPartitionFromFile("C:\\no-such.cfg"));
    EXPECT_EQ("C:\\no-such.cfg", Service::lastErrorText());
}

}  // namespace
