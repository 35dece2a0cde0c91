// Outside texts that cannot be read to their end fail the reader that needed them, and texts
// saved with a byte-order mark read as the plain text.
#include "DosenvMachine.h"

#include "dosenv/DriverTemplate.h"
#include "dosenv/NetworkDriverDescription.h"
#include "dosenv/VarnoScript.h"
#include "emulation/Machine.h"

namespace Varno {
namespace DosenvTest {
namespace {

constexpr uint32_t kCrcError = 23;

class TextReadFaultTest : public DosenvMachineTest {
protected:
    // The text as a Windows editor saves it in UTF-16 with its mark.
    static std::string utf16(const std::string& ascii, bool bigEndian) {
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : ascii) {
            if (bigEndian) out += '\0';
            out += c;
            if (!bigEndian) out += '\0';
        }
        return out;
    }
};

// A read failure in the first or in a later chunk: a short text must never pass for the whole.
TEST_F(TextReadFaultTest, HostTextFileReportsTheFailedRead) {
    std::string big = std::string(20000, 'a') + "\nlast\n";
    writeFile("big.txt", big);
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        HostTextFile file;
        ASSERT_TRUE(file.open("C:\\big.txt"));
        Emulation::failCall("ReadFile", nth, kCrcError, "big.txt");
        std::string line;
        EXPECT_FALSE(file.readLine(line));
        EXPECT_TRUE(file.failed());
        EXPECT_EQ(file.readError(), kCrcError);
        EXPECT_FALSE(file.readLine(line));
        EXPECT_FALSE(file.rewind()) << "a rewind would hide the failure";
        Emulation::clearFaults();
        ASSERT_TRUE(file.open("C:\\big.txt"));
        EXPECT_FALSE(file.failed());
    }
}

TEST_F(TextReadFaultTest, ByteOrderMarksReadAsThePlainText) {
    const std::string text = "[DOS]\r\nDOSTYPE = PCDOS\r\n\r\n[CD_ROM]\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"plain", text},
        {"UTF-8 mark", "\xEF\xBB\xBF" + text},
        {"UTF-16 LE", utf16(text, false)},
        {"UTF-16 BE", utf16(text, true)},
    };
    DosBootConfiguration plain;
    MemoryTextLines lines(text);
    plain.load(lines);
    Generated expected = collect(plain);
    ASSERT_TRUE(expected.ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("boot.cfg", c.bytes);
        DosBootConfiguration configuration;
        ASSERT_TRUE(configuration.load("C:\\boot.cfg"));
        Generated g = collect(configuration);
        ASSERT_TRUE(g.ok) << g.message;
        EXPECT_EQ(g.bootSector, expected.bootSector);
        EXPECT_EQ(g.config, expected.config);
        EXPECT_EQ(g.autoexec, expected.autoexec);
        EXPECT_EQ(describeFiles(g), describeFiles(expected));
    }
}

TEST_F(TextReadFaultTest, Utf16AcrossChunksAndNonAsciiText) {
    // A surrogate pair (not in page 1252: one "?") split between the first two 16 KiB reads, then
    // an accented letter that is in the page.
    std::string ascii(8190, 'x');
    std::string bytes = utf16(ascii, false);
    bytes += std::string("\x3D\xD8\x00\xDE", 4);  // U+1F600
    bytes += std::string("\xC9\x00", 2);          // U+00C9
    bytes += std::string("\n\0z\0", 4);
    bytes += "\x01";  // an odd trailing byte is dropped
    writeFile("wide.txt", bytes);
    HostTextFile file;
    ASSERT_TRUE(file.open("C:\\wide.txt"));
    std::string line;
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line, ascii + "?\xC9");
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line, "z");
    EXPECT_FALSE(file.readLine(line));
    EXPECT_FALSE(file.failed());
    ASSERT_TRUE(file.rewind());
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line, ascii + "?\xC9");
}

// Each reader of an outside text, with a read failure on its file: the reader fails, with the
// reason and message its caller turns into a result code, instead of taking a shorter text.
TEST_F(TextReadFaultTest, EveryReaderFailsOnAReadError) {
    writeTemplate("ndis/mcassist.cfg", "DRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nNDIS-NAME = MS2000$\n");
    writeTemplate("ndis/protocol.ini", "[nic]\ndrivername = MS2000$\nINTERRUPT = 5\n");
    writeCommon("local.cfg", "CODEPAGE = 850\n");
    writeFile("TOOLS/CONFIG.SYS", "FILES=20\n");
    writeFile("TOOLS/A.TXT", "a");
    struct Case {
        const char* name;
        const char* section;
        const char* file;  // the fault's filter
        int reason;
        std::string message;
    } cases[] = {
        {"local.cfg", "[DOS]\n", "local.cfg", 1, std::string(kCommon) + "local.cfg"},
        {"mcassist.cfg", "[NETWORK-TCP]\nTEMPLATE = ndis\n", "mcassist.cfg", 2, "ndis"},
        {"protocol.ini", "[NETWORK-TCP]\nTEMPLATE = ndis\n", "protocol.ini", 2, "ndis"},
        {"a directory's CONFIG.SYS", "[FROM_DIRECTORY]\nDIRECTORY = C:\\TOOLS\nCOPYTOROOT = YES\n", "CONFIG.SYS", 1,
         "C:\\TOOLS\\CONFIG.SYS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Generated good = generateText(c.section);
        ASSERT_TRUE(good.ok) << good.message;
        Emulation::failCall("ReadFile", 1, kCrcError, c.file);
        Generated g = generateText(c.section);
        Emulation::clearFaults();
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.reason, c.reason);
        EXPECT_EQ(g.message, c.message);
    }

    // The configuration itself: not loaded, and nothing of it kept.
    writeFile("boot.cfg", "[DOS]\n\n[CD_ROM]\n");
    DosBootConfiguration configuration;
    Emulation::failCall("ReadFile", 1, kCrcError, "boot.cfg");
    EXPECT_FALSE(configuration.load("C:\\boot.cfg"));
    Emulation::clearFaults();
    Generated empty = collect(configuration);
    EXPECT_TRUE(empty.copies.empty());
    EXPECT_EQ(empty.config, "");

    // The template-path description and a saved script.
    writeFile("incoming/template/mcassist.cfg", "DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\n");
    NetworkDriverDescription description("C:\\incoming\\template\\");
    std::string error;
    ASSERT_TRUE(description.load(error)) << error;
    Emulation::failCall("ReadFile", 1, kCrcError, "mcassist.cfg");
    EXPECT_FALSE(description.load(error));
    Emulation::clearFaults();
    EXPECT_EQ(error, "C:\\incoming\\template\\mcassist.cfg can not be read");

    writeFile("script.txt", "[TestOperation]\n");
    VarnoScript script;
    Emulation::failCall("ReadFile", 1, kCrcError, "script.txt");
    EXPECT_FALSE(script.loadFrom("C:\\script.txt"));
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
