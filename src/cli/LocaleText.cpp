/*
 * Converts text between the user's locale, UTF-16 and the ANSI and OEM code pages. UTF-16 is the
 * hub: fromLocale and toLocale connect it to the locale, and the code page functions build on
 * them. The codeset is shared state set by setUpLocale, which has to run before the first
 * conversion if the locale is not UTF-8. A second shared string keeps the command's own error
 * text, so that it can be printed without the losses of the ANSI form.
 */
#include "cli/LocaleText.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/CommandHost.h"
#include "platform/StringConverter.h"
#include "platform/StringConverterWin32.h"
#include "platform/TextEncoding.h"

namespace Varno {
namespace Cli {

namespace {

// Empty for UTF-8, which is read here (see Win32::commandTextCodeset).
std::string g_codeset;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decodeUtf8(const std::string& text, WString& wide, std::string* problem) {
    wide.clear();
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the length; continuation bytes (80-BF) and F8-FF give 0 and are
        // refused.
        unsigned length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        // The length is checked first, so a sequence cut off by the end of the text is refused
        // without reading past it.
        bool ok = length != 0 && i + length <= text.size();
        for (unsigned k = 1; ok && k < length; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least[] is indexed by length and catches overlong forms: C0 AF decodes to 2F, below the
        // 0x80 that two bytes must reach.
        if (ok && (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        if (!ok) {
            if (problem) {
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02X", b);
                *problem = std::string("the byte ") + byte + " at position " + std::to_string(i + 1) +
                           " is not UTF-8 (the locale's encoding)";
            }
            return false;
        }
        // Characters above U+FFFF take two units: U+1F600 leaves 0xF600, whose upper bits (0x3D)
        // give D83D and lower ten bits (0x200) give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            wide += static_cast<WCHAR>(0xD800 + (c >> 10));
            wide += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
        } else {
            wide += static_cast<WCHAR>(c);
        }
        i += length;
    }
    return true;
}

Utilities::StringConverter& oemConverter() {
    static Win32::StringConverterWin32 oem(CP_OEMCP);
    return oem;
}

}  // namespace

void setUpLocale() { g_codeset = Win32::commandTextCodeset(); }

bool fromLocale(const std::string& text, WString& wide, std::string* problem) {
    if (g_codeset.empty()) return decodeUtf8(text, wide, problem);
    std::string utf8;
    // Other codesets pass through UTF-8, so both routes end in the same strict decoder.
    if (!Win32::convertCodeset("UTF-8", g_codeset, text, utf8, false)) {
        if (problem) *problem = "the text is not in the locale's encoding (" + g_codeset + ")";
        return false;
    }
    return decodeUtf8(utf8, wide, problem);
}

std::string toLocale(const WString& wide) {
    std::string utf8 = Utilities::utf16ToUtf8(wide);
    if (g_codeset.empty()) return utf8;
    std::string out;
    Win32::convertCodeset(g_codeset + "//TRANSLIT", "UTF-8", utf8, out, true);
    return out;
}

std::string describeCharacter(WCHAR c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    // Control characters and single surrogate halves cannot be shown on their own, so a question
    // mark stands in and the code identifies them.
    std::string shown = c >= 0x20 && c != 0x7F && (c < 0xD800 || c > 0xDFFF) ? toLocale(WString(1, c)) : "?";
    return "'" + shown + "' (" + code + ")";
}

bool localeToAnsi(const std::string& text, std::string& ansi, std::string& problem) {
    WString wide;
    if (!fromLocale(text, wide, &problem)) return false;
    Utilities::StringConverter& acp = Utilities::getProcessStringConverter();
    for (WCHAR c : wide) {
        bool ok = true;
        std::string one = acp.toNarrow(WString(1, c), &ok);
        // Narrowing may put a similar character in place of one the page lacks; converting back
        // exposes that, because the result then differs from the original. `ansi` is assigned only
        // after every unit has passed.
        if (!ok || acp.toWide(one, nullptr) != WString(1, c)) {
            problem = "the character " + describeCharacter(c) + " has no place in the ANSI code page " +
                      std::to_string(acp.getCodePage()) + " that the library's paths use";
            return false;
        }
    }
    ansi = acp.toNarrow(wide, nullptr);
    return true;
}

std::string ansiToLocale(const std::string& ansi) {
    return toLocale(Utilities::wide(ansi));
}

namespace {
std::string g_commandText;
}

void setCommandErrorText(const std::string& text) { g_commandText = text; }

std::string lastErrorForPrinting(const std::string& ansiText) {
    WString wide;
    // The stored text may belong to an earlier failure. It is used only if its ANSI form equals
    // the current last-error text; otherwise the library's text is converted.
    if (!g_commandText.empty() && fromLocale(g_commandText, wide) &&
        Utilities::getProcessStringConverter().toNarrow(wide, nullptr) == ansiText)
        return g_commandText;
    return ansiToLocale(ansiText);
}

// Applies the same round-trip test as localeToAnsi, but to the OEM page, and stops at the first
// unit that fails.
std::string oemMisfit(const WString& wide) {
    Utilities::StringConverter& oem = oemConverter();
    for (WCHAR c : wide) {
        bool ok = true;
        std::string one = oem.toNarrow(WString(1, c), &ok);
        if (!ok || oem.toWide(one, nullptr) != WString(1, c)) return describeCharacter(c);
    }
    return std::string();
}

}  // namespace Cli
}  // namespace Varno
