// constructVirtualPartition and constructVirtualPartition1 on an emulated PC: the partition inside
// its file, judged by mtools at the partition's offset and by fsck.fat on a copy of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/ProcessState.h"
#include "service/VirtualPartitionFile.h"
#include "varnovp.h"

using namespace Varno;

namespace {

// RECEIVE-MODE is what the generated WATTCP.CFG is expected to carry, as RECEIVE_MODE = 5. FILE
// names an extra file that must arrive in \NET beside the driver.
const char* const kNdis =
    "DRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nFILE = NE2000.INF\nRECEIVE-MODE = 5\n"
    "CONFIGSYS = BUFFERS=20\nAUTOEXECBAT = REM card up\n";
// Names no extra files, so PKT.COM alone is expected in \NET.
const char* const kPacket = "DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\nCOMMAND-PARAMS = 0x60\n";

// Sets up a host whose executable lies in C:\App, with the tools beside it and the template and
// DOS files below it. Each test chooses the DOS family and the card description, builds the
// partition into VAVADURE.DAT and inspects it there with outside tools.
class TemplatePartition : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        Service::resetProcessState();
        std::string error;
        ASSERT_TRUE(loadMachineText("[machine]\nwindows = XP\nmodule = C:\\App\\host.exe\n[drive C]\npath = " +
                                        root_.string() + "\n",
                                    &error))
            << error;
        DosBootConfiguration::forgetTemplateLocations();
        // Most files hold their own name as content, so a copy stored under the wrong name can be
        // recognised. WATTCP.CFG is left out on purpose, since its absence is one of the cases.
        for (const char* name : {"VARNO.EXE", "VDISK.EXE", "VRCTDOS.EXE", "VRNOWALK.EXE", "VRREBOOT.BAT", "PUBKEY.CRT",
                                 "MOUSE.COM", "NETBIND.COM", "PROTMAN.EXE", "PROTMAN.DOS", "DIS_PKT.DOS"})
            writeFile(std::string("App/") + name, name);
        for (const char* name : {"protocol.ini", "NE2000.DOS", "NE2000.INF", "PKT.COM"})
            writeFile(std::string("App/incoming/template/") + name, name);
        writeFile("upd.reg", "REGEDIT4\r\n");
        // 510 filler bytes and the boot signature 55 AA make 512, one full sector.
        writeFile("mbr.bin", std::string(510, '\x11') + "\x55\xAA");
        ServiceTest::makeVirtualPartitionFile(root_ / "VAVADURE.DAT");
    }

    // The directory is emptied first, so that just one DOS family is present and the builder
    // cannot pick up files of the previous one. Removing a directory that does not exist yet is no
    // error.
    void setDos(bool pcDos) {
        std::filesystem::remove_all(root_ / "App/incoming/dos");
        const char* const* names = pcDos ? kPcDos : kMsDos;
        for (int i = 0; i < 3; ++i) writeFile(std::string("App/incoming/dos/") + names[i], names[i]);
    }

    // A null prompt selects the call without a prompt parameter; an empty string is not null and
    // would go to the other one.
    int construct(const char* prompt = nullptr) {
        if (prompt) return constructVirtualPartition1("C:\\VAVADURE.DAT", "C:\\upd.reg", "C:\\mbr.bin", prompt);
        return constructVirtualPartition("C:\\VAVADURE.DAT", "C:\\upd.reg", "C:\\mbr.bin");
    }

    // The image argument for mtools that points at the partition inside the file, so nothing has
    // to be copied out first.
    std::string at() const { return ServiceTest::partitionInFile(root_ / "VAVADURE.DAT"); }
    std::string listing() const { return FatTools::run("mdir -/ -b -i " + at() + " ::").output; }
    std::string fileText(const std::string& name) const { return FatTools::run("mtype -i " + at() + " ::" + name).output; }

    std::string fsck() const { return ServiceTest::fsckPartitionInFile(root_ / "VAVADURE.DAT"); }

    // Both lists must keep three entries, because setDos copies exactly that many.
    static constexpr const char* kMsDos[3] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"};
    static constexpr const char* kPcDos[3] = {"IBMBIO.COM", "IBMDOS.COM", "COMMAND.COM"};
};

