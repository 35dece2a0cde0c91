// Code page conversions, judged against iconv.
#include <cstdio>
#include <cstring>

#include "EmulationTestSupport.h"

using namespace EmulationTest;

namespace {

class CodePageTest : public EmulationTestBase {};

// What iconv makes of `bytes` in `page`, as UTF-16 units; empty when it refuses them.
std::u16string iconvDecode(const std::string& page, const std::string& bytes) {
    ScratchDirectory dir;
    dir.write("in", bytes);
    std::string command = "iconv -f " + page + " -t UTF-16LE '" + dir.sub("in") + "' > '" + dir.sub("out") + "' 2>/dev/null";
    if (system(command.c_str()) != 0) return std::u16string();
    std::string out = dir.read("out");
    std::u16string units;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) | (static_cast<unsigned char>(out[i + 1]) << 8)));
    return units;
}

TEST_F(CodePageTest, EveryByteDecodesAsIconvSays) {
    for (UINT page : {437u, 850u, 1252u}) {
        for (int b = 1; b < 256; ++b) {
            std::string one(1, static_cast<char>(b));
            std::u16string expected = iconvDecode("CP" + std::to_string(page), one);
            WCHAR wide[4] = {0};
            int n = MultiByteToWideChar(page, 0, one.data(), 1, wide, 4);
            ASSERT_EQ(1, n) << page << " " << b;
            if (expected.empty()) {
                // Bytes the published page leaves open map to the control character of that value.
                EXPECT_EQ(static_cast<WCHAR>(b), wide[0]) << page << " " << b;
                continue;
            }
            ASSERT_EQ(1u, expected.size()) << page << " " << b;
            if (page != 1252 && b < 0x20) continue;  // iconv renders these as glyphs, Windows as controls
            if (page != 1252 && b == 0x7F) continue;
            EXPECT_EQ(static_cast<WCHAR>(expected[0]), wide[0]) << page << " byte " << b;
            // And back again, byte for byte.
            char back[4];
            BOOL usedDefault = TRUE;
            EXPECT_EQ(1, WideCharToMultiByte(page, 0, wide, 1, back, 4, nullptr, &usedDefault));
            EXPECT_EQ(static_cast<char>(b), back[0]) << page << " " << b;
            EXPECT_FALSE(usedDefault);
        }
    }
}

TEST_F(CodePageTest, MissingCharactersBecomeTheDefault) {
    WString text = VARNO_W("a\u20ACb\u4E2D");  // the euro sign exists in 1252 only
    char out[8];
    BOOL used = FALSE;
    ASSERT_EQ(4, WideCharToMultiByte(437, 0, text.c_str(), 4, out, sizeof out, nullptr, &used));
    EXPECT_EQ(0, std::memcmp("a?b?", out, 4));
    EXPECT_TRUE(used);
    ASSERT_EQ(4, WideCharToMultiByte(1252, 0, text.c_str(), 4, out, sizeof out, "#", &used));
    EXPECT_EQ(0, std::memcmp("a\x80" "b#", out, 4));
    EXPECT_TRUE(used);
    WString accented = VARNO_W("\u00E9");  // no best fit: é does not become e in a page without it
    ASSERT_EQ(1, WideCharToMultiByte(437, 0, accented.c_str(), 1, out, sizeof out, nullptr, &used));
    EXPECT_EQ('\x82', out[0]);
}

TEST_F(CodePageTest, LengthsBuffersAndPages) {
    WCHAR wide[16];
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0));  // with the terminator
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0, MultiByteToWideChar(932, 0, "abc", 3, wide, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3(", 2, wide, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 16));  // a surrogate pair
    char utf8[8];
    EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, wide, 2, utf8, sizeof utf8, nullptr, nullptr));
    BOOL used = FALSE;
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, wide, 2, utf8, sizeof utf8, nullptr, &used));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(IsDBCSLeadByteEx(437, 0x81));
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_OEMCP, 0xE0));
    EXPECT_EQ(437u, GetConsoleCP());
    EXPECT_EQ(437u, GetConsoleOutputCP());
    // CP_OEMCP follows the machine.
    loadMachineWithC("", "oem_code_page = 850\n");
    ASSERT_EQ(1, MultiByteToWideChar(CP_OEMCP, 0, "\xD5", 1, wide, 16));
    EXPECT_EQ(static_cast<WCHAR>(0x0131), wide[0]);  // dotless i in 850, a box piece in 437
}

}  // namespace
