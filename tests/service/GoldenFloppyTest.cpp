// The golden configuration of every section kind that can be combined, built by makeFloppyImage:
// every file it names lands on the floppy with its content, judged by mtools and fsck.fat, and
// the floppy's listing is kept as golden text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "dosenv/DosenvMachine.h"
#include "integration/fat_tools.h"
#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno;

namespace {

// Points into the source tree, not the build tree, so an updated golden text lands where it is
// kept.
std::string goldenPath(const std::string& name) { return std::string(VARNO_SOURCE_DIR) + "/tests/dosenv/golden/" + name; }

// Binary mode keeps the line endings as stored. A file that cannot be opened reads as an empty
// string, without an error, which is why the test checks the configuration text before using it.
std::string readGolden(const std::string& name) {
    std::ifstream in(goldenPath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a CR before each LF that has none and leaves existing pairs alone: "a\nb\r\n" becomes
// "a\r\nb\r\n".
std::string withCrLf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// Sets up the host files the golden configuration refers to, and translates between Windows paths,
// host paths and the names mtools takes.
class GoldenFloppy : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        if (!FatTools::haveTool("mtype") || !FatTools::haveTool("fsck.fat")) GTEST_SKIP() << "mtools or fsck.fat missing";
        Service::resetProcessState();
        // The same template tree as the configuration's golden test.
        writeCommon("local.cfg", "# Germany\nCODEPAGE = 850 # western\nCOUNTRY_ID = GR\nCOUNTRY_CODE = 49\nKEYBOARD = 129\n");
        writeTemplate("ne2000/mcassist.cfg",
                      "# NE2000 compatible\nDRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nNDIS-NAME = MS2000$\n"
                      "FILE = NE2000.INF\nRECEIVE-MODE = 5\nCONFIGSYS = REM ne2000\nAUTOEXECBAT = REM card ready\n");
        writeTemplate("pktcard/mcassist.cfg",
                      "DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\nCOMMAND-PARAMS = 0x60 10 0x300\nRECEIVE-MODE = 5\n");
        writeTemplate("ne2000/protocol.ini",
                      "[protman]\nDriverName = PROTMAN$\n\n[nic]\n  drivername = MS2000$\n  INTERRUPT = 10\n"
                      "IOBASE = 0x300\n[other]\nX = 1\n");
        // The explicit length of 8 keeps the zero bytes; as a plain C string the content would end
        // at the first one.
        writeFile("IMAGES/DISK.IMG", std::string("\x00\x00\x00\x00\x07\x00\x00\x00", 8));
        writeFile("TOOLS/AUTOEXEC.BAT", "ECHO from tools\r\n\r\nSET TOOLS=1\r\n");
        writeFile("TOOLS/CONFIG.SYS", "BUFFERS=20\n");
        writeFile("TOOLS/IO.SYS", "system");
        writeFile("TOOLS/SUB/B.TXT", "b");
    }
    // Drops the three characters of the drive prefix, so C:\TOOLS\IO.SYS becomes TOOLS/IO.SYS
    // below root_. The path must therefore be absolute, and its case must match the host file.
    std::string host(const std::string& windowsPath) const {
        std::string relative = windowsPath.substr(3);
        for (char& c : relative)
            if (c == '\\') c = '/';
        return (root_ / relative).string();
    }
    std::string image() const { return FatTools::quote((root_ / "floppy.img").string()); }
    // Takes a path with or without the leading backslash, but not an empty one: both SUB\B.TXT and
    // \SUB\B.TXT are read as ::/SUB/B.TXT.
    std::string onFloppy(const std::string& partitionPath) const {
        std::string path = partitionPath[0] == '\\' ? partitionPath : "\\" + partitionPath;
        for (char& c : path)
            if (c == '\\') c = '/';
        return FatTools::run("mtype -i " + image() + " " + FatTools::quote("::" + path)).output;
    }
};

TEST_F(GoldenFloppy, EveryCombinableSectionKindOnAFloppy) {
    const std::string text = readGolden("complete.cfg");
    ASSERT_FALSE(text.empty());
    writeFile("boot.cfg", text);
    // Every host file the configuration copies, as a placeholder that names itself.
    DosBootConfiguration configuration;
    ASSERT_TRUE(configuration.load("C:\\boot.cfg"));
    // The same configuration, generated without a floppy, supplies the lists of copies and writes
    // from which the expected content is worked out below.
    DosenvTest::Generated g = DosenvTest::collect(configuration);
    ASSERT_TRUE(g.ok) << g.message;
    for (const FileToCopy& copy : g.copies) {
        // Files made by SetUp keep their content; only sources still absent get a placeholder.
        if (std::filesystem::exists(host(copy.source))) continue;
        std::filesystem::create_directories(std::filesystem::path(host(copy.source)).parent_path());
        std::ofstream(host(copy.source), std::ios::binary) << "placeholder for " << copy.source << "\n";
    }

    ASSERT_EQ(0, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg")) << Service::lastErrorText();
    EXPECT_EQ("", FatTools::fsckComplaints((root_ / "floppy.img").string()));
    const std::string listing = FatTools::run("MTOOLS_NO_VFAT=0 mdir -/ -b -i " + image() + " ::").output;
    // With the variable set, the golden text is rewritten before it is compared, so that run
    // accepts whatever listing it got. The temporary stream closes at the end of the statement, in
    // time for the read below.
    if (std::getenv("VARNO_UPDATE_GOLDEN")) std::ofstream(goldenPath("complete-floppy.txt"), std::ios::binary) << listing;
    EXPECT_EQ(readGolden("complete-floppy.txt"), listing);

    // What was copied last to a name is what the floppy holds; every written file, and the two
    // batch files, as generated.
    std::map<std::string, std::string> expected;
    // One spelling for each name, since FAT ignores case: sub\b.txt and \SUB\B.TXT must meet in
    // the same map entry, or an overwritten file would be expected twice.
    auto key = [](std::string name) {
        if (name[0] != '\\') name = "\\" + name;
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return name;
    };
    for (const FileToCopy& copy : g.copies) {
        std::ifstream in(host(copy.source), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        expected[key(copy.destination)] = bytes.str();
    }
    // Writes follow the copies, so an appending write extends copied content and any other
    // replaces it. Only the written text gets CR LF: appending "X=1\n" to a copied "BUFFERS=20\n"
    // gives "BUFFERS=20\nX=1\r\n".
    for (const FileToWrite& write : g.writes) {
        std::string& content = expected[key(write.name)];
        content = (write.append ? content : std::string()) + withCrLf(write.content);
    }
    // Set last, because the generated batch files replace whatever a copy or write put under these
    // two names.
    expected["\\AUTOEXEC.BAT"] = withCrLf(g.autoexec);
    expected["\\CONFIG.SYS"] = withCrLf(g.config);
    for (const auto& file : expected) EXPECT_EQ(file.second, onFloppy(file.first)) << file.first;
}

}  // namespace