TEST_F(TemplatePartition, BuildsTheTemplateContent) {
    struct Case {
        const char* name;
        bool pcDos;
        const char* mcassist;
        const char* hostWattcp;  // null: none beside the executable
        const char* prompt;      // null: constructVirtualPartition
        const char* listing;
        const char* wattcp;
    };
    // The listings are compared as whole strings, so the order of the directory entries counts as
    // well as the names. Both cases build into the same file: IO.SYS from the first must be gone
    // after the second.
    const Case cases[] = {
        {"IO.SYS family, NDIS card, generated WATTCP.CFG", false, kNdis, nullptr, nullptr,
         "::/IO.SYS\n::/MSDOS.SYS\n::/COMMAND.COM\n::/NET/\n::/VARNO/\n::/MOUSE.COM\n::/CONFIG.SYS\n"
         "::/AUTOEXEC.BAT\n::/VRREGUPD.REG\n::/MBR.BIN\n"
         "::/NET/protocol.ini\n::/NET/NE2000.DOS\n::/NET/NE2000.INF\n::/NET/NETBIND.COM\n::/NET/PROTMAN.EXE\n"
         "::/NET/PROTMAN.DOS\n::/NET/DIS_PKT.DOS\n"
         "::/VARNO/VARNO.EXE\n::/VARNO/VDISK.EXE\n::/VARNO/VRCTDOS.EXE\n::/VARNO/VRNOWALK.EXE\n"
         "::/VARNO/VRREBOOT.BAT\n::/VARNO/PUBKEY.CRT\n::/VARNO/WATTCP.CFG\n",
         "RECEIVE_MODE = 5\r\n"},
        {"IBMBIO family, packet driver, copied WATTCP.CFG, prompt", true, kPacket, "IP = 10.1.1.1\n", "$n$g",
         "::/IBMBIO.COM\n::/IBMDOS.COM\n::/COMMAND.COM\n::/NET/\n::/VARNO/\n::/MOUSE.COM\n::/CONFIG.SYS\n"
         "::/AUTOEXEC.BAT\n::/VRREGUPD.REG\n::/MBR.BIN\n"
         "::/NET/PKT.COM\n"
         "::/VARNO/VARNO.EXE\n::/VARNO/VDISK.EXE\n::/VARNO/VRCTDOS.EXE\n::/VARNO/VRNOWALK.EXE\n"
         "::/VARNO/VRREBOOT.BAT\n::/VARNO/PUBKEY.CRT\n::/VARNO/WATTCP.CFG\n",
         "IP = 10.1.1.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setDos(c.pcDos);
        writeFile("App/incoming/template/mcassist.cfg", c.mcassist);
        // A WATTCP.CFG left by an earlier case would be copied instead of generated, so it is
        // removed before the case decides whether to supply one.
        std::filesystem::remove(root_ / "App/WATTCP.CFG");
        if (c.hostWattcp) writeFile("App/WATTCP.CFG", c.hostWattcp);
        ASSERT_EQ(0, construct(c.prompt)) << Service::lastErrorText();
        EXPECT_EQ(c.listing, listing());
        EXPECT_EQ(c.wattcp, fileText("/VARNO/WATTCP.CFG"));
        EXPECT_EQ("REGEDIT4\r\n", fileText("/VRREGUPD.REG"));
        EXPECT_EQ(readFile("mbr.bin"), fileText("/MBR.BIN"));
        const std::string autoexec = fileText("/AUTOEXEC.BAT");
        // Without a prompt from the host the batch file must fall back to $p$g.
        EXPECT_NE(std::string::npos, autoexec.find(c.prompt ? "prompt $n$g\r\n" : "prompt $p$g\r\n")) << autoexec;
        // In this table the MS-DOS case is also the one with the NDIS card, so the driver checks
        // hang on the DOS flag. A new case that mixes the two differently needs another condition.
        if (!c.pcDos) {
            EXPECT_EQ("NE2000.DOS", fileText("/NET/NE2000.DOS"));
            EXPECT_NE(std::string::npos, fileText("/CONFIG.SYS").find("DEVICE=\\net\\NE2000.DOS\r\n"));
        }
        // The label has 11 characters, the full length that a FAT volume label allows.
        EXPECT_NE(std::string::npos, FatTools::run("mlabel -s -i " + at() + " ::").output.find("-VPSVRBOOT-"));
        EXPECT_EQ("", fsck());
        // The prompt lasts for the process, as the host set it.
        Service::setPromptText("");
    }
}

TEST_F(TemplatePartition, FailuresGiveTheirCodeAndText) {
    // One DOS family serves all the cases; each case takes away at most one host file and puts it
    // back afterwards.
    setDos(false);
    const std::string templateDir = "C:\\App\\incoming\\template\\";
    struct Case {
        const char* name;
        const char* mcassist;  // null: no description file
        const char* missing;   // a host file removed below C:\ for this case
        int code;
        std::string text;
    };
    // Code 13 goes with a listed file that is missing, 22 with a description that cannot be used.
    // Two steps up from C:\App\incoming\template is C:\App, outside the template, so that driver
    // name must give 22 and not 13.
    const Case cases[] = {
        {"no description", nullptr, nullptr, 22, templateDir + "mcassist.cfg can not be opened"},
        {"driver file missing", kNdis, "App/incoming/template/NE2000.INF", 13, templateDir + "NE2000.INF"},
        {"driver file outside the template", "DRIVER-TYPE = PACKET\nDRIVER-NAME = ..\\..\\upd.reg\n", nullptr, 22,
         templateDir + "..\\..\\upd.reg"},
        {"DOS file missing", kPacket, "App/incoming/dos/MSDOS.SYS", 13, "C:\\App\\incoming\\dos\\MSDOS.SYS"},
        {"tool missing", kPacket, "App/VRNOWALK.EXE", 13, "C:\\App\\VRNOWALK.EXE"},
        {"registry update file missing", kPacket, "upd.reg", 13, "C:\\upd.reg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for every case, so that a null description really means no file and not the one
        // written by the case before.
        std::filesystem::remove(root_ / "App/incoming/template/mcassist.cfg");
        if (c.mcassist) writeFile("App/incoming/template/mcassist.cfg", c.mcassist);
        std::string kept;
        if (c.missing) {
            // The content is saved before the removal and written back after the call, since the
            // later cases need the complete set.
            kept = readFile(c.missing);
            std::filesystem::remove(root_ / c.missing);
        }
        EXPECT_EQ(c.code, construct());
        // The text must name the very file that stopped the build, with its full host path.
        EXPECT_EQ(c.text, Service::lastErrorText());
        if (c.missing) writeFile(c.missing, kept);
        // What was written before the failure is a sound filesystem.
        EXPECT_EQ("", fsck());
    }
    // No partition file: nothing to format.
    EXPECT_EQ(20, constructVirtualPartition("C:\\NONE.DAT", "C:\\upd.reg", "C:\\mbr.bin"));
    // Null paths must end in the same code as a file that does not exist, without a crash.
    EXPECT_EQ(20, constructVirtualPartition(nullptr, nullptr, nullptr));
}

}  // namespace
