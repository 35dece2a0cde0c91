// Code pages and text conversion: the single-byte pages 437, 850 and 1252 from our own tables,
// UTF-8, and the UTF-8 form the emulation keeps names in.
#include <cstring>
#include <unordered_map>

#include "emulation/CodePageTables.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

const char16_t kReplacement = 0xFFFD;

struct ReverseTable {
    std::unordered_map<char16_t, unsigned char> map;
};

// Finds the character-to-byte map of a page. All three maps are built on the first call and live
// in static storage, so the returned pointer stays valid. Any other page, CP_UTF8 included, gives
// null, and callers must handle UTF-8 before they rely on the result.
const ReverseTable* reverseTable(UINT page) {
    static ReverseTable tables[3];
    static bool built = false;
    static const UINT pages[3] = {437, 850, 1252};
    if (!built) {
        for (int i = 0; i < 3; ++i) {
            const char16_t* forward = codePageTable(pages[i]);
            // Lowest byte wins where two bytes share a character.
            for (int b = 255; b >= 0; --b) tables[i].map[forward[b]] = static_cast<unsigned char>(b);
        }
        built = true;
    }
    for (int i = 0; i < 3; ++i)
        if (pages[i] == page) return &tables[i];
    return nullptr;
}

// Decodes UTF-8 into UCS-2 units (surrogate pairs for characters beyond the BMP). Ill-formed
// sequences become U+FFFD; `invalid` tells whether any were met.
std::u16string decodeUtf8(const char* text, size_t length, bool* invalid) {
    std::u16string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t cp = 0;
        uint32_t minimum = 0;
        // The lead byte fixes how many continuation bytes follow and the smallest code point that
        // length may carry. For E2 82 AC, extra is 2 and cp starts at 2, then grows to 0x82 and
        // finally to 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            minimum = 0x10000;
        } else {
            // A continuation byte with no lead, or a byte from 0xF8 up, cannot start a sequence,
            // so it alone is replaced.
            if (invalid) *invalid = true;
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        int got = 0;
        while (got < extra && j < length && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
            ++j;
            ++got;
        }
        // Rejects truncated sequences, overlong forms (C0 80 gives 0, below 0x80), values past
        // U+10FFFF and encoded surrogates (ED A0 80 gives 0xD800). The bytes taken so far yield
        // one U+FFFD, and decoding resumes at the first byte not taken: E2 41 gives U+FFFD and
        // then "A".
        if (got < extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            if (invalid) *invalid = true;
            out.push_back(kReplacement);
            i = (got < extra) ? j : j;
            continue;
        }
        // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 becomes
        // 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

// The reverse of decodeUtf8: joins surrogate pairs into one code point before choosing the form of
// one to four bytes. The length is explicit, so zero units inside the text are encoded like any
// others.
std::string encodeUtf8(const char16_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // an unpaired surrogate has no UTF-8 form
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Resolves the symbolic pages to the machine's current settings. Other numbers pass through
// unchecked, so a caller still has to test whether the result has a table.
UINT effectivePage(UINT codePage) {
    switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
        return machine().ansiCodePage;
    case CP_OEMCP:
        return machine().oemCodePage;
    default:
        return codePage;
    }
}

}  // namespace

// Takes actual page numbers only: CP_ACP and CP_OEMCP are not resolved here and count as unknown.
bool isKnownCodePage(UINT codePage) {
    return codePage == CP_UTF8 || codePageTable(codePage) != nullptr;
}

std::u16string utf8ToUtf16(const std::string& text) {
    return decodeUtf8(text.data(), text.size(), nullptr);
}

// Counts UTF-16 units, not bytes or characters, so a character beyond the BMP counts as two. Pure
// ASCII has one unit per byte and needs no decoding.
size_t utf16Length(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return utf8ToUtf16(text).size();
    return text.size();
}

std::string utf16ToUtf8(const std::u16string& text) {
    return encodeUtf8(text.data(), text.size());
}

std::string codePageToUtf8(UINT codePage, const std::string& bytes) {
    UINT page = effectivePage(codePage);
    if (page == CP_UTF8) return bytes;
    const char16_t* table = codePageTable(page);
    // Bytes of a page without a table are returned unchanged, with no error reported.
    if (!table) return bytes;
    std::u16string wide;
    wide.reserve(bytes.size());
    for (unsigned char c : bytes) wide.push_back(table[c]);
    return utf16ToUtf8(wide);
}

// Characters the page lacks become "?" and set `lossy`. The flag is cleared before the early
// returns, so it reads false when the text is handed back unchanged for UTF-8 or for an unknown
// page.
std::string utf8ToCodePage(UINT codePage, const std::string& text, bool* lossy) {
    UINT page = effectivePage(codePage);
    if (lossy) *lossy = false;
    if (page == CP_UTF8) return text;
    const ReverseTable* reverse = reverseTable(page);
    if (!reverse) return text;
    std::u16string wide = utf8ToUtf16(text);
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        auto it = reverse->map.find(wide[i]);
        if (it != reverse->map.end()) {
            out.push_back(static_cast<char>(it->second));
        } else {
            out.push_back('?');
            if (lossy) *lossy = true;
            // Skips the second half of a pair so that one character yields one "?". decodeUtf8
            // emits surrogates only in pairs, so the next unit needs no test.
            if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) ++i;
        }
    }
    return out;
}

std::string ansiToUtf8(const char* text) {
    return text ? codePageToUtf8(CP_ACP, text) : std::string();
}

std::string utf8ToAnsi(const std::string& text) {
    return utf8ToCodePage(CP_ACP, text);
}

