// A configuration with every section kind that can be combined, against golden CONFIG.SYS,
// AUTOEXEC.BAT and file lists kept as text under golden/, and its written-back sections loading to
// the same outputs; the combinations that cannot be built refused before anything is written.
#include "DosenvMachine.h"


#include <cstdlib>

namespace Varno {
namespace DosenvTest {
namespace {

// Compares a large generated configuration with texts kept under the source tree, whose root the
// build supplies as VARNO_SOURCE_DIR. The fixture first fills the emulated drive C: with network
// templates, a disk image and a tools directory, and the tests then load, generate and compare.
// One test checks the outputs against the golden files, one checks that sections claiming the same
// file are refused, and one sends the sections through text and back. With VARNO_UPDATE_GOLDEN
// set, the golden comparisons turn into writes.
std::string goldenPath(const std::string& name) { return std::string(VARNO_SOURCE_DIR) + "/tests/dosenv/golden/" + name; }

// Reads in binary so that line ends count in the comparison. A file that cannot be opened gives an
// empty string and no error, which is why the test that loads complete.cfg first asserts that it
// is not empty.
std::string readGolden(const std::string& name) {
    std::ifstream in(goldenPath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// VARNO_UPDATE_GOLDEN=1 rewrites the golden files from the current output, for review.
void expectGolden(const std::string& name, const std::string& actual) {
    // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
    // Nothing is compared in that mode.
    if (std::getenv("VARNO_UPDATE_GOLDEN")) {
        std::ofstream(goldenPath(name), std::ios::binary) << actual;
        return;
    }
    EXPECT_EQ(actual, readGolden(name)) << "golden " << name;
}

class GoldenConfiguration : public DosenvMachineTest {
protected:
    void SetUp() override {
        // Has to run first: it creates root_ and the emulated machine, and the files below are all
        // written under root_.
        DosenvMachineTest::SetUp();
        writeCommon("local.cfg", "# Germany\nCODEPAGE = 850 # western\nCOUNTRY_ID = GR\nCOUNTRY_CODE = 49\nKEYBOARD = 129\n");
        writeTemplate("ne2000/mcassist.cfg",
                      "# NE2000 compatible\nDRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nNDIS-NAME = MS2000$\n"
                      "FILE = NE2000.INF\nRECEIVE-MODE = 5\nCONFIGSYS = REM ne2000\nAUTOEXECBAT = REM card ready\n");
        writeTemplate("pktcard/mcassist.cfg",
                      "DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\nCOMMAND-PARAMS = 0x60 10 0x300\nRECEIVE-MODE = 5\n");
        writeTemplate("ne2000/protocol.ini",
                      "[protman]\nDriverName = PROTMAN$\n\n[nic]\n  drivername = MS2000$\n  INTERRUPT = 10\n"
                      "IOBASE = 0x300\n[other]\nX = 1\n");
        // The explicit length keeps the zero bytes, at which a plain literal would end. Generating
        // the complete configuration changes this file, so each test needs the new copy written
        // here.
        writeFile("IMAGES/DISK.IMG", std::string("\x00\x00\x00\x00\x07\x00\x00\x00", 8));
        // Mixes CR LF line ends and a blank line here with bare LF in CONFIG.SYS, so that both
        // forms pass through the merge.
        writeFile("TOOLS/AUTOEXEC.BAT", "ECHO from tools\r\n\r\nSET TOOLS=1\r\n");
        writeFile("TOOLS/CONFIG.SYS", "BUFFERS=20\n");
        writeFile("TOOLS/IO.SYS", "system");
        writeFile("TOOLS/SUB/B.TXT", "b");
    }
};

TEST_F(GoldenConfiguration, EverySectionKind) {
    std::string text = readGolden("complete.cfg");
    ASSERT_FALSE(text.empty());
    // Goes through a real file on the emulated drive, so the loading by Windows path is covered as
    // well; the other tests here load from memory.
    writeFile("boot.cfg", text);
    DosBootConfiguration configuration;
    ASSERT_TRUE(configuration.load("C:\\boot.cfg"));
    Generated g = collect(configuration);
    ASSERT_TRUE(g.ok) << g.reason << " " << g.message;
    EXPECT_EQ(g.bootSector, std::string(kCommon) + "msdos\\bootsect.dat");
    expectGolden("complete-config.sys", g.config);
    expectGolden("complete-autoexec.bat", g.autoexec);
    expectGolden("complete-files.txt", describeFiles(g));
    // The backup wrote its tag, which the restore then read back.
    EXPECT_EQ(readFile("IMAGES/DISK.IMG"), std::string("\xEF\xFE\x00\x00\x05\x00\x00\x00", 8));
}

// Two stacks that both write \NET\PROTOCOL.INI: refused by generate, naming both sections.
TEST_F(GoldenConfiguration, StacksThatWriteOneFileTwiceAreRefused) {
    const char* const tcp = "[NETWORK-TCP]\nTEMPLATE = ne2000\n\n";
    const char* const pcdos = "[NETWORK-CLIENT-PCDOS]\nTEMPLATE = ne2000\n\n";
    const char* const msdos = "[NETWORK-CLIENT-MSDOS]\nTEMPLATE = ne2000\n\n";
    // The order of names in the message does not follow the text: the second case lists MSDOS
    // before TCP, yet TCP is named first. In the last case the two paths differ only in case and
    // still collide, as DOS file names ignore case.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {std::string(tcp) + pcdos, "[NETWORK-TCP] and [NETWORK-CLIENT-PCDOS] both write \\NET\\PROTOCOL.INI"},
        {std::string(msdos) + tcp, "[NETWORK-TCP] and [NETWORK-CLIENT-MSDOS] both write \\NET\\PROTOCOL.INI"},
        {std::string(pcdos) + msdos, "[NETWORK-CLIENT-PCDOS] and [NETWORK-CLIENT-MSDOS] both write \\NET\\PROTOCOL.INI"},
        {"[MISC]\nFILESOURCE1 = C:\\x\nFILEDEST1 = \\varno\\note.txt\n\n[FILE_TO_WRITE]\nFILE_NAME = \\VARNO\\NOTE.TXT\n"
         "NUMBER_OF_LINES = 1\nFILE_LINE_1 = x\n",
         "[MISC] and [FILE_TO_WRITE] both write \\VARNO\\NOTE.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Generated g = generateText(c.text);
        EXPECT_FALSE(g.ok);
        // The reason code lets a caller tell this refusal from other failures without reading the
        // message.
        EXPECT_EQ(g.reason, DosBootConfiguration::kConflictingFiles);
        EXPECT_EQ(g.message, c.message);
    }
    // An append to what another package made is no conflict.
    Generated appended = generateText("[MISC]\nFILESOURCE1 = C:\\x\nFILEDEST1 = \\VARNO\\VSCRIPT.TXT\n\n"
                                      "[TestOperation]\n");
    EXPECT_TRUE(appended.ok) << appended.message;
}

TEST_F(GoldenConfiguration, WrittenBackSectionsGenerateTheSame) {
    std::string text = readGolden("complete.cfg");
    DosBootConfiguration first;
    MemoryTextLines lines(text);
    first.load(lines);
    std::ostringstream written;
    // Written before generate runs, so this text reflects only what load read.
    first.writeSections(written);
    int reason = 0;
    std::string message;
    ASSERT_TRUE(first.generate(reason, message)) << message;

    DosBootConfiguration second;
    MemoryTextLines again(written.str());
    second.load(again);
    // Checked before generating, and prints the written text on failure, because a lost section
    // would otherwise show up only as a puzzling difference in the outputs.
    ASSERT_EQ(second.packages().size(), first.packages().size()) << written.str();
    // Runs on the same emulated drive, with its files as the first generate left them.
    ASSERT_TRUE(second.generate(reason, message)) << message;

    EXPECT_EQ(second.getConfigText(), first.getConfigText());
    EXPECT_EQ(second.getAutoexecText(), first.getAutoexecText());
    EXPECT_EQ(second.getBootSectorFilename(), first.getBootSectorFilename());
    std::vector<FileToCopy> a, b;
    first.getFilesToCopy(a);
    second.getFilesToCopy(b);
    // Equal sizes are required before the loop, which indexes both lists with one counter.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].source, b[i].source);
        EXPECT_EQ(a[i].destination, b[i].destination);
    }
    std::vector<FileToWrite> x, y;
    first.getFilesToWrite(x);
    second.getFilesToWrite(y);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].name, y[i].name);
        EXPECT_EQ(x[i].content, y[i].content);
        EXPECT_EQ(x[i].append, y[i].append);
    }
    // Written back once more, the sections are stable.
    std::ostringstream rewritten;
    second.writeSections(rewritten);
    std::ostringstream firstAfter;
    // The first configuration is written out again after its generate, so both sides of the
    // comparison have been through the same steps.
    first.writeSections(firstAfter);
    EXPECT_EQ(rewritten.str(), firstAfter.str());
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
