#include "cli/Progress.h"

#include <cstdio>

#include "cli/Arguments.h"

namespace Varno {
namespace Cli {

namespace {

constexpr unsigned kBarWidth = 20;
// Room left for the file's name on an 80-column line.
constexpr size_t kItemWidth = 24;

// The first `width` bytes of UTF-8 text, cut before a character rather than inside one.
std::string clipped(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

std::string byteSize(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    unsigned unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) value /= 1024, ++unit;
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string progressLine(const char* label, uint64_t done, uint64_t total, unsigned files, const std::string& item) {
    std::string line = label;
    if (files) line += " " + std::to_string(files) + (files == 1 ? " file" : " files");
    // Reports may run past an estimate: the bar is then full, never beyond.
    if (done > total) total = done;
    line += "  " + byteSize(done) + " / " + byteSize(total) + " [";
    unsigned filled = total ? static_cast<unsigned>(done * kBarWidth / total) : 0;
    line += std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "]";
    char percent[8];
    std::snprintf(percent, sizeof percent, " %3u%%", total ? static_cast<unsigned>(done * 100 / total) : 0u);
    line += percent;
    if (!item.empty()) line += " " + clipped(item, kItemWidth);
    return line;
}

Progress::Progress(const char* label, uint64_t total) : label_(label), shown_(progressWanted()), total_(total) {
    if (!shown_) return;
    previous_ = Core::progressSink();
    Core::setProgressSink(this);
}

Progress::~Progress() { end(); }

void Progress::expect(uint64_t bytes) {
    total_ += bytes;
    if (shown_) draw();
}

void Progress::done(uint64_t bytes) {
    done_ += bytes;
    if (shown_) draw();
}

void Progress::item(const std::string& name) {
    ++items_;
    item_ = name;
    if (shown_) draw();
}

void Progress::draw() {
    if (ended_) return;
    // The line is written again only for a percent more done or the next file (with no total,
    // every MiB), so that a terminal gets a hundred redraws, not one per write.
    uint64_t total = done_ > total_ ? done_ : total_;
    uint64_t step = total ? done_ * 100 / total : done_ >> 20;
    if (drawn_ && step == lastStep_ && items_ == lastItems_) return;
    lastStep_ = step;
    lastItems_ = items_;
    std::fprintf(stderr, "\r\033[K%s", progressLine(label_, done_, total_, items_, item_).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::end(const std::string& summary) {
    if (ended_) return;
    ended_ = true;
    if (!shown_) return;
    Core::setProgressSink(previous_);
    if (drawn_ || !summary.empty()) {
        std::fprintf(stderr, "\r\033[K%s%s", summary.c_str(), summary.empty() ? "" : "\n");
        std::fflush(stderr);
    }
}

}  // namespace Cli
}  // namespace Varno
