/*
 * Checks the conversions between code page text, UTF-16 and UTF-8. The first three tests drive
 * converters made for an explicit code page, with empty text, single bytes and a character the
 * page lacks. The emulated test loads a machine first, because the ids it then asks for are
 * resolved against that machine. The last one calls the UTF-8 functions directly, without a host
 * fixture, and includes malformed input in both directions.
 */
#include <string>

#include "platform/HostFixture.h"
#include "platform/StringConverter.h"
#include "platform/TextEncoding.h"

namespace Varno {
namespace PlatformTest {
namespace {

using Utilities::makeStringConverter;

class StringConverterTest : public HostTest {};

TEST_F(StringConverterTest, EmptyTextNeverReachesTheSystem) {
    // The system refuses an unknown code page and says so in the last error: that shows whether
    // a conversion reached it.
    auto converter = makeStringConverter(12345);
    bool ok = false;
    // Clears the thread's last error, so that the value checked below can come only from the
    // conversions in between.
    SetLastError(NO_ERROR);
    EXPECT_TRUE(converter->toWide("", &ok).empty());
    EXPECT_TRUE(ok);
    ok = false;
    EXPECT_TRUE(converter->toNarrow(WString(), &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    // A real conversion does reach the system; its failure yields nothing, with ok still true.
    ok = false;
    EXPECT_TRUE(converter->toWide("A", &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StringConverterTest, CodePagesRoundTripAndMapKnownCharacters) {
    struct Mapping {
        uint32_t codePage;
        unsigned char byte;
        char16_t character;
    } mappings[] = {
        {437, 0x81, 0x00FC}, {437, 0xE1, 0x00DF}, {437, 0xDB, 0x2588}, {437, 0x9C, 0x00A3},
        {850, 0x9B, 0x00F8}, {850, 0xD5, 0x0131}, {850, 0x81, 0x00FC}, {850, 0xCF, 0x00A4},
        {1252, 0x80, 0x20AC}, {1252, 0x9F, 0x0178}, {1252, 0xE9, 0x00E9}, {1252, 0x8A, 0x0160},
    };
    for (const Mapping& m : mappings) {
        auto converter = makeStringConverter(m.codePage);
        EXPECT_EQ(converter->getCodePage(), m.codePage);
        WString wide = converter->toWide(std::string(1, static_cast<char>(m.byte)), nullptr);
        ASSERT_EQ(wide.size(), 1u) << m.codePage;
        EXPECT_EQ(static_cast<char16_t>(wide[0]), m.character) << m.codePage << " byte " << int(m.byte);
    }
    for (uint32_t codePage : {437u, 850u, 1252u}) {
        auto converter = makeStringConverter(codePage);
        std::string all;
        // Starts at 1, so the text holds 255 bytes for 437 and 850, and 250 for 1252 after the
        // five skipped ones.
        for (int b = 1; b < 256; ++b) {
            // Bytes that 1252 leaves undefined have no character to come back from.
            if (codePage == 1252 && (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D)) continue;
            all += static_cast<char>(b);
        }
        WString wide = converter->toWide(all, nullptr);
        EXPECT_EQ(wide.size(), all.size()) << codePage;
        EXPECT_EQ(converter->toNarrow(wide, nullptr), all) << codePage;
        // These are single-byte pages, so 0x81 stands for itself and does not begin a pair.
        EXPECT_FALSE(converter->isLeadByte(0x81));
    }
}

TEST_F(StringConverterTest, CharactersThePageLacksBecomeItsDefault) {
    auto converter = makeStringConverter(437);
    bool ok = false;
    // 437 has no U+4E2D, so it comes out as the default character '?'; ok turns true all the same,
    // so it does not tell of the loss.
    EXPECT_EQ(converter->toNarrow(VARNO_W("a\u4e2db"), &ok), "a?b");
    EXPECT_TRUE(ok);
}

#ifdef VARNO_EMULATED_PC
TEST_F(StringConverterTest, OemAndAnsiFollowTheMachine) {
    loadMachine("98", "oem_code_page = 850");
    Utilities::CodePageIdServer& server = Utilities::getCodePageIdServer();
    // 1 is CP_OEMCP and 0 is CP_ACP: the server hands out these symbolic ids, not 850 or 1252.
    EXPECT_EQ(server.getOemCodePageId(), 1u);
    EXPECT_EQ(server.getFilesystemCodePageId(), 1u);
    EXPECT_EQ(server.getAnsiCodePageId(), 0u);
    auto oem = makeStringConverter(server.getOemCodePageId());
    // 0xD5 is U+0131 in 850 but a box-drawing character in 437, so this shows that the loaded
    // setting is used.
    EXPECT_EQ(oem->toWide("\xd5", nullptr), VARNO_W("\u0131"));
    auto ansi = makeStringConverter(server.getAnsiCodePageId());
    EXPECT_EQ(ansi->toWide("\x80", nullptr), VARNO_W("\u20ac"));
    EXPECT_EQ(Utilities::narrowToUtf8("caf\xe9 \x80"), "caf\xc3\xa9 \xe2\x82\xac");
}
#endif

TEST(TextEncodingTest, Utf8BothWays) {
    struct Case {
        WString wide;
        std::string utf8;
    } cases[] = {
        {VARNO_W(""), ""},
        {VARNO_W("plain"), "plain"},
        {VARNO_W("\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9"},
        {VARNO_W("\u20ac"), "\xe2\x82\xac"},
        {WString{static_cast<WCHAR>(0xD83D), static_cast<WCHAR>(0xDE00)}, "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utilities::utf16ToUtf8(c.wide), c.utf8);
        EXPECT_EQ(Utilities::utf8ToUtf16(c.utf8), c.wide);
    }
    // Broken input becomes U+FFFD, never a crash or a lost character after it.
    EXPECT_EQ(Utilities::utf16ToUtf8(WString{static_cast<WCHAR>(0xD800), 'a'}), "\xef\xbf\xbd" "a");
    EXPECT_EQ(Utilities::utf16ToUtf8(WString{static_cast<WCHAR>(0xDC00)}), "\xef\xbf\xbd");
    EXPECT_EQ(Utilities::utf8ToUtf16("\xc3"), WString{static_cast<WCHAR>(0xFFFD)});
    // '(' cannot continue the sequence that 0xC3 began, so only 0xC3 is replaced and '(' is read
    // afresh.
    EXPECT_EQ(Utilities::utf8ToUtf16("\xc3(x"), (WString{static_cast<WCHAR>(0xFFFD), '(', 'x'}));
    // 0xC0 0xAF would decode to 0x2F, a second spelling of '/'. Both bytes together give one
    // U+FFFD, and the real '/' after them survives.
    EXPECT_EQ(Utilities::utf8ToUtf16("\xc0\xaf/"), (WString{static_cast<WCHAR>(0xFFFD), '/'}));  // overlong
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
