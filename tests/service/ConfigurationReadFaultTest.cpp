// makeFloppyImage when a text it reads fails part-way: the configuration's own code, or 13 for a
// template file, and no floppy image made from a shortened text.
#include <gtest/gtest.h>

#include <filesystem>

#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno;

namespace {

// Each test starts from a boot disk setup that is complete, so makeFloppyImage succeeds until a
// fault is injected. The test first proves that success, then makes one read of boot.cfg or
// local.cfg fail and compares the returned code, the last-error text and the absence of the image.
// Without the successful build at the start, a gap in the staged files could pass for the injected
// fault.
class ConfigurationReadFault : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        Service::resetProcessState();
        for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) writeCommon(std::string("msdos/") + name, name);
        writeCommon("local.cfg", "CODEPAGE = 850\n");
        for (const char* name : {"COUNTRY.SYS", "DISPLAY.SYS", "KEYB.COM", "MODE.COM", "EGA.CPI", "KEYBOARD.SYS"})
            writeCommon(name, name);
        writeFile("boot.cfg",
                  "[DOS]\nFLOPPY = YES\n\n[FILE_TO_WRITE]\nFILE_NAME = \\NOTE.TXT\nNUMBER_OF_LINES = 1\nFILE_LINE_1 = x\n");
    }
};

TEST_F(ConfigurationReadFault, ReadErrorsFailTheFloppy) {
    ASSERT_EQ(0, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg")) << Service::lastErrorText();
    struct Case {
        const char* file;
        int code;
        std::string text;
    } cases[] = {
        {"boot.cfg", 32, "C:\\boot.cfg"},
        {"local.cfg", 13, std::string(DosenvTest::kCommon) + "local.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The successful build above leaves floppy.img behind, which would defeat the check that
        // no image exists. On the second pass there is normally nothing to delete, and remove
        // accepts that.
        std::filesystem::remove(root_ / "floppy.img");
        Emulation::failCall("ReadFile", 1, 23, c.file);
        EXPECT_EQ(c.code, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg"));
        Emulation::clearFaults();
        // The text for boot.cfg is the path exactly as the caller passed it, while local.cfg is
        // reported under the common directory.
        EXPECT_EQ(c.text, Service::lastErrorText());
        EXPECT_FALSE(std::filesystem::exists(root_ / "floppy.img"));
    }
}

}  // namespace