// The cast relies on WCHAR being 16 bits wide. Null gives an empty string.
std::string wideToUtf8(const WCHAR* text) {
    if (!text) return std::string();
    size_t n = 0;
    while (text[n]) ++n;
    return encodeUtf8(reinterpret_cast<const char16_t*>(text), n);
}

// Maps one unit to one unit, so text never changes length. Characters outside the handled ranges,
// such as the sharp s at 0xDF, come back as they are.
char16_t upcase(char16_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    // 0xF7 is the division sign; subtracting 32 would turn it into the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs upper/lower case on even/odd units, with a shifted run.
        bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // These have no partner next to them. Without this test the odd ones would map to an
        // unrelated neighbour, such as 0x149 to 0x148.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        // In the shifted runs capitals are odd, so 0x13A maps to 0x139; elsewhere they are even,
        // so 0x101 maps to 0x100.
        if (shifted) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    }
    // 0x3C2 is the final sigma; 32 below it lies 0x3A2, which is no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
    return c;
}

// Works unit by unit. Surrogates lie outside the mapped ranges, so pairs pass through intact.
std::u16string upcase(const std::u16string& text) {
    std::u16string out(text);
    for (auto& c : out) c = upcase(c);
    return out;
}

// Identical strings match at once and pure ASCII is folded byte by byte. Only text with a byte of
// 0x80 or above is decoded, so that pairs such as 0xE9 and 0xC9 match as well.
bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() == b.size() && a == b) return true;
    bool ascii = true;
    for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    for (char c : b) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
            if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
            if (x != y) return false;
        }
        return true;
    }
    return upcase(utf8ToUtf16(a)) == upcase(utf8ToUtf16(b));
}

// Carriage returns count as blanks, so a line from a CR LF file loses its trailing CR. Text made
// only of blanks gives an empty string.
std::string trimBlanks(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
    return text.substr(b, e - b);
}

std::string lineError(const std::string& file, int line, const std::string& message) {
    return file + ":" + std::to_string(line) + ": " + message;
}

// Bytes of 0x80 and above are left alone, so UTF-8 sequences stay intact.
std::string asciiLower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

UINT GetACP() {
    return machine().ansiCodePage;
}

UINT GetOEMCP() {
    return machine().oemCodePage;
}

// The console has no page of its own here; input and output both follow the machine's OEM page.
UINT GetConsoleCP() {
    return machine().oemCodePage;
}

UINT GetConsoleOutputCP() {
    return machine().oemCodePage;
}

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) {
    (void)byte;
    UINT page = effectivePage(codePage);
    if (!codePageTable(page) && page != CP_UTF8) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Neither the single-byte pages nor UTF-8 have DBCS lead bytes, so the answer is FALSE here
    // too; only the error code marks an unknown page.
    return FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR wide, int wideLength) {
    UINT page = effectivePage(codePage);
    const char16_t* table = codePageTable(page);
    if (!table && page != CP_UTF8) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!text || length == 0 || length < -1 || wideLength < 0 || (wideLength > 0 && !wide)) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Flags are checked for UTF-8 only; the table pages ignore them, since each byte there maps to
    // some unit.
    if (page == CP_UTF8 && (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        setError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A length of -1 takes the terminator along, so "abc" yields 4 units, the last one zero. With
    // an explicit length no terminator is added.
    size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    std::u16string units;
    if (table) {
        units.reserve(n);
        for (size_t i = 0; i < n; ++i) units.push_back(table[static_cast<unsigned char>(text[i])]);
    } else {
        bool invalid = false;
        units = decodeUtf8(text, n, &invalid);
        if (invalid && (flags & MB_ERR_INVALID_CHARS)) {
            setError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    }
    // A zero buffer size asks for the needed length. A buffer that is too small fails below before
    // anything is written to it.
    if (wideLength == 0) return static_cast<int>(units.size());
    if (units.size() > static_cast<size_t>(wideLength)) {
        setError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < units.size(); ++i) wide[i] = static_cast<WCHAR>(units[i]);
    return static_cast<int>(units.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR text, int length,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
    UINT page = effectivePage(codePage);
    const ReverseTable* reverse = page == CP_UTF8 ? nullptr : reverseTable(page);
    if (!reverse && page != CP_UTF8) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!wide || wideLength == 0 || wideLength < -1 || length < 0 || (length > 0 && !text)) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 can encode any character, so a default character or a flag for its use is refused, as
    // in the Windows call.
    if (page == CP_UTF8 && (defaultChar || usedDefault)) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    (void)flags;  // no best-fit mapping exists here, so WC_NO_BEST_FIT_CHARS changes nothing
    size_t n = 0;
    if (wideLength == -1) {
        while (wide[n]) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(wideLength);
    }
    const char16_t* units = reinterpret_cast<const char16_t*>(wide);
    std::string out;
    if (page == CP_UTF8) {
        out = encodeUtf8(units, n);
    } else {
        char fallback = defaultChar ? *defaultChar : '?';
        bool used = false;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            auto it = reverse->map.find(units[i]);
            if (it != reverse->map.end()) {
                out.push_back(static_cast<char>(it->second));
            } else {
                out.push_back(fallback);
                used = true;
                // Unlike decodeUtf8's output, the caller's text may hold a lone high surrogate, so
                // the next unit is skipped only when it really completes the pair.
                if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
                    units[i + 1] <= 0xDFFF)
                    ++i;
            }
        }
        // Set before the size checks, so a length query or a call with too small a buffer also
        // reports whether the fallback was needed.
        if (usedDefault) *usedDefault = used ? TRUE : FALSE;
    }
    if (length == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(length)) {
        setError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(text, out.data(), out.size());
    return static_cast<int>(out.size());
}
