/*
 * Builds an SVG document by appending to one string, out_, in the order of the calls, so later
 * shapes paint over earlier ones. The constructor writes the root element, title and white
 * background, and the drawing methods add indented elements, passing text and attribute values
 * through the escaping. The nesting depth drives both indentation and group closing, with 1
 * meaning that only the root is open. finish closes what is still open and returns the text.
 */
#include "cli/SvgWriter.h"

namespace Varno {
namespace Cli {

namespace {

std::string number(int64_t value) { return std::to_string(static_cast<long long>(value)); }

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not a well-formed one.
size_t utf8Length(const std::string& text, size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length;
    uint32_t value;
    if (c < 0x80) return 1;
    // The lead byte gives the length and the top bits of the value. For C3 A9 the length is 2 and
    // the value 3; the loop then makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) length = 2, value = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, value = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, value = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char d = static_cast<unsigned char>(text[at + i]);
        if ((d & 0xC0) != 0x80) return 0;
        value = (value << 6) | (d & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, surrogates, values past U+10FFFF and U+FFFE/U+FFFF are not XML text.
    if (value < kLeast[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF || value == 0xFFFE ||
        value == 0xFFFF)
        return 0;
    return length;
}

}  // namespace

SvgWriter::SvgWriter(unsigned width, unsigned height, const std::string& title) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " +
           number(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out_ += "  <title>" + escape(title) + "</title>\n";
    out_ += "  <rect x=\"0\" y=\"0\" width=\"" + number(width) + "\" height=\"" + number(height) +
            "\" fill=\"#ffffff\"/>\n";
}

std::string SvgWriter::escape(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        size_t length = utf8Length(text, at);
        if (length == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            out += '?';
            at += 1;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Attribute values keep line breaks and tabs only as references.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

void SvgWriter::indent() { out_.append(2 * depth_, ' '); }

// Only values are escaped; names go out as given and must already be valid XML names.
void SvgWriter::attributes(const SvgAttributes& list) {
    for (const auto& a : list) out_ += " " + a.first + "=\"" + escape(a.second) + "\"";
}

void SvgWriter::beginGroup(const SvgAttributes& list) {
    indent();
    out_ += "<g";
    attributes(list);
    out_ += ">\n";
    ++depth_;
}

void SvgWriter::endGroup() {
    // A call without an open group is ignored, which keeps the root element open for finish.
    if (depth_ <= 1) return;
    --depth_;
    indent();
    out_ += "</g>\n";
}

// XML forbids repeating an attribute in one element, so extra must not contain x, y, width, height
// or fill.
void SvgWriter::rect(int64_t x, int64_t y, int64_t width, int64_t height, const std::string& fill,
                     const SvgAttributes& extra) {
    indent();
    out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
            number(height) + "\" fill=\"" + escape(fill) + "\"";
    attributes(extra);
    out_ += "/>\n";
}

void SvgWriter::text(int64_t x, int64_t y, const std::string& content, const SvgAttributes& extra) {
    indent();
    out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"";
    attributes(extra);
    out_ += ">" + escape(content) + "</text>\n";
}

unsigned SvgWriter::legend(int64_t x, int64_t y, const std::vector<LegendEntry>& entries, unsigned perRow,
                           unsigned columnWidth, unsigned rowHeight) {
    // Guards the divisions and remainders below against zero.
    if (perRow == 0) perRow = 1;
    beginGroup({{"id", "legend"}});
    for (size_t i = 0; i < entries.size(); ++i) {
        int64_t left = x + static_cast<int64_t>((i % perRow) * columnWidth);
        int64_t top = y + static_cast<int64_t>((i / perRow) * rowHeight);
        rect(left, top, 12, 12, entries[i].fill, {{"stroke", "#808080"}});
        // The label starts 6 units after the 12-unit swatch. In SVG, y is the text's baseline,
        // here just above the swatch's bottom edge.
        text(left + 18, top + 11, entries[i].label);
    }
    endGroup();
    // The height used, with the row count rounded up: 5 entries at 2 per row and a row height of
    // 18 give 3 rows and 54. No entries give 0.
    return static_cast<unsigned>((entries.size() + perRow - 1) / perRow * rowHeight);
}

std::string SvgWriter::finish() {
    while (depth_ > 1) endGroup();
    // The closing tag goes into the returned copy, not into out_, so a second call yields the same
    // document.
    return out_ + "</svg>\n";
}

}  // namespace Cli
}  // namespace Varno
