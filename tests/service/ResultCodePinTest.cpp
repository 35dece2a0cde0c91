// The result codes of the floppy and the configuration's virtual partition that only an odd
// input reaches: a label that finds no room (38), and the generation reasons that become 33
// and 35 (among them two packages that write one file), with nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dosenv/DosenvMachine.h"
#include "service/ConfigurationLoading.h"
#include "service/ConstructVirtualPartitionFromFile.h"
#include "service/ProcessState.h"
#include "service/VirtualPartitionFile.h"
#include "varnovp.h"

using namespace Varno;

namespace {

// A [MISC] section that copies one small file to `count` names in the root.
std::string rootFiller(unsigned count) {
    std::string text = "[MISC]\n";
    for (unsigned n = 1; n <= count; ++n)
        text += "FILESOURCE" + std::to_string(n) + " = C:\\data\\one.txt\nFILEDEST" + std::to_string(n) + " = \\F" +
                std::to_string(n) + ".TXT\n";
    return text;
}

class ResultCodePin : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        Service::resetProcessState();
        for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) writeCommon(std::string("msdos/") + name, name);
        for (const char* name : {"E.EXE", "E.EX", "E.INI", "EHELP.HLP", "MOUSE.COM"}) writeCommon(name, name);
        writeFile("Program Files/Varno/VRREBOOT.EXE", "VRREBOOT.EXE");
        writeFile("data/one.txt", "1");
        writeTemplate("ndis/mcassist.cfg", "DRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nNDIS-NAME = MS2000$\n");
        writeTemplate("ndis/protocol.ini", "[nic]\ndrivername = MS2000$\n");
        writeTemplate("ndis/NE2000.DOS", "driver");
        writeFile("short.img", "1234");
    }

    int floppy(const std::string& configuration) {
        std::filesystem::remove(root_ / "floppy.img");
        writeFile("boot.cfg", configuration);
        return makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg");
    }
    int partition(const std::string& configuration) {
        std::string error;
        EXPECT_TRUE(loadMachineText("[machine]\nwindows = 98\ncommon_appdata = C:\\ProgramData\ntemp = C:\\TEMP\n"
                                    "[drive C]\npath = " + root_.string() + "\n",
                                    &error))
            << error;
        EXPECT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Brelco\\InstalledApps]\n"
                                     "\"Ostrel Varno\"=\"C:\\\\Program Files\\\\Varno\"\n",
                                     &error))
            << error;
        DosBootConfiguration::forgetTemplateLocations();
        writeFile("TEMP/MBR.BIN", std::string(510, '\x22') + "\x55\xAA");
        ServiceTest::makeVirtualPartitionFile(root_ / "VAVADURE.DAT");
        writeFile("boot.cfg", configuration);
        return Service::constructVirtualPartitionFromFile("C:\\boot.cfg");
    }
};

// The floppy's root holds 224 entries, the partition's 512: filled, the label has no room.
TEST_F(ResultCodePin, ALabelWithoutRoomIs38) {
    const std::string dosFloppy = "[DOS]\nFLOPPY = YES\n\n";
    // IO.SYS, MSDOS.SYS, COMMAND.COM, AUTOEXEC.BAT and CONFIG.SYS, then the fillers.
    EXPECT_EQ(0, floppy(dosFloppy + rootFiller(218))) << Service::lastErrorText();
    EXPECT_EQ(38, floppy(dosFloppy + rootFiller(219)));
    EXPECT_EQ("CDBOOT", Service::lastErrorText());
    // Twelve entries of the DOS package and the builder, then the fillers.
    EXPECT_EQ(0, partition("[DOS]\n\n" + rootFiller(499))) << Service::lastErrorText();
    EXPECT_EQ(38, partition("[DOS]\n\n" + rootFiller(500)));
    EXPECT_EQ("-VPSVRBOOT-", Service::lastErrorText());
}

TEST_F(ResultCodePin, GenerationReasonsOfTheirOwnCode) {
    struct Case {
        const char* name;
        std::string configuration;
        int code;
        std::string text;
    } cases[] = {
        {"reason 7: a share name longer than 12 characters",
         "[NETWORK-CLIENT-PCDOS]\nTEMPLATE = ndis\nNETWORK-RESOURCE = \\\\server\\thirteenchars\n", 33, "thirteenchars"},
        {"reason 6: the real network path differs",
         "[StartVarnoOperation]\nWindowsPathParam = C:\\short.img\nRealNetworkPath = \\\\srv\\share\\short.img\n", 33,
         "C:\\short.img"},
        {"two stacks that write one file", "[NETWORK-TCP]\nTEMPLATE = ndis\n\n[NETWORK-CLIENT-MSDOS]\nTEMPLATE = ndis\n", 33,
         "[NETWORK-TCP] and [NETWORK-CLIENT-MSDOS] both write \\NET\\PROTOCOL.INI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, floppy("[DOS]\nFLOPPY = YES\n\n" + c.configuration));
        EXPECT_EQ(c.text, Service::lastErrorText());
        EXPECT_FALSE(std::filesystem::exists(root_ / "floppy.img"));
    }
    // The emulated PC has no network paths, so reason 5 is reached only through the table.
    const int expected[][2] = {{1, 13}, {2, 22}, {3, 34}, {4, 36}, {5, 35}, {6, 33}, {7, 33}, {0, 33}};
    for (const auto& pair : expected) EXPECT_EQ(pair[1], Service::generationFailureCode(pair[0])) << pair[0];
}

}  // namespace
