/*
 * Checks the FAT name functions on their own, with no volume or device behind them. The tests run
 * from the case tables through the short and long name rules to the 11-byte directory field, the
 * case bits and the making and numbering of short names. Test names are UTF-8 literals: w turns
 * them into the UTF-16 form the functions take, and u turns results back for comparing. Functions
 * that depend on a code page share one converter for page 437.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "filesystem/FatCaseTables.h"
#include "filesystem/FatNames.h"
#include "platform/StringConverter.h"
#include "platform/TextEncoding.h"

using namespace Varno::Filesystem;
using Varno::Utilities::utf8ToUtf16;
using Varno::Utilities::utf16ToUtf8;

namespace {

Varno::Utilities::StringConverter& cp437() {
    static Varno::Core::CountedPtr<Varno::Utilities::StringConverter> c = Varno::Utilities::makeStringConverter(437);
    return *c;
}

WString w(const char* utf8) { return utf8ToUtf16(utf8); }
std::string u(const WString& s) { return utf16ToUtf8(s); }

// Pairs that map to themselves are the exceptions the tables must keep. F7h, the division sign,
// sits inside the E0h-FEh run where the other letters drop by 20h. The mapping is not always
// reversible: 10A0h lowers to 10D0h, yet 10D0h has no upper case here.
TEST(FatCaseTables, SizesAndRuleExamples) {
    EXPECT_EQ(636u, kFatUpperCasePairsCount);
    EXPECT_EQ(673u, kFatLowerCasePairsCount);
    struct Case {
        unsigned in, upper;
    } cases[] = {
        {'a', 'A'}, {'z', 'Z'}, {0xE0, 0xC0}, {0xFE, 0xDE}, {0xF7, 0xF7}, {0xFF, 0x178}, {0x3C2, 0x3A3},
        {0xB5, 0xB5}, {0x131, 0x131}, {0xDF, 0xDF}, {0x219, 0x219}, {0x1F80, 0x1F80}, {0x24D0, 0x24B6},
        {0x2170, 0x2160}, {0xFF41, 0xFF21}, {0x17F, 0x17F}, {0x10D0, 0x10D0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.upper, static_cast<unsigned>(toUpper(static_cast<WCHAR>(c.in)))) << std::hex << c.in;
    EXPECT_EQ(0x3C3u, static_cast<unsigned>(toLower(static_cast<WCHAR>(0x3A3))));
    EXPECT_EQ(0x10D0u, static_cast<unsigned>(toLower(static_cast<WCHAR>(0x10A0))));
    EXPECT_EQ(0x212Au, static_cast<unsigned>(toLower(static_cast<WCHAR>(0x212A))));
    EXPECT_EQ(0x130u, static_cast<unsigned>(toLower(static_cast<WCHAR>(0x130))));
}

TEST(FatNames, ShortNameValidity) {
    // The last name is valid only because page 437 has a capital E-acute; the Cyrillic letter in
    // the invalid list has no place in that page. "NAME." passes with an empty extension.
    const char* valid[] = {"README.TXT", "A B.TXT", "NAME.", "$%&.X", "COMMAND", "12345678.123", "\xC3\x89T\xC3\x89"};
    const char* invalid[] = {"readme.txt", ".A", "A.B.C", "LONGNAMES", "A.BCDE", "", " A", "A*B", "A+B", "A[1]",
                             "\xD0\x96.TXT"};
    for (const char* n : valid) EXPECT_TRUE(isValidShortName(w(n), cp437())) << n;
    for (const char* n : invalid) EXPECT_FALSE(isValidShortName(w(n), cp437())) << n;
}

TEST(FatNames, LongNameValidity) {
    EXPECT_TRUE(isValidLongName(WString(255, 'a')));
    EXPECT_FALSE(isValidLongName(WString(256, 'a')));
    EXPECT_FALSE(isValidLongName(WString()));
    // These characters are refused in a short name but allowed in a long one.
    EXPECT_TRUE(isValidLongName(w("a+b;c=[d].e f")));
    EXPECT_TRUE(isValidLongName(w("...")));
    for (const char* bad : {"a\"b", "a*b", "a/b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b", "a\tb"})
        EXPECT_FALSE(isValidLongName(w(bad))) << bad;
}

TEST(FatNames, PlaceAndDisplay) {
    // Eight bytes of base and three of extension, padded with spaces, with neither a dot nor a
    // terminating zero, hence memcmp over exactly 11 bytes.
    uint8_t field[11];
    placeShortName(w("README.TXT"), field, cp437());
    EXPECT_EQ(0, std::memcmp(field, "README  TXT", 11));
    EXPECT_EQ("README.TXT", u(shortNameDisplay(field, cp437())));
    placeShortName(w("COMMAND"), field, cp437());
    EXPECT_EQ(0, std::memcmp(field, "COMMAND    ", 11));
    EXPECT_EQ("COMMAND", u(shortNameDisplay(field, cp437())));
    // A first byte of E5h marks a deleted entry, so a name really starting with E5h is stored with
    // 05h. The literal is split because A, B and C are hex digits and would otherwise be read as
    // part of the escape.
    std::memcpy(field, "\x05" "ABC    TXT", 11);
    EXPECT_EQ("\xCF\x83" "ABC.TXT", u(shortNameDisplay(field, cp437())));  // E5h is small sigma in 437
}

// Entries without a long name whose case bits ask for lower case, as Windows and mtools write
// them: the base, the extension or both read in lower case; the bits of nothing change nothing.
TEST(FatNames, CaseBits) {
    struct Case {
        const char* shortName;
        // 08h lowers the base and 10h the extension, so 18h lowers both. 27h has neither bit set
        // and leaves the name alone.
        uint8_t bits;
        const char* shown;
    } cases[] = {
        {"README.TXT", 0x18, "readme.txt"}, {"README.TXT", 0x08, "readme.TXT"}, {"README.TXT", 0x10, "README.txt"},
        {"README.TXT", 0x00, "README.TXT"}, {"README.TXT", 0x27, "README.TXT"}, {"TOOLS", 0x08, "tools"},
        {"TOOLS", 0x10, "TOOLS"},           {"A.B", 0x18, "a.b"},
        {"\xC3\x84RGER.TXT", 0x08, "\xC3\xA4rger.TXT"},  // A-umlaut lowers as the FAT case table has it
        {"$1~2.A_B", 0x18, "$1~2.a_b"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shown, u(withCaseBits(w(c.shortName), c.bits))) << c.shortName << " " << int(c.bits);
}

TEST(FatNames, CreateShortName) {
    // The base ends at the first dot after any leading ones, and the extension starts after the
    // last. Cutting to 8.3 or dropping spaces adds no number, but a character replaced by an
    // underscore does: "a+b.txt" becomes "A_B~1.TXT". A name of dots alone leaves nothing.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"readme.txt", "README.TXT"},   {"Long file name.text", "LONGFILE.TEX"}, {"a+b.txt", "A_B~1.TXT"},
        {".profile", "PROFILE"},        {"my.data.file.txt", "MY.TXT"},          {"...", ""},
        {"\xD0\x96uk.txt", "_UK~1.TXT"}, {"caf\xC3\xA9.doc", "CAF\xC3\x89.DOC"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, u(createShortName(w(c.in), cp437()))) << c.in;
}

TEST(FatNames, IncrementShortName) {
    // The number grows at the cost of the base, so that both stay within eight characters:
    // "LONGFI~9" becomes "LONGF~10". The extension is kept.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"LONGFILE.TXT", "LONGFI~1.TXT"}, {"LONGFI~1.TXT", "LONGFI~2.TXT"}, {"LONGFI~9.TXT", "LONGF~10.TXT"},
        {"LONGF~99.TXT", "LONG~100.TXT"}, {"AB.TXT", "AB~1.TXT"},           {"README", "README~1"},
    };
    for (const Case& c : cases) {
        WString n = w(c.in);
        incrementShortName(n);
        EXPECT_EQ(c.out, u(n)) << c.in;
    }
    WString n = w("LONGFI~1.TXT");
    for (int i = 0; i < 8; ++i) incrementShortName(n);
    EXPECT_EQ("LONGFI~9.TXT", u(n));
    incrementShortName(n);
    EXPECT_EQ("LONGF~10.TXT", u(n));
}

}  // namespace
