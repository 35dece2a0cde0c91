// The configuration file's line rules and the section factories, over texts in memory.
#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

#include "dosenv/DosBootConfiguration.h"
#include "dosenv/DosPackageContent.h"
#include "dosenv/DosPackageDos.h"
#include "dosenv/DosPackageNetwork.h"
#include "dosenv/DosPackageStorage.h"
#include "dosenv/DosPackageVarno.h"
#include "dosenv/TextLineSource.h"

namespace Varno {
namespace {

// Reads configuration texts from memory through DosBootConfiguration and checks what the reading
// leaves behind. Each check of the line rules loads a text into a fresh configuration and compares
// the sections written back from its packages, so ignored or refused input shows as a section that
// is absent. Written-back text is normalised: it has " = " between key and value, a blank line
// after each section, and defaults for keys the input left out. Other tests look at the package
// classes, and at the number and YES/NO readings that section values go through.
std::string sectionsOf(const std::string& text) {
    DosBootConfiguration configuration;
    MemoryTextLines lines(text);
    configuration.load(lines);
    std::ostringstream out;
    configuration.writeSections(out);
    return out.str();
}

size_t packageCount(const std::string& text) {
    DosBootConfiguration configuration;
    MemoryTextLines lines(text);
    configuration.load(lines);
    return configuration.packages().size();
}

// The swallowed header shows why sections need a blank line between them: in "[DOS]\n[CD_ROM]\n"
// the second header counts as a body line of [DOS], sets no key and creates no package. Only the
// [DOS] defaults come out. At top level a line that is neither blank, comment nor header ends the
// reading, while an unknown header merely loses its own body.
TEST(ConfigurationReader, TopLevelLinesAndSectionBodies) {
    struct Case {
        const char* name;
        const char* text;
        const char* sections;
    } cases[] = {
        {"text line first ends the reading", "hello\n[CD_ROM]\n", ""},
        {"comments and blank lines before a section", "# c\n\n[CD_ROM]\n", "[CD_ROM]\n\n"},
        {"header directly under a body is swallowed", "[DOS]\n[CD_ROM]\n", "[DOS]\nDOSTYPE = MSDOS\nFLOPPY = NO\n"
                                                                           "CDROM = NO\nDOS_PROMPT = \nMENU_VARNO = \n"
                                                                           "MENU_WINDOWS = \nINSTALL_MOUSE = YES\n\n"},
        {"header with trailing blank is unknown", "[CD_ROM] \n\n[EXTERNAL_STORAGE_GUEST]\n",
         "[EXTERNAL_STORAGE_GUEST]\n\n"},
        {"blanks around = read the same", "[VARNO]\nFLOPPY = YES\n\n[VARNO]\nFLOPPY=YES\n",
         "[VARNO]\nFLOPPY = YES\n\n[VARNO]\nFLOPPY = YES\n\n"},
        {"tab before = keeps the key apart", "[VARNO]\nFLOPPY\t= YES\n", "[VARNO]\nFLOPPY = NO\n\n"},
        {"misspelled YES is false", "[VARNO]\nFLOPPY = yes\n", "[VARNO]\nFLOPPY = NO\n\n"},
        {"later key wins, comment lines skipped", "[VARNO]\nFLOPPY = YES\n# x\nFLOPPY = NO\n",
         "[VARNO]\nFLOPPY = NO\n\n"},
        {"CR LF lines", "[VARNO]\r\nFLOPPY = YES\r\n\r\n[CD_ROM]\r\n", "[VARNO]\nFLOPPY = YES\n\n[CD_ROM]\n\n"},
        {"text after a body ends everything", "[CD_ROM]\n\nnot a section\n[VARNO]\n", "[CD_ROM]\n\n"},
        {"unknown section ignored", "[NOPE]\nA = 1\n\n[CD_ROM]\n", "[CD_ROM]\n\n"},
        {"file to write without name declines", "[FILE_TO_WRITE]\nNUMBER_OF_LINES = 2\n\n[CD_ROM]\n",
         "[CD_ROM]\n\n"},
        {"unknown operation ignored", "[FormatOperation]\nA = 1\n\n[CD_ROM]\n", "[CD_ROM]\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(sectionsOf(c.text), c.sections) << c.name;
}

// [FILE_TO_WRITE] is the one section here with a body, because without FILE_NAME its factory
// declines and the list would be one short. The second [DOS] at the end must give a package of its
// own, not merge with the first.
TEST(ConfigurationReader, FactoriesCreateTheirPackageClasses) {
    const char* text =
        "[DOS]\n\n[NETWORK-TCP]\n\n[NETWORK-CLIENT-PCDOS]\n\n[NETWORK-CLIENT-MSDOS]\n\n[CD_ROM]\n\n[SCSI]\n\n"
        "[VARNO]\n\n[BackupOperation]\n\n[FROM_DIRECTORY]\n\n[LPT]\n\n[USB_PEER]\n\n"
        "[EXTERNAL_STORAGE_FIREWIRE]\n\n[EXTERNAL_STORAGE_USB1_1]\n\n[EXTERNAL_STORAGE_USB2_0]\n\n"
        "[EXTERNAL_STORAGE_GUEST]\n\n[MISC]\n\n[FILE_TO_WRITE]\nFILE_NAME = \\A.TXT\n\n[DOS]\n";
    DosBootConfiguration configuration;
    MemoryTextLines lines(text);
    configuration.load(lines);
    // std::type_info cannot be copied, so the table holds addresses. Its order is the order of the
    // sections in the text.
    const std::type_info* expected[] = {
        &typeid(DosPackageDos),          &typeid(DosPackageNetworkTcp),
        &typeid(DosPackageNetworkClientPcDos), &typeid(DosPackageNetworkClientMsDos),
        &typeid(DosPackageCD),           &typeid(DosPackageScsi),
        &typeid(DosPackageVarno),        &typeid(DosPackageVarnoOperation),
        &typeid(DosPackageFromDirectory), &typeid(DosPackageLPT),
        &typeid(DosPackageUsbPeer),      &typeid(DosPackageExternalStorageFirewire),
        &typeid(DosPackageExternalStorageUsb11), &typeid(DosPackageExternalStorageUsb20),
        &typeid(DosPackageExternalStorageGuest), &typeid(DosPackageMisc),
        &typeid(DosPackageFileToWrite),  &typeid(DosPackageDos),
    };
    // Must stop the test on a mismatch, since the loop below uses the package index to read the
    // table.
    ASSERT_EQ(configuration.packages().size(), sizeof expected / sizeof expected[0]);
    // typeid on the dereferenced pointer gives the class of the object itself, not the base class
    // the list is declared with.
    for (size_t i = 0; i < configuration.packages().size(); ++i)
        EXPECT_EQ(typeid(*configuration.packages()[i]), *expected[i]) << i;
}

TEST(ConfigurationReader, LoadAppendsAndMissingFileFails) {
    DosBootConfiguration configuration;
    MemoryTextLines a("[CD_ROM]\n"), b("[VARNO]\n");
    configuration.load(a);
    configuration.load(b);
    EXPECT_EQ(configuration.packages().size(), 2u);
    DosBootConfiguration missing;
    // The overload that takes a path reports a file it cannot open by returning false, and leaves
    // the package list empty.
    EXPECT_FALSE(missing.load("Z:\\no\\such\\directory\\boot.cfg"));
    EXPECT_TRUE(missing.packages().empty());
}

TEST(ConfigurationReader, ValueReadings) {
    SectionValues v;
    v.set("N", "12abc");
    v.set("E", "");
    v.set("T", "x");
    v.set("NEG", "-3");
    v.set("HUGE", "99999999999999999999");
    v.set("Y", "YES");
    v.set("NO", "NO");
    // The default of 7 stands in for an absent key or an empty value only. Text without leading
    // digits, such as "x", reads as 0, "12abc" stops after 12, and a number too large for int ends
    // at the largest int.
    EXPECT_EQ(v.getInt("N", 7), 12);
    EXPECT_EQ(v.getInt("E", 7), 7);
    EXPECT_EQ(v.getInt("ABSENT", 7), 7);
    EXPECT_EQ(v.getInt("T", 7), 0);
    EXPECT_EQ(v.getInt("NEG", 7), -3);
    EXPECT_EQ(v.getInt("HUGE", 7), 2147483647);
    // The two readers differ on a value that is neither YES nor NO. For "x" with default true,
    // getBool falls back to the default, whereas getYes answers false and uses its default only
    // when the key is absent.
    EXPECT_TRUE(v.getBool("Y", false));
    EXPECT_FALSE(v.getBool("NO", true));
    EXPECT_TRUE(v.getBool("T", true));
    EXPECT_FALSE(v.getYes("T", true));
    EXPECT_TRUE(v.getYes("ABSENT", true));
}

TEST(ConfigurationReader, LongLinesAreCutAndNulBytesKept) {
    std::string longValue(TextLineSource::kMaxLineLength * 3, 'x');
    std::string text = "[FILE_TO_WRITE]\nFILE_NAME = \\A.TXT\nNUMBER_OF_LINES = 1\nFILE_LINE_1 = " + longValue +
                       "\n\n[CD_ROM]\n";
    // The length is given because a plain "\0" literal would convert to an empty string.
    text += std::string("\0", 1);
    std::string sections = sectionsOf(text);
    // Finding [CD_ROM] proves that the cut-off rest of the long line neither ended the reading nor
    // hid the next section. The size limit below proves the cut itself, as the uncut value alone
    // is three times the maximum.
    EXPECT_NE(sections.find("[CD_ROM]"), std::string::npos);
    EXPECT_LT(sections.size(), TextLineSource::kMaxLineLength + 200);
    // 22 bytes reach just past the "b" that follows the NUL and leave out the newline, so the last
    // line is also unterminated.
    EXPECT_EQ(packageCount(std::string("[MISC]\nAUTOEXEC1 = a\0b\n", 22)), 1u);
}

// Counts are forced into a range instead of being refused: negative ones become 0, 4000000000
// becomes 16 controllers, and 2147483647 lines become 65535. The package is kept in each case.
TEST(ConfigurationReader, CountsAreBounded) {
    EXPECT_EQ(sectionsOf("[EXTERNAL_STORAGE_FIREWIRE]\nCOUNT = -5\n"), "[EXTERNAL_STORAGE_FIREWIRE]\nCOUNT = 0\n\n");
    EXPECT_EQ(sectionsOf("[EXTERNAL_STORAGE_USB1_1]\nUHCICOUNT = 4000000000\nOHCICOUNT = x\n"),
              "[EXTERNAL_STORAGE_USB1_1]\nUHCICOUNT = 16\nOHCICOUNT = 0\n\n");
    std::string many = sectionsOf("[FILE_TO_WRITE]\nFILE_NAME = \\A\nNUMBER_OF_LINES = 2147483647\n");
    EXPECT_NE(many.find("NUMBER_OF_LINES = 65535\n"), std::string::npos);
    EXPECT_EQ(sectionsOf("[FILE_TO_WRITE]\nFILE_NAME = \\A\nNUMBER_OF_LINES = -2\n"),
              "[FILE_TO_WRITE]\nFILE_NAME = \\A\nNUMBER_OF_LINES = 0\n\n");
}

// Leading blanks and one sign are accepted, then digits up to the first other character, so "- 1"
// gives 0 and "0012" is decimal 12. The smallest int is spelled -2147483647 - 1 because 2147483648
// does not fit an int literal.
TEST(ConfigurationReader, AsciiToIntFollowsTheCLibrary) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"42", 42}, {"  42", 42}, {"\t+7x", 7}, {"-0", 0}, {"", 0}, {"abc", 0}, {"- 1", 0},
                 {"-2147483648", -2147483647 - 1}, {"-99999999999", -2147483647 - 1}, {"0012", 12}};
    for (const Case& c : cases) EXPECT_EQ(asciiToInt(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace Varno
