// Storage and peripheral drivers, free content and the directory copy.
#include "DosenvMachine.h"


#include "dosenv/DosPackageContent.h"

namespace Varno {
namespace DosenvTest {
namespace {

class StoragePackageTest : public DosenvMachineTest {};

std::string common(const std::string& name) { return std::string(kCommon) + name; }

TEST_F(StoragePackageTest, DriverLinesAndCopies) {
    // A row is one section and its full expected output. Option order in the text does not decide
    // line order: ASPI8U2 is given before ASPI2DOS, yet aspi2dos.sys is loaded first. Option
    // values can be case-sensitive: ASPI4DOS = yes in lower case adds nothing.
    struct Case {
        const char* section;
        // Counts repeat a line, with /D1, /D2 from the second one on: COUNT = 3 gives a plain
        // line, then /D1 and /D2. A count of 0, a negative one or a word gives no line.
        const char* config;
        // PARALINK keeps the separating spaces of options it lacks, so "/i  " ends in two spaces
        // when both are missing. The mode /4bit is put in upper case, while the port lpt9 is
        // dropped.
        const char* autoexec;
        // Copies do not follow the line counts: UHCICOUNT = 0 removes the ASPIUHCI.SYS line but
        // still copies the driver. In [MISC], a source without a destination is skipped and number
        // 3 is still read, whereas a pair with both values empty ends the list. AUTOEXEC numbers
        // end at the first gap, so AUTOEXEC3 is lost.
        std::vector<FileToCopy> copies;
    } cases[] = {
        {"[CD_ROM]\n", "DEVICE = \\INICD.SYS /D:cd2\nDEVICE = \\OAKCDROM.SYS /D:cd1\n", "LH \\MSCDEX.EXE /D:cd1 /D:cd2\n",
         {{common("INICD.SYS"), "\\INICD.SYS"}, {common("OAKCDROM.SYS"), "\\OAKCDROM.SYS"}, {common("MSCDEX.EXE"), "\\MSCDEX.EXE"}}},
        {"[SCSI]\nASPI8U2 = YES\n", "DEVICE = aspi8u2.sys\n", "", {{common("aspi8u2.sys"), "\\aspi8u2.sys"}}},
        {"[SCSI]\nASPI8U2 = YES\nASPI2DOS = YES\nASPI4DOS = yes\n", "DEVICE = aspi2dos.sys\nDEVICE = aspi8u2.sys\n", "",
         {{common("aspi2dos.sys"), "\\aspi2dos.sys"}, {common("aspi8u2.sys"), "\\aspi8u2.sys"}}},
        {"[EXTERNAL_STORAGE_USB2_0]\n", "DEVICE = \\USB\\ASPIEHCI.SYS /int /all\n", "",
         {{common("ASPIEHCI.SYS"), "\\USB\\ASPIEHCI.SYS"}}},
        {"[EXTERNAL_STORAGE_USB1_1]\n", "DEVICE = \\USB\\ASPIOHCI.SYS /int /all\nDEVICE = \\USB\\ASPIUHCI.SYS /int /all\n", "",
         {{common("ASPIOHCI.SYS"), "\\USB\\ASPIOHCI.SYS"}, {common("ASPIUHCI.SYS"), "\\USB\\ASPIUHCI.SYS"}}},
        {"[EXTERNAL_STORAGE_USB1_1]\nOHCICOUNT = 2\nUHCICOUNT = 0\n",
         "DEVICE = \\USB\\ASPIOHCI.SYS /int /all\nDEVICE = \\USB\\ASPIOHCI.SYS /int /all /D1\n", "",
         {{common("ASPIOHCI.SYS"), "\\USB\\ASPIOHCI.SYS"}, {common("ASPIUHCI.SYS"), "\\USB\\ASPIUHCI.SYS"}}},
        {"[EXTERNAL_STORAGE_FIREWIRE]\nCOUNT = 3\n",
         "DEVICE = \\FWR\\ASPI1394.SYS /int /all\nDEVICE = \\FWR\\ASPI1394.SYS /int /all /D1\n"
         "DEVICE = \\FWR\\ASPI1394.SYS /int /all /D2\n",
         "", {{common("ASPI1394.SYS"), "\\FWR\\ASPI1394.SYS"}}},
        {"[EXTERNAL_STORAGE_FIREWIRE]\nCOUNT = many\n", "", "", {{common("ASPI1394.SYS"), "\\FWR\\ASPI1394.SYS"}}},
        {"[EXTERNAL_STORAGE_FIREWIRE]\nCOUNT = -1\n", "", "", {{common("ASPI1394.SYS"), "\\FWR\\ASPI1394.SYS"}}},
        {"[EXTERNAL_STORAGE_GUEST]\n", "", "\\GUEST.EXE\n", {{common("GUEST.EXE"), "\\GUEST.EXE"}}},
        {"[USB_PEER]\n", "DEVICE = \\USB\\uhci.exe\nDEVICE = \\USB\\ohci.exe\n", "",
         {{common("uhci.exe"), "\\USB\\uhci.exe"}, {common("ohci.exe"), "\\USB\\ohci.exe"}}},
        {"[USB_PEER]\nDriversToLoad = uhcidriver\n", "DEVICE = \\USB\\uhci.exe\nDEVICE = \\USB\\ohci.exe\n", "",
         {{common("uhci.exe"), "\\USB\\uhci.exe"}, {common("ohci.exe"), "\\USB\\ohci.exe"}}},
        {"[USB_PEER]\nDriversToLoad = ohciDriver\n", "DEVICE = \\USB\\ohci.exe\n", "", {{common("ohci.exe"), "\\USB\\ohci.exe"}}},
        {"[LPT]\nMODE = /8BIT\nPORT = /LPT1\n", "", "\\LPT\\PARALINK.COM /i /8BIT /LPT1\n",
         {{common("PARALINK.COM"), "\\LPT\\PARALINK.COM"}}},
        {"[LPT]\nMODE = /4bit\nPORT = lpt9\n", "", "\\LPT\\PARALINK.COM /i /4BIT \n", {{common("PARALINK.COM"), "\\LPT\\PARALINK.COM"}}},
        {"[LPT]\n", "", "\\LPT\\PARALINK.COM /i  \n", {{common("PARALINK.COM"), "\\LPT\\PARALINK.COM"}}},
        {"[MISC]\nFILESOURCE1 = C:\\a\nFILEDEST1 = \\A\nFILESOURCE2 = C:\\b\nFILESOURCE3 = C:\\c\nFILEDEST3 = \\C\n"
         "AUTOEXEC1 = one\nAUTOEXEC3 = three\nCONFIG1 = FILES=30\n",
         "FILES=30\n", "one\n", {{"C:\\a", "\\A"}, {"C:\\c", "\\C"}}},
        {"[MISC]\nFILESOURCE1 = \nFILEDEST1 = \nFILESOURCE2 = C:\\b\nFILEDEST2 = \\B\n", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        Generated g = generateText(c.section);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.config, c.config);
        EXPECT_EQ(g.autoexec, c.autoexec);
        // The loop below indexes both lists by the expected size, so a shorter result has to stop
        // the test here. Comparing by index also fixes the order of the copies.
        ASSERT_EQ(g.copies.size(), c.copies.size());
        for (size_t i = 0; i < c.copies.size(); ++i) {
            EXPECT_EQ(g.copies[i].source, c.copies[i].source);
            EXPECT_EQ(g.copies[i].destination, c.copies[i].destination);
        }
    }
}

// The sections are given in an order unlike the output. [SCSI] comes fifth but its driver is
// loaded first, and the [MISC] line, first in the text, ends CONFIG.SYS. In AUTOEXEC.BAT the
// MSCDEX line comes even after the [MISC] one.
TEST_F(StoragePackageTest, LinesFallIntoTheirGlobalSlots) {
    Generated g = generateText("[MISC]\nCONFIG1 = REM misc\nAUTOEXEC1 = REM misc\n\n[EXTERNAL_STORAGE_USB1_1]\n\n"
                               "[USB_PEER]\n\n[CD_ROM]\n\n[SCSI]\nASPI8DOS = YES\n\n[LPT]\n\n[EXTERNAL_STORAGE_GUEST]\n");
    EXPECT_EQ(g.config,
              "DEVICE = aspi8dos.sys\nDEVICE = \\USB\\ASPIOHCI.SYS /int /all\nDEVICE = \\USB\\ASPIUHCI.SYS /int /all\n"
              "DEVICE = \\INICD.SYS /D:cd2\nDEVICE = \\OAKCDROM.SYS /D:cd1\nDEVICE = \\USB\\uhci.exe\n"
              "DEVICE = \\USB\\ohci.exe\nREM misc\n");
    EXPECT_EQ(g.autoexec, "\\GUEST.EXE\n\\LPT\\PARALINK.COM /i  \nREM misc\nLH \\MSCDEX.EXE /D:cd1 /D:cd2\n");
}

TEST_F(StoragePackageTest, FileToWrite) {
    // Repeated sections each stand for their own file. NUMBER_OF_LINES decides how many lines are
    // written: the missing FILE_LINE_1 becomes a blank line, and with a number of 0 FILE_LINE_1 is
    // ignored but the empty file is still written. The third section has no FILE_NAME and yields
    // no write.
    Generated g = generateText("[FILE_TO_WRITE]\nFILE_NAME = \\VARNO\\A.TXT\nNUMBER_OF_LINES = 2\nFILE_LINE_2 = two\n\n"
                               "[FILE_TO_WRITE]\nFILE_NAME = \\EMPTY.TXT\nNUMBER_OF_LINES = 0\nFILE_LINE_1 = x\n\n"
                               "[FILE_TO_WRITE]\nNUMBER_OF_LINES = 1\nFILE_LINE_1 = lost\n");
    ASSERT_EQ(g.writes.size(), 2u);
    EXPECT_EQ(g.writes[0].name, "\\VARNO\\A.TXT");
    EXPECT_EQ(g.writes[0].content, "\ntwo\n");
    EXPECT_FALSE(g.writes[0].append);
    EXPECT_EQ(g.writes[1].name, "\\EMPTY.TXT");
    EXPECT_EQ(g.writes[1].content, "");
}

TEST_F(StoragePackageTest, FromDirectory) {
    writeFile("TOOLS/A.TXT", "a");
    writeFile("TOOLS/io.sys", "system");
    // The blank line and the CRLF ends test the merge: with COPYTOROOT the expected text is
    // "FILES=20\nBUFFERS=10\n".
    writeFile("TOOLS/CONFIG.SYS", "FILES=20\r\n\r\nBUFFERS=10\r\n");
    writeFile("TOOLS/Autoexec.bat", "ECHO hi\n");
    // A CONFIG.SYS below the top level is an ordinary file. It is copied in both cases and its
    // text is not merged.
    writeFile("TOOLS/SUB/CONFIG.SYS", "nested");
    // Without COPYTOROOT everything is copied below \TOOLS, the directory's own name. With it the
    // files go to the root, so io.sys is left out, and the top CONFIG.SYS and Autoexec.bat turn
    // into generated lines instead of copies, whatever the case of their names.
    struct Case {
        const char* section;
        std::vector<FileToCopy> copies;
        const char* config;
        const char* autoexec;
    } cases[] = {
        {"[FROM_DIRECTORY]\nDIRECTORY = C:\\TOOLS\n",
         {{"C:\\TOOLS\\A.TXT", "\\TOOLS\\A.TXT"}, {"C:\\TOOLS\\CONFIG.SYS", "\\TOOLS\\CONFIG.SYS"},
          {"C:\\TOOLS\\Autoexec.bat", "\\TOOLS\\Autoexec.bat"}, {"C:\\TOOLS\\io.sys", "\\TOOLS\\io.sys"},
          {"C:\\TOOLS\\SUB\\CONFIG.SYS", "\\TOOLS\\SUB\\CONFIG.SYS"}},
         "", ""},
        {"[FROM_DIRECTORY]\nDIRECTORY = C:\\TOOLS\\\nCOPYTOROOT = YES\n",
         {{"C:\\TOOLS\\A.TXT", "\\A.TXT"}, {"C:\\TOOLS\\SUB\\CONFIG.SYS", "\\SUB\\CONFIG.SYS"}},
         "FILES=20\nBUFFERS=10\n", "ECHO hi\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        Generated g = generateText(c.section);
        ASSERT_TRUE(g.ok) << g.message;
        // The host decides the order of a directory's entries.
        auto sorted = [](std::vector<FileToCopy> list) {
            // Source paths are unique within a listing, so sorting by them gives one definite
            // order.
            std::sort(list.begin(), list.end(), [](const FileToCopy& a, const FileToCopy& b) { return a.source < b.source; });
            return list;
        };
        std::vector<FileToCopy> actual = sorted(g.copies), expected = sorted(c.copies);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            EXPECT_EQ(actual[i].source, expected[i].source);
            EXPECT_EQ(actual[i].destination, expected[i].destination);
        }
        EXPECT_EQ(g.config, c.config);
        EXPECT_EQ(g.autoexec, c.autoexec);
    }
}

// The sections around the bad one are valid, yet the whole result is refused. The message is the
// directory with a closing backslash added.
TEST_F(StoragePackageTest, FromDirectoryThatCannotBeListedIsReasonThree) {
    Generated g = generateText("[CD_ROM]\n\n[FROM_DIRECTORY]\nDIRECTORY = C:\\MISSING\n\n[EXTERNAL_STORAGE_GUEST]\n");
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, 3);
    EXPECT_EQ(g.message, "C:\\MISSING\\");
}

// A search standing in for a host whose directory links loop, or whose subdirectory is locked.
class FakeSearch : public DirectorySearch {
public:
    // True makes every listing succeed and lead on to more directories; false makes a path
    // containing LOCKED fail.
    bool loop = true;
    size_t calls = 0;
    bool list(const std::string& directory, std::vector<Entry>& entries) override {
        ++calls;
        entries.clear();
        if (!loop && directory.find("LOCKED") != std::string::npos) return false;
        // Two directory links a level make the tree double: n levels hold 2^n directories. A limit
        // on depth alone would therefore not bound the work. The "." and ".." entries are there as
        // in a real listing.
        Entry self{"."}, parent{".."}, link{loop ? "again" : "LOCKED"}, other{loop ? "again2" : "x"}, file{"f.txt"};
        self.isDirectory = parent.isDirectory = link.isDirectory = other.isDirectory = true;
        entries = {self, parent, file, link, other};
        return true;
    }
};

TEST_F(StoragePackageTest, LinkLoopsEndWithBoundedWork) {
    for (bool loop : {true, false}) {
        SectionValues values;
        values.set("DIRECTORY", "C:\\LOOP");
        DosPackageFromDirectory package(values);
        FakeSearch search;
        search.loop = loop;
        package.setDirectorySearch(&search);
        int reason = 0;
        std::string message;
        EXPECT_FALSE(package.generate(reason, message));
        EXPECT_EQ(reason, 3);
        // The message names the directory from the section, not the subdirectory where the walk
        // gave up.
        EXPECT_EQ(message, "C:\\LOOP\\");
        // Counts listings rather than files, since the looping tree could be listed without end.
        EXPECT_LE(search.calls, DosPackageFromDirectory::kMaxEntries);
    }
}

TEST_F(StoragePackageTest, EmptyDirectoryIsTheCurrentOne) {
    writeFile("CUR/A.TXT", "a");
    std::string error;
    // Loads the machine anew with CUR as its current directory, because an empty DIRECTORY is
    // resolved against it.
    ASSERT_TRUE(loadMachineText("[machine]\nwindows = XP\ncurrent_directory = C:\\CUR\n[drive C]\npath = " +
                                    root_.string() + "\n",
                                &error))
        << error;
    Generated g = generateText("[FROM_DIRECTORY]\nDIRECTORY =\n");
    ASSERT_TRUE(g.ok) << g.message;
    ASSERT_EQ(g.copies.size(), 1u);
    // With no directory given, the source stays relative and the destination has no directory name
    // in front.
    EXPECT_EQ(g.copies[0].source, "A.TXT");
    EXPECT_EQ(g.copies[0].destination, "\\A.TXT");
}

TEST_F(StoragePackageTest, HostSymbolicLinkLoop) {
    writeFile("LOOP/a.txt", "a");
    // The link leads back to its own parent, so C:\LOOP\again\again and so on keep naming the same
    // directory. This runs the real host search where the test above used the fake one.
    std::filesystem::create_directory_symlink(root_ / "LOOP", root_ / "LOOP/again");
    Generated g = generateText("[FROM_DIRECTORY]\nDIRECTORY = C:\\LOOP\n");
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, 3);
    EXPECT_EQ(g.message, "C:\\LOOP\\");
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
