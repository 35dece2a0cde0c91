/*
 * Converts between UTF-16 and UTF-8 by hand, one code point at a time, without the system's
 * conversion calls. Each decoder assembles a code point, swaps a malformed one for U+FFFD and
 * passes it to the matching append helper. The helpers do no checking, so the decoders must hand
 * them valid code points. ANSI text goes through UTF-16 first.
 */
#include "platform/TextEncoding.h"

#include <cstdint>

#include "platform/StringConverter.h"

namespace Varno {
namespace Utilities {

namespace {
const uint32_t kReplacement = 0xFFFD;

// The first byte carries the length mark and the top bits, later bytes six bits each: U+20AC
// becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(WString& out, uint32_t c) {
    if (c < 0x10000) {
        out += static_cast<WCHAR>(c);
    } else {
        // The remaining 20 bits split into two halves of ten: U+1F600 leaves 0xF600, which gives
        // D83D and DE00.
        c -= 0x10000;
        out += static_cast<WCHAR>(0xD800 | (c >> 10));
        out += static_cast<WCHAR>(0xDC00 | (c & 0x3FF));
    }
}
}  // namespace

std::string utf16ToUtf8(const WString& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate still here has no partner. Just this unit is replaced; the one after it is
        // read afresh.
        if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
        appendUtf8(out, c);
    }
    return out;
}

WString utf8ToUtf16(const std::string& text) {
    WString out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint8_t lead = static_cast<uint8_t>(text[i]);
        uint32_t c;
        size_t extra;
        // The smallest value that needs this sequence length. It rejects overlong forms: C0 80
        // decodes to 0, below 0x80.
        uint32_t minimum;
        if (lead < 0x80) {
            c = lead, extra = 0, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07, extra = 3, minimum = 0x10000;
        } else {
            appendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= extra; ++j) {
            if (i + j >= text.size()) break;
            uint8_t next = static_cast<uint8_t>(text[i + j]);
            if ((next & 0xC0) != 0x80) break;
            c = (c << 6) | (next & 0x3F);
        }
        if (j <= extra || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            appendUtf16(out, kReplacement);
            // For E2 82 41, j stops at 2, so one U+FFFD is written and 41 is read next as "A". A
            // complete sequence with a forbidden value is skipped whole.
            i += j;  // resynchronise on the first byte that did not continue the sequence
            continue;
        }
        appendUtf16(out, c);
        i += extra + 1;
    }
    return out;
}

std::string narrowToUtf8(const std::string& text) {
    return utf16ToUtf8(wide(text));
}

}  // namespace Utilities
}  // namespace Varno
