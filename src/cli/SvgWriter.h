// A small SVG writer for the command's pictures: rectangles, text, groups and a legend, with
// integer coordinates and attributes in the order given, so the same picture gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Varno {
namespace Cli {

typedef std::vector<std::pair<std::string, std::string>> SvgAttributes;

class SvgWriter {
public:
    SvgWriter(unsigned width, unsigned height, const std::string& title);

    void beginGroup(const SvgAttributes& attributes);
    void endGroup();
    void rect(int64_t x, int64_t y, int64_t width, int64_t height, const std::string& fill,
              const SvgAttributes& extra = SvgAttributes());
    void text(int64_t x, int64_t y, const std::string& text, const SvgAttributes& extra = SvgAttributes());

    struct LegendEntry {
        std::string label;
        std::string fill;
    };
    // Swatches with their labels, `perRow` to a row of `rowHeight`; returns the height used.
    unsigned legend(int64_t x, int64_t y, const std::vector<LegendEntry>& entries, unsigned perRow,
                    unsigned columnWidth, unsigned rowHeight = 18);

    // The document, closing the groups still open.
    std::string finish();

    // Text as XML character data or an attribute value: markup characters escaped, bytes that
    // are not UTF-8 and control characters XML cannot hold replaced by '?'.
    static std::string escape(const std::string& text);

private:
    void attributes(const SvgAttributes& list);
    void indent();

    std::string out_;
    unsigned depth_ = 1;
};

}  // namespace Cli
}  // namespace Varno
