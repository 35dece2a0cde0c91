// The DOS package: system files, batch-file base, menu, time zone, country setup, and the
// global line order of the merged batch files.
#include "DosenvMachine.h"


#include "dosenv/DosPackageDos.h"

namespace Varno {
namespace DosenvTest {
namespace {

// Generates configurations around a [DOS] section on the emulated PC and checks the file lists,
// boot sector and batch-file texts that come out. The fixture gives each test a fresh drive C: and
// machine, and generateText then loads a text, generates it and gathers the results in one
// structure. Country settings reach the packages through local.cfg in the common template
// directory, so tests write that file before generating. The template locations are remembered for
// the whole process, so a test that swaps the machine under them has to call
// forgetTemplateLocations before new answers appear.
class DosPackageTest : public DosenvMachineTest {};

// The added newline fixes the end of the line but not its start. "MOUSE.COM" therefore does not
// match "MOUSE.COM OFF > NUL:", while a longer line that ends in the given text does match.
bool contains(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST_F(DosPackageTest, SystemFilesBootSectorAndExtras) {
    // The editor flag stands for three copies at once, E.EXE, MOUSE.COM and VRREBOOT.EXE, and for
    // the line that starts the mouse driver. FLOPPY = YES drops them all, and the menu too, even
    // when MENU_VARNO is set. Only the PC DOS case with FLOPPY = YES uses a boot sector of its
    // own; MS-DOS keeps bootsect.dat. In the tab case the key is not recognised as DOSTYPE, so the
    // MSDOS default applies.
    struct Case {
        const char* section;
        const char* bootSector;
        const char* firstSystemFile;
        bool editor, mouseOff, menu, noz;
    } cases[] = {
        {"[DOS]\n", "msdos\\bootsect.dat", "msdos\\IO.SYS", true, true, false, false},
        {"[DOS]\nDOSTYPE = PCDOS\nCDROM = YES\n", "pcdos\\bootsect.dat", "pcdos\\IBMBIO.COM", true, false, false, true},
        {"[DOS]\nDOSTYPE = pcdos\nFLOPPY = YES\nMENU_VARNO = V\n", "pcdos\\bootsect-floppy.dat", "pcdos\\IBMBIO.COM",
         false, false, false, false},
        {"[DOS]\nFLOPPY = YES\n", "msdos\\bootsect.dat", "msdos\\IO.SYS", false, false, false, false},
        {"[DOS]\nMENU_VARNO = Imaging\n", "msdos\\bootsect.dat", "msdos\\IO.SYS", true, true, true, false},
        {"[DOS]\nDOSTYPE\t= PCDOS\n", "msdos\\bootsect.dat", "msdos\\IO.SYS", true, true, false, false},
        // Only "MSDOS" exactly is MS-DOS: the value is compared with its case.
        {"[DOS]\nDOSTYPE = msdos\n", "pcdos\\bootsect.dat", "pcdos\\IBMBIO.COM", true, false, false, false},
    };
    for (const Case& c : cases) {
        Generated g = generateText(c.section);
        SCOPED_TRACE(c.section);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.bootSector, std::string(kCommon) + c.bootSector);
        // Guards the access to copies[0]. The first system file has to lead the list, not merely
        // appear in it.
        ASSERT_FALSE(g.copies.empty());
        EXPECT_EQ(g.copies[0].source, std::string(kCommon) + c.firstSystemFile);
        EXPECT_EQ(hasCopy(g, std::string(kCommon) + "E.EXE", "\\E.EXE"), c.editor);
        EXPECT_EQ(hasCopy(g, std::string(kCommon) + "MOUSE.COM", "\\MOUSE.COM"), c.editor);
        EXPECT_EQ(hasCopy(g, std::string(kInstall) + "VRREBOOT.EXE", "\\VARNO\\VRREBOOT.EXE"), c.editor);
        // PC DOS loads the mouse driver without first switching it off, so this line is tested
        // apart from the plain MOUSE.COM line.
        EXPECT_EQ(contains(g.autoexec, "MOUSE.COM OFF > NUL:"), c.mouseOff);
        EXPECT_EQ(contains(g.autoexec, "MOUSE.COM"), c.editor);
        EXPECT_EQ(contains(g.config, "[MENU]"), c.menu);
        // The :EOF label is the jump target of the menu's first branch, so it comes and goes with
        // the menu.
        EXPECT_EQ(contains(g.autoexec, ":EOF"), c.menu);
        // The marker file must be the first entry to write and must be empty. The size test comes
        // first so that writes[0] is never read from an empty list.
        EXPECT_EQ(!g.writes.empty() && g.writes[0].name == "\\_BOOT_HD.NOZ" && g.writes[0].content.empty(), c.noz);
    }
}

TEST_F(DosPackageTest, MouseSwitch) {
    // INSTALL_MOUSE defaults to YES when absent, but a value that is present and not exactly YES,
    // such as "yes", switches the mouse off.
    for (const char* value : {"NO", "yes"}) {
        Generated g = generateText(std::string("[DOS]\nINSTALL_MOUSE = ") + value + "\n");
        EXPECT_FALSE(hasCopy(g, std::string(kCommon) + "MOUSE.COM", "\\MOUSE.COM")) << value;
        EXPECT_EQ(g.autoexec.find("MOUSE"), std::string::npos) << value;
    }
}

TEST_F(DosPackageTest, MenuAndPromptText) {
    Generated g = generateText("[DOS]\nDOS_PROMPT = VARNO\nMENU_VARNO = Imaging tool\n");
    // The whole text is compared because order matters: LASTDRIVE has to fall inside the [VARNO]
    // block. MENU_WINDOWS is not set, so its menu item keeps an empty title after the comma.
    EXPECT_EQ(g.config,
              "[MENU]\nmenuitem=VARNO,Imaging tool\nmenuitem=WINDOWS,\nmenudefault=VARNO,3\n\n[VARNO]\nLASTDRIVE=Z\n"
              "\n[WINDOWS]\n");
    // DOS sets CONFIG to the name of the chosen menu block, and the batch file branches on it. The
    // common SET lines stand before the branch so that both choices get them, and "goto EOF" keeps
    // the VARNO path from running into the WINDOWS commands.
    EXPECT_EQ(g.autoexec,
              "@echo off\nSET PATH=C:\\VARNO;C:\\\nSET PROMPT=VARNO$_$p$g\nSET TZ=VRN-01:00\n"
              "if \"%CONFIG%\" == \"WINDOWS\" goto WINDOWS\nMOUSE.COM OFF > NUL:\nMOUSE.COM\ngoto EOF\n\n:WINDOWS\n"
              "\\VARNO\\VRREBOOT.EXE\n\n:EOF\n");
}

TEST_F(DosPackageTest, TimeZoneLines) {
    struct Case {
        long bias;
        const char* line;
    } cases[] = {{300, "SET TZ=VRN+05:00"}, {-60, "SET TZ=VRN-01:00"}, {0, "SET TZ=VRN+00:00"},
                 {-330, "SET TZ=VRN-05:30"}, {570, "SET TZ=VRN+09:30"}};
    // The bias is in minutes and counts as positive west of UTC, the same sense as the TZ offset,
    // so the sign carries over. Hours and minutes come from the magnitude: -330 is 5 * 60 + 30
    // with a minus, giving -05:30. Zero takes a plus sign.
    for (const Case& c : cases) EXPECT_EQ(DosPackageDos::timeZoneLine(c.bias), c.line);
    // Loads the machine again with another bias to show that the generated line follows the
    // machine's setting. The other tests run with the fixture's -60 and so expect VRN-01:00.
    loadMachine("", 300);
    EXPECT_TRUE(contains(generateText("[DOS]\n").autoexec, "SET TZ=VRN+05:00"));
}

TEST_F(DosPackageTest, CountrySetupFromLocalCfg) {
    struct Case {
        const char* localCfg;
        const char* country;  // "" for no country setup
        const char* prep;
        const char* keyb;
    } cases[] = {
        {"CODEPAGE = 850\nCOUNTRY_ID = GR\nCOUNTRY_CODE = 49\nKEYBOARD = 129\n", "COUNTRY=049,850,\\COUNTRY.SYS",
         "MODE.COM CON CP PREP=((850) \\EGA.CPI)", "KEYB.COM GR,,\\KEYBOARD.SYS /ID:129"},
        {"CODEPAGE = 437 # US\n", "COUNTRY=001,437,\\COUNTRY.SYS", "MODE.COM CON CP PREP=((437) \\EGA.CPI)",
         "KEYB.COM US,,\\KEYBOARD.SYS /ID:103"},
        {"CODEPAGE = 850\nUS_ENGLISH = YES\nCOUNTRY_CODE = 49\n", "", "", ""},
        {"US_ENGLISH = NO\nCOUNTRY_CODE = 7\nCODEPAGE = 866\nKEYBOARD = 44100\nnot a key line\n",
         "COUNTRY=007,866,\\COUNTRY.SYS", "MODE.COM CON CP PREP=((866) \\EGA.CPI)",
         "KEYB.COM US,,\\KEYBOARD.SYS /ID:44100"},
        {"# CODEPAGE = 850\nCODEPAGE=852\n", "COUNTRY=001,852,\\COUNTRY.SYS", "MODE.COM CON CP PREP=((852) \\EGA.CPI)",
         "KEYB.COM US,,\\KEYBOARD.SYS /ID:103"},
        // An inline comment ends the value also where the rest would not read as a number.
        {"COUNTRY_ID = GR # Greece\nCODEPAGE = 869#Greek\n", "COUNTRY=001,869,\\COUNTRY.SYS",
         "MODE.COM CON CP PREP=((869) \\EGA.CPI)", "KEYB.COM GR,,\\KEYBOARD.SYS /ID:103"},
        {"CODEPAGE = 850\nUS_ENGLISH = YES # plain\n", "", "", ""},
    };
    // Cases that leave keys out show the defaults: country code 1, country id US and keyboard 103.
    // The country code is padded to three digits, so 7 becomes 007, while the code page and
    // keyboard number are written as they are. US_ENGLISH = YES suppresses the setup even when a
    // code page is given.
    for (const Case& c : cases) {
        // Each case overwrites the local.cfg of the one before, so no setting carries over.
        writeCommon("local.cfg", c.localCfg);
        Generated g = generateText("[DOS]\n");
        SCOPED_TRACE(c.localCfg);
        // An empty country string in the table marks a case that must produce no country setup at
        // all.
        bool setup = *c.country != 0;
        EXPECT_EQ(hasCopy(g, std::string(kCommon) + "KEYBOARD.SYS", "\\KEYBOARD.SYS"), setup);
        EXPECT_EQ(contains(g.config, "DEVICE=\\DISPLAY.SYS CON=(,,1)"), setup);
        if (setup) {
            EXPECT_TRUE(contains(g.config, c.country)) << g.config;
            EXPECT_TRUE(contains(g.autoexec, c.prep)) << g.autoexec;
            EXPECT_TRUE(contains(g.autoexec, c.keyb)) << g.autoexec;
        } else {
            EXPECT_EQ(g.config.find("COUNTRY"), std::string::npos);
            EXPECT_EQ(g.autoexec.find("KEYB"), std::string::npos);
        }
    }
    // With the file gone, CONFIG.SYS shrinks to the LASTDRIVE line. The path has to match the one
    // writeCommon uses.
    std::filesystem::remove(root_ / "ProgramData/Brelco/Varno/template/common/local.cfg");
    EXPECT_EQ(generateText("[DOS]\n").config, "LASTDRIVE=Z\n");
}

TEST_F(DosPackageTest, TwoDosSectionsFirstAnswersBootSector) {
    // The second section defaults to MSDOS, so a pcdos path can only have come from the first.
    Generated g = generateText("[DOS]\nDOSTYPE = PCDOS\n\n[DOS]\n");
    EXPECT_EQ(g.bootSector, std::string(kCommon) + "pcdos\\bootsect.dat");
}

TEST_F(DosPackageTest, EqualKeysKeepPackageAndInsertionOrder) {
    // Two [MISC] packages and the DOS lines at (2, 0): ties keep the gathering order.
    Generated g = generateText("[MISC]\nAUTOEXEC1 = first-a\nAUTOEXEC2 = first-b\n\n[MISC]\nAUTOEXEC1 = second\n\n"
                               "[DOS]\nDOS_PROMPT = P\n");
    // The [DOS] section stands last in the text, yet its SET lines come first because their keys
    // sort lower. Its mouse lines tie with the [MISC] lines and therefore follow them, in the
    // order the packages were gathered.
    EXPECT_EQ(g.autoexec,
              "@echo off\nSET PATH=C:\\VARNO;C:\\\nSET PROMPT=P$_$p$g\nSET TZ=VRN-01:00\nfirst-a\nfirst-b\nsecond\n"
              "MOUSE.COM OFF > NUL:\nMOUSE.COM\n");
}

TEST_F(DosPackageTest, TemplateLocationsFallBackToTheRegistry) {
    EXPECT_EQ(DosBootConfiguration::getTemplateDirectory(), kTemplate);
    EXPECT_EQ(DosBootConfiguration::getInstallDirectory(), kInstall);
    // Without the shell folder, the registry's CommonAppData names the data directory.
    std::filesystem::create_directories(root_ / "Data/template");
    std::string error;
    // This machine file has no common_appdata entry, which takes the shell folder away and leaves
    // the registry as the source. loadMachineText is used instead of loadMachine because the
    // latter would also forget the known locations.
    ASSERT_TRUE(loadMachineText("[machine]\nwindows = XP\n[drive C]\npath = " + root_.string() + "\n", &error))
        << error;
    ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\Brelco Varno]\n"
                                            "\"CommonAppData\"=\"C:\\\\Data\"\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\InstalledApps]\n"
                                            "\"Ostrel Varno\"=\"C:\\\\Varno\\\\\"\n",
                                            &error))
        << error;
    // Kept for the process once known.
    EXPECT_EQ(DosBootConfiguration::getTemplateDirectory(), kTemplate);
    // From here on the answers are worked out anew. The install path in the registry already ends
    // in a backslash, unlike the fixture's, and both must come out with exactly one.
    DosBootConfiguration::forgetTemplateLocations();
    EXPECT_EQ(DosBootConfiguration::getTemplateDirectory(), "C:\\Data\\template\\");
    EXPECT_EQ(DosBootConfiguration::getCommonTemplateDirectory(), "C:\\Data\\template\\common\\");
    EXPECT_EQ(DosBootConfiguration::getInstallDirectory(), "C:\\Varno\\");
    // A directory that does not exist is no answer, and an empty answer is not kept.
    std::filesystem::remove_all(root_ / "Data");
    DosBootConfiguration::forgetTemplateLocations();
    EXPECT_EQ(DosBootConfiguration::getTemplateDirectory(), "");
    EXPECT_EQ(DosBootConfiguration::getCommonTemplateDirectory(), "");
    std::filesystem::create_directories(root_ / "Data/template");
    // The locations are not forgotten between the empty answer and this call, so the recreated
    // directory is found only because the earlier failure was not remembered.
    EXPECT_EQ(DosBootConfiguration::getTemplateDirectory(), "C:\\Data\\template\\");
}

