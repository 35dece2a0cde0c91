// Line reading from host files across buffer boundaries, and the small host-file services.
#include "DosenvMachine.h"

namespace Varno {
namespace DosenvTest {
namespace {

class HostTextFileTest : public DosenvMachineTest {};

TEST_F(HostTextFileTest, LinesAcrossChunksLongLinesAndRewind) {
    // A carriage return right at the end of the first 16 KiB read, its line feed in the next.
    std::string first(16383, 'a');
    std::string longLine(TextLineSource::kMaxLineLength + 5000, 'b');
    writeFile("lines.txt", first + "\r\n" + longLine + "\nlast\rline");
    HostTextFile file;
    ASSERT_TRUE(file.open("C:\\lines.txt"));
    std::string line;
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line, first);
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line.size(), TextLineSource::kMaxLineLength);
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line, "last\rline");
    EXPECT_FALSE(file.readLine(line));
    ASSERT_TRUE(file.rewind());
    ASSERT_TRUE(file.readLine(line));
    EXPECT_EQ(line, first);

    HostTextFile missing;
    EXPECT_FALSE(missing.open("C:\\nothing.txt"));
    EXPECT_FALSE(missing.readLine(line));
}

TEST_F(HostTextFileTest, WriteAndReadBytes) {
    ASSERT_TRUE(HostFile::writeAll("C:\\bytes.bin", std::string("\x01\x02\x00\x03", 4)));
    std::string bytes;
    ASSERT_TRUE(HostFile::readAt("C:\\bytes.bin", 2, 8, bytes));
    EXPECT_EQ(bytes, std::string("\x00\x03", 2));
    EXPECT_TRUE(HostFile::exists("C:\\bytes.bin"));
    EXPECT_FALSE(HostFile::readAt("C:\\none.bin", 0, 4, bytes));
    EXPECT_FALSE(HostFile::writeAll("C:\\no\\such\\dir\\x.bin", "x"));
}

TEST_F(HostTextFileTest, CodePageConversions) {
    // The machine's ANSI page is 1252 and its OEM page 437.
    EXPECT_EQ(convertCodePage("\\Caf\xE9\\\xC9T\xC9.IMG", CP_ACP, CP_OEMCP), "\\Caf\x82\\\x90T\x90.IMG");
    EXPECT_EQ(convertCodePage("\\Caf\xE9", CP_ACP, CP_UTF8), "\\Caf\xC3\xA9");
    EXPECT_EQ(convertCodePage("", CP_ACP, CP_OEMCP), "");
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