TEST_F(DosPackageTest, ExecutableAndIncomingDirectories) {
    std::string error;
    ASSERT_TRUE(loadMachineText("[machine]\nwindows = XP\nmodule = C:\\App\\host.exe\n[drive C]\npath = " +
                                               root_.string() + "\n", &error))
        << error;
    // The three paths derive from the machine's module entry by dropping the file name. The test
    // creates none of these directories, so unlike the template directory they are answered
    // without having to exist.
    EXPECT_EQ(DosBootConfiguration::getExecutableDirectory(), "C:\\App\\");
    EXPECT_EQ(DosBootConfiguration::getIncomingTemplateDirectory(), "C:\\App\\incoming\\template\\");
    EXPECT_EQ(DosBootConfiguration::getIncomingDosDirectory(), "C:\\App\\incoming\\dos\\");
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno

namespace Varno {
namespace DosenvTest {
namespace {

// A second generate starts each package afresh, and the queries replace what their list held.
TEST_F(DosPackageTest, GenerateTwiceAndQueriesIntoUsedLists) {
    writeCommon("local.cfg", "CODEPAGE = 850\n");
    DosBootConfiguration configuration;
    MemoryTextLines lines("[DOS]\nMENU_VARNO = V\n\n[FILE_TO_WRITE]\nFILE_NAME = \\A.TXT\nNUMBER_OF_LINES = 1\n"
                          "FILE_LINE_1 = a\n\n[MISC]\nFILESOURCE1 = C:\\x\nFILEDEST1 = \\X\nAUTOEXEC1 = ECHO x\n");
    configuration.load(lines);
    // collect calls generate on the same object each time. Lines or files left over from the first
    // run would show up as duplicates in the second.
    Generated first = collect(configuration);
    ASSERT_TRUE(first.ok) << first.message;
    Generated second = collect(configuration);
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_EQ(describeFiles(second), describeFiles(first));
    EXPECT_EQ(second.autoexec, first.autoexec);
    EXPECT_EQ(second.config, first.config);

    // The lists start with a stale entry each. Had the queries appended, the sizes compared below
    // would be one too large.
    std::vector<FileToCopy> copies = {{"C:\\stale", "\\STALE"}};
    std::vector<FileToWrite> writes = {{"\\STALE.TXT", "stale", false}};
    configuration.getFilesToCopy(copies);
    configuration.getFilesToWrite(writes);
    ASSERT_EQ(copies.size(), first.copies.size());
    ASSERT_EQ(writes.size(), first.writes.size());
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].destination, first.copies[i].destination);
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].name, first.writes[i].name);
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
