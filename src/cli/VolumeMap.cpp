/*
 * Turns the cluster chains of a FAT volume into run lists, figures and an SVG grid. listRuns reads
 * one stream's runs, and the directory walk in collectFiles uses it to select files by the
 * clusters they hold. For a picture, classifyUnits gives each cluster-sized piece one class and
 * fills the figures, groupCells folds those units into at most 4096 cells, and the legend, figure
 * lines and drawing functions work from that result. The picture's height is fixed before anything
 * is drawn, so the line counts in volumeMapSvg have to agree with what drawRuns and drawMoved
 * print.
 */
#include "cli/VolumeMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>

#include "cli/ImageVolume.h"
#include "cli/SvgWriter.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "platform/TextEncoding.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

using namespace Filesystem;

// Reads the map in windows of up to 512 extents, each request starting at the VCN where the last
// window ended. On failure `runs` may already hold part of the chain, so callers must look at the
// result first.
bool listRuns(FilesystemDefrag& defrag, const StreamPtr& stream, std::vector<ClusterRun>& runs, FilesystemError& error) {
    std::vector<uint8_t> buffer(RetrievalPointers::Extents + 512 * RetrievalPointers::ExtentSize);
    runs.clear();
    uint64_t vcn = 0;
    for (;;) {
        bool complete = defrag.getRetrievalPointers(error, stream, vcn, buffer.data(), buffer.size());
        // InsufficientResource only means that more extents follow than the buffer holds; the
        // window is still used. Any other error ends the listing.
        if (!complete && error.code() != FilesystemError::InsufficientResource) return false;
        uint32_t extents = le32(buffer.data() + RetrievalPointers::ExtentCount);
        uint64_t from = le64(buffer.data() + RetrievalPointers::StartingVcn);
        for (uint32_t e = 0; e < extents; ++e) {
            const uint8_t* x = buffer.data() + RetrievalPointers::Extents + e * RetrievalPointers::ExtentSize;
            uint64_t next = le64(x + RetrievalPointers::NextVcn);
            // Extents count clusters from the start of the data area, while FAT numbers begin at
            // 2, so extent cluster 0 becomes FAT cluster 2.
            uint64_t cluster = le64(x + RetrievalPointers::Cluster) + 2;
            // A window boundary can split one run in two.
            if (!runs.empty() && runs.back().first + runs.back().count == cluster)
                runs.back().count += next - from;
            else
                runs.push_back({cluster, next - from});
            // An extent stores only the VCN after its end, so its length is the difference from
            // the previous one: starting at 0, NextVcn values 5 and 8 give runs of 5 and 3
            // clusters.
            from = next;
        }
        // A window without extents would leave `vcn` where it was and repeat the same request
        // forever, so it ends the loop too.
        if (complete || extents == 0) break;
        vcn = from;
    }
    // A chain that comes back to a cluster (a loop, a cross-link with itself) has no runs to
    // draw or move.
    std::vector<ClusterRun> sorted = runs;
    // Only the copy is sorted; `runs` keeps the order of the chain, which is the order shown to
    // the user.
    std::sort(sorted.begin(), sorted.end(), [](const ClusterRun& a, const ClusterRun& b) { return a.first < b.first; });
    // Once sorted by first cluster, comparing neighbours is enough to find an overlap. After a run
    // of 5 from cluster 10, one starting at 12 is refused and one starting at 15 is accepted.
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first < sorted[i - 1].first + sorted[i - 1].count) {
            error.set(FilesystemError::MayNotBeConsistent);
            return false;
        }
    // Earlier windows may have left InsufficientResource in `error`, which must not reach the
    // caller along with a success.
    error.clear();
    return true;
}

// Runs {5, 3} and {9, 1} become "<5-7> <9>". The single blanks between runs are where wrapRuns
// breaks lines.
std::string formatRuns(const std::vector<ClusterRun>& runs) {
    if (runs.empty()) return "(no clusters)";
    std::string text;
    for (const ClusterRun& r : runs) {
        if (!text.empty()) text += " ";
        text += "<" + std::to_string(r.first);
        if (r.count > 1) text += "-" + std::to_string(r.first + r.count - 1);
        text += ">";
    }
    return text;
}

// Walks down from the root one component at a time. `code` is written only on failure, and a path
// without components, such as "/", yields the root directory's own stream.
StreamPtr findStream(FatDefrag& defrag, const std::string& path, int& code) {
    FilesystemError error;
    DirectoryEntryPtr entry = defrag.filesystem().getRootDirectory();
    std::string part;
    std::vector<std::string> parts;
    // The added slash ends the last component, so it is stored like the others. Empty components
    // are dropped, which makes "/DIR//FILE" the same as "DIR/FILE".
    for (char c : path + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    for (const std::string& name : parts) {
        entry = entry->find(error, Utilities::utf8ToUtf16(name));
        if (!entry) {
            std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(FilesystemError::DoesNotExist));
            code = Service::Result::directoryMissing;
            return StreamPtr();
        }
    }
    StreamPtr stream = entry->getStreamByIndex(error, 0, false);
    if (!stream) {
        std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(error.code()));
        code = Service::Result::targetNotWritten;
    }
    return stream;
}

namespace {

// Bounds the recursion, so a damaged directory tree that leads back into itself cannot descend
// without end. Entries at the deepest level are still examined, but directories there are not
// entered.
const int kMaxDepth = 64;

// Depth first, in directory order; stops once `want` says so.
bool collectFiles(FatDefrag& defrag, const DirectoryEntryPtr& directory, const std::string& path, int depth,
                  const std::function<bool(const MapFile&)>& keep, size_t want, std::vector<MapFile>& out) {
    // A result of true means `want` files were found and makes every calling level return at once;
    // false means this subtree is exhausted and the walk goes on with the next sibling.
    for (const DirectoryEntryPtr& child : directoryChildren(directory)) {
        std::string childPath = path + "/" + Utilities::utf16ToUtf8(child->getName());
        FilesystemError error;
        StreamPtr stream = child->getStreamByIndex(error, 0, false);
        MapFile file{childPath, {}};
        // An entry whose stream is missing or whose runs cannot be listed is passed over instead
        // of ending the walk. If it is a directory, its children are still visited below.
        if (stream && listRuns(defrag, stream, file.runs, error) && keep(file)) {
            out.push_back(file);
            if (out.size() >= want) return true;
        }
        if (child->isDirectory() && depth < kMaxDepth &&
            collectFiles(defrag, child, childPath, depth + 1, keep, want, out))
            return true;
    }
    return false;
}

}  // namespace

// The walk begins with the root's children, so the root directory itself is never in the result.
// SIZE_MAX as the wanted count keeps the walk from stopping early.
std::vector<MapFile> filesReaching(FatDefrag& defrag, uint64_t fromCluster) {
    std::vector<MapFile> files;
    collectFiles(
        defrag, defrag.filesystem().getRootDirectory(), "", 0,
        [&](const MapFile& f) {
            // The end of a run is exclusive: a run of 10 from cluster 100 ends at 110, so it
            // reaches 109 but not 110.
            for (const ClusterRun& r : f.runs)
                if (r.first + r.count > fromCluster) return true;
            return false;
        },
        SIZE_MAX, files);
    return files;
}

// Stops at the first match, since one file is wanted. `file` is left untouched when nothing holds
// the cluster.
bool fileHolding(FatDefrag& defrag, uint64_t cluster, MapFile& file) {
    std::vector<MapFile> files;
    collectFiles(
        defrag, defrag.filesystem().getRootDirectory(), "", 0,
        [&](const MapFile& f) {
            for (const ClusterRun& r : f.runs)
                if (r.first <= cluster && cluster < r.first + r.count) return true;
            return false;
        },
        1, files);
    if (files.empty()) return false;
    file = files[0];
    return true;
}

namespace {

// The order matters. The values index kLooks and the count arrays, the legend follows them, and
// CrossLinked to Lost must stay contiguous because isDamage and several loops treat them as a
// range.
enum CellClass : uint8_t {
    Reserved,
    Fat,
    Root,
    Free,
    Used,
    File,
    Bad,
    Cut,
    CrossLinked,
    Loop,
    IntoFree,
    OutOfRange,
    Lost,
    Mixed,
    ClassCount
};

// `name` goes into the SVG's data-class attribute, while `label` is the wording people read in the
// legend and the damage line.
struct ClassLook {
    const char* name;
    const char* fill;
    const char* label;
};

// Rows are matched to CellClass by position alone. A class added without a row would leave null
// pointers at the end of the table, and a row out of place would mislabel cells.
const ClassLook kLooks[ClassCount] = {
    {"reserved", "#404040", "reserved sectors"},
    {"fat", "#8e44ad", "allocation tables"},
    {"root", "#e67e22", "root directory"},
    {"free", "#e8e8e8", "free"},
    {"used", "#4a90d9", "used"},
    {"file", "#d62728", "the named file"},
    {"bad", "#000000", "bad"},
    {"cut", "#fff3b0", "free, cut off"},
    {"cross-linked", "#ff00ff", "cross-linked"},
    {"loop", "#8b4513", "chain loops here"},
    {"into-free", "#00c0c0", "chain holds a free cluster"},
    {"out-of-range", "#ffa500", "links out of range or bad"},
    {"lost", "#2ca02c", "lost"},
    {"mixed", "#b0b0b0", "mixed"},
};

bool isDamage(uint8_t cls) { return cls >= CrossLinked && cls <= Lost; }

uint8_t damageClass(FatCheck::Damage damage) {
    switch (damage) {
    case FatCheck::Damage::CrossLinked: return CrossLinked;
    case FatCheck::Damage::Loop: return Loop;
    case FatCheck::Damage::IntoFree: return IntoFree;
    case FatCheck::Damage::OutOfRange: return OutOfRange;
    case FatCheck::Damage::Lost: return Lost;
    }
    // Any damage value without a case of its own is drawn as an ordinary used cluster.
    return Used;
}

// With these values the grid is 640 wide, or 660 with both margins, and at most 64 rows high,
// since 4096 cells fill 64 rows of 64.
const unsigned kColumns = 64;
const unsigned kCell = 10;
const unsigned kMargin = 10;
const uint64_t kMaxCells = 4096;
const size_t kLineLength = 96;
const size_t kMaxRunLines = 6;
const size_t kMaxMovedLines = 12;

// Gives the number of units needed, not a rounded value: 33 sectors at 8 to a cluster are 5
// clusters. A unit of 0 returns the value unchanged instead of dividing by zero.
uint64_t roundUp(uint64_t value, uint64_t unit) { return unit ? (value + unit - 1) / unit : value; }

// Lines of at most kLineLength characters, broken at blanks, at most kMaxRunLines of them.
std::vector<std::string> wrapRuns(const std::string& runText) {
    std::vector<std::string> runLines;
    size_t at = 0;
    while (at < runText.size() && runLines.size() < kMaxRunLines) {
        size_t end = std::min(runText.size(), at + kLineLength);
        if (end < runText.size()) {
            // The search may match the blank at `end` itself, so a run that finishes exactly at
            // the limit stays on its line. Without a blank after `at`, the text is cut at the
            // limit.
            size_t space = runText.rfind(' ', end);
            if (space != std::string::npos && space > at) end = space;
        }
        runLines.push_back(runText.substr(at, end - at));
        // Skips the blank at the break, so that the next line does not begin with it.
        at = end < runText.size() && runText[end] == ' ' ? end + 1 : end;
    }
    // Text can be left over only when the loop stopped at kMaxRunLines, so runLines is not empty
    // here and back() is valid. The dots come on top of the line limit.
    if (at < runText.size()) runLines.back() += " ...";
    return runLines;
}

// One unit per cluster-sized piece of the volume, classed; the data clusters start at firstData.
struct MapUnits {
    std::vector<uint8_t> units;
    // FAT cluster c is found at units[firstData + c - 2]; the units before this index stand for
    // the areas ahead of the data.
    size_t firstData = 0;
    uint64_t clusters = 0;
    // Indexed by CellClass, with one count for each damaged cluster inside the mapped range.
    uint64_t damageCounts[ClassCount] = {};
};

// Paints in layers, where a later one replaces an earlier one: the state from the FAT, then the
// root directory's chain, then the highlighted files, then damage. Changing the order changes what
// wins when a cluster belongs to more than one.
MapUnits classifyUnits(FatDefrag& defrag, const MapContent& content, VolumeFigures& figures) {
    FatFilesystem& fs = defrag.filesystem();
    // A cluster size of 0 is taken as 1, so the divisions into units remain valid.
    const uint64_t spc = fs.sectorsPerCluster() ? fs.sectorsPerCluster() : 1;
    const uint64_t reservedSectors = fs.bpb().reservedSectorCount();
    const uint64_t rootStart = fs.firstRootSector();
    const uint64_t dataStart = fs.getDataStart();
    MapUnits map;
    // The smaller count keeps every later FAT lookup and unit index within both the defragmenter's
    // range and the file system's.
    const uint64_t clusters = map.clusters = std::min<uint64_t>(defrag.getClusterCount(), fs.getClusterCount());
    std::vector<uint8_t>& units = map.units;

    // The areas before the data, each rounded up to whole clusters so that one cell is one cluster.
    units.insert(units.end(), roundUp(reservedSectors, spc), Reserved);
    // These are unsigned values, so the start of an area is compared before subtracting; an
    // inconsistent layout then gives no units instead of a huge number.
    units.insert(units.end(), roundUp(rootStart > reservedSectors ? rootStart - reservedSectors : 0, spc), Fat);
    units.insert(units.end(), roundUp(dataStart > rootStart ? dataStart - rootStart : 0, spc), Root);
    const size_t firstData = map.firstData = units.size();
    figures = VolumeFigures();
    figures.clusters = clusters;
    figures.bytesPerCluster = fs.getBytesPerCluster();
    uint64_t freeRun = 0;
    for (uint64_t i = 0; i < clusters; ++i) {
        uint32_t value = fs.getFat(static_cast<uint32_t>(i + 2));
        uint8_t cls = value == 0 ? Free : fs.isBadCluster(value) ? Bad : Used;
        if (cls == Free) {
            ++figures.freeClusters;
            // The run grows across consecutive free clusters and is reset by a used or bad one.
            // The largest is updated at each step, so a run reaching the volume's end is counted
            // as well.
            if (++freeRun > figures.largestFreeRun) figures.largestFreeRun = freeRun;
        } else {
            freeRun = 0;
        }
        if (cls == Bad) ++figures.badClusters;
        // The class changes only after counting, so free clusters that will be cut off still
        // belong to freeClusters and largestFreeRun.
        if (cls == Free && content.cutFrom && i + 2 >= content.cutFrom) cls = Cut;
        units.push_back(cls);
    }
    // A root directory in the data area (FAT32) is drawn as the root too (the fixed root has no
    // first cluster); the walk ends at the chain's end, a cluster outside the volume, or after as
    // many steps as there are clusters.
    uint32_t c = fs.rootDirectoryCluster();
    for (uint64_t steps = 0; steps < clusters && fs.isDataCluster(c) && c - 2 < clusters; ++steps) {
        units[firstData + c - 2] = Root;
        c = fs.getFat(c);
        if (fs.isEndOfChain(c)) break;
    }
    for (const MapFile& f : content.files)
        for (const ClusterRun& r : f.runs)
            for (uint64_t c = r.first; c < r.first + r.count; ++c)
                if (c >= 2 && c - 2 < clusters) units[firstData + c - 2] = File;
    for (const FatCheck::DamagedCluster& d : content.damage) {
        // The test against 2 comes first because the subtraction after it would wrap for clusters
        // 0 and 1.
        if (d.cluster < 2 || d.cluster - 2 >= clusters) continue;
        uint8_t& unit = units[firstData + d.cluster - 2];
        // A cluster reported more than once keeps its first kind of damage and is counted once.
        if (isDamage(unit)) continue;
        unit = damageClass(d.damage);
        ++map.damageCounts[unit];
    }
    return map;
}

// perCell units to a cell: the class more than half of them have, else mixed.
std::vector<uint8_t> groupCells(const std::vector<uint8_t>& units, uint64_t perCell) {
    // `perCell` must be at least 1, or the loop would not advance. The last cell may hold fewer
    // units and is judged by its own size.
    std::vector<uint8_t> cells;
    for (size_t at = 0; at < units.size(); at += perCell) {
        size_t end = std::min<size_t>(units.size(), at + perCell);
        unsigned counts[ClassCount] = {};
        for (size_t i = at; i < end; ++i) ++counts[units[i]];
        uint8_t cls = Mixed;
        // More than half is required, so at most one class can qualify. Of four units, three used
        // ones make the cell used, while two used and two free leave it mixed.
        for (uint8_t k = 0; k < ClassCount; ++k)
            if (2 * counts[k] > end - at) cls = k;
        // Damage is never outvoted: the cell shows its most frequent kind.
        unsigned most = 0;
        // One looping cluster among many used ones is enough to show a loop. On a tie the kind
        // that comes first in CellClass wins, because only a greater count replaces it.
        for (uint8_t k = CrossLinked; k <= Lost; ++k)
            if (counts[k] > most) most = counts[k], cls = k;
        cells.push_back(cls);
    }
    return cells;
}

// The volume's own classes are listed even when the picture has none of them; the named file, the
// cut, damage and mixed cells appear only when the content or scale can produce them.
std::vector<SvgWriter::LegendEntry> legendFor(const MapContent& content, const MapUnits& map, uint64_t perCell) {
    std::vector<SvgWriter::LegendEntry> legend;
    for (uint8_t k = 0; k < ClassCount; ++k) {
        if (k == File && content.files.empty()) continue;
        if (k == Cut && !content.cutFrom) continue;
        if (isDamage(k) && !map.damageCounts[k]) continue;
        if (k == Mixed && perCell == 1) continue;
        legend.push_back({k == File && content.moved ? "files the shrink moves" : kLooks[k].label, kLooks[k].fill});
    }
    return legend;
}

// The figures under the grid: the volume, its free space, the cut, the damage.
std::vector<std::string> figureLines(const MapContent& content, const MapUnits& map, const VolumeFigures& figures,
                                     uint64_t perCell) {
    const uint64_t clusters = map.clusters;
    // The type is derived from the number of clusters alone, using the two FAT thresholds, and not
    // from a name stored on the volume.
    const char* type = clusters < FatBpb::kFat16MinClusters ? "FAT12" : clusters < FatBpb::kFat32MinClusters ? "FAT16" : "FAT32";
    std::vector<std::string> lines;
    lines.push_back(std::string(type) + ", " + std::to_string(clusters) + " clusters of " +
                    std::to_string(figures.bytesPerCluster) + " bytes, " + std::to_string(perCell) +
                    (perCell == 1 ? " cluster" : " clusters") + " per cell");
    lines.push_back("free: " + std::to_string(figures.freeClusters) + " clusters (" +
                    std::to_string(figures.freeClusters * figures.bytesPerCluster) + " bytes), largest free run " +
                    std::to_string(figures.largestFreeRun) + " clusters" +
                    (figures.badClusters ? ", bad: " + std::to_string(figures.badClusters) + " clusters" : std::string()));
    // The last cluster's number is clusters + 1. With 1000 clusters and a cut from 902, the line
    // names 902-1001, and 1000 + 2 - 902 gives 100 clusters. A cut beyond the end adds no line.
    if (content.cutFrom && content.cutFrom - 2 < clusters)
        lines.push_back("the shrink cuts off clusters " + std::to_string(content.cutFrom) + "-" +
                        std::to_string(clusters + 1) + " (" + std::to_string(clusters + 2 - content.cutFrom) +
                        " clusters)");
    std::string damageLine;
    for (uint8_t k = CrossLinked; k <= Lost; ++k)
        if (map.damageCounts[k])
            damageLine += (damageLine.empty() ? "damage: " : ", ") + std::to_string(map.damageCounts[k]) + " " +
                          kLooks[k].label;
    if (!damageLine.empty()) lines.push_back(damageLine + " (clusters; see varnovp check)");
    return lines;
}

// Cells of one class next to each other on a row are one rectangle.
void drawCells(SvgWriter& svg, const std::vector<uint8_t>& cells, unsigned gridTop) {
    // A rectangle never crosses a row's edge: equal cells 60 to 70 become 60-63 and 64-70. The
    // first starts at x 610 and is 39 wide, the missing unit being the gap to its neighbour.
    for (size_t at = 0; at < cells.size();) {
        size_t end = at + 1;
        while (end < cells.size() && cells[end] == cells[at] && end % kColumns != 0) ++end;
        int64_t x = kMargin + static_cast<int64_t>(at % kColumns) * kCell;
        int64_t y = gridTop + static_cast<int64_t>(at / kColumns) * kCell;
        svg.rect(x, y, static_cast<int64_t>(end - at) * kCell - 1, kCell - 1, kLooks[cells[at]].fill,
                 {{"data-class", kLooks[cells[at]].name},
                  {"data-cells", std::to_string(at) + "-" + std::to_string(end - 1)}});
        at = end;
    }
}

void drawRuns(SvgWriter& svg, int64_t y, const MapFile& file, const std::string& runText,
              const std::vector<std::string>& runLines) {
    uint64_t total = 0;
    for (const ClusterRun& r : file.runs) total += r.count;
    // The attribute carries the complete run list, even where the visible lines were shortened by
    // wrapRuns.
    svg.beginGroup({{"id", "runs"}, {"data-path", file.path}, {"data-runs", runText}});
    svg.text(kMargin, y, file.path + ": " + std::to_string(file.runs.size()) +
                             (file.runs.size() == 1 ? " run, " : " runs, ") + std::to_string(total) + " clusters");
    for (const std::string& line : runLines) {
        y += 16;
        svg.text(kMargin, y, line, {{"font-family", "monospace"}});
    }
    svg.endGroup();
}

// Every moved file's runs as data; the first few as text.
void drawMoved(SvgWriter& svg, int64_t y, const MapContent& content) {
    // With a cut set, the files are described as reaching beyond the new end; without one, they
    // are described as already moved.
    SvgAttributes group = {{"id", "moved"}, {"data-files", std::to_string(content.files.size())}};
    if (content.cutFrom) group.push_back({"data-cut-from", std::to_string(content.cutFrom)});
    svg.beginGroup(group);
    svg.text(kMargin, y, std::to_string(content.files.size()) +
                             (content.files.size() == 1 ? " file or directory" : " files and directories") +
                             (content.cutFrom ? " with clusters beyond the new end" : " moved from the cut-off end"));
    for (size_t i = 0; i < content.files.size(); ++i) {
        const MapFile& file = content.files[i];
        std::string runs = formatRuns(file.runs);
        // Each file gets its group, also past kMaxMovedLines where no text is drawn, so a reader
        // of the SVG's data finds them all.
        svg.beginGroup({{"data-path", file.path}, {"data-runs", runs}});
        if (i < kMaxMovedLines) {
            y += 16;
            std::string line = file.path + ": " + runs;
            if (line.size() > kLineLength) line = line.substr(0, kLineLength) + " ...";
            svg.text(kMargin, y, line, {{"font-family", "monospace"}});
        }
        svg.endGroup();
    }
    // For 13 files this gives a heading, 12 lines and "... and 1 more", the 14 lines that
    // volumeMapSvg reserves.
    if (content.files.size() > kMaxMovedLines) {
        y += 16;
        svg.text(kMargin, y, "... and " + std::to_string(content.files.size() - kMaxMovedLines) + " more");
    }
    svg.endGroup();
}

}  // namespace

std::string volumeMapSvg(FatDefrag& defrag, const MapContent& content, VolumeFigures& figures) {
    // Only the first file gets its runs printed, although every file in the content is painted in
    // the grid. `named` and `moved` exclude each other, so their text blocks can start at the same
    // height.
    const bool named = !content.files.empty() && !content.moved;
    const MapUnits map = classifyUnits(defrag, content, figures);
    // Rounding up keeps the grid within kMaxCells: 10000 units give 3 per cell and 3334 cells,
    // which take 53 rows.
    const uint64_t perCell = map.units.size() > kMaxCells ? roundUp(map.units.size(), kMaxCells) : 1;
    const std::vector<uint8_t> cells = groupCells(map.units, perCell);

    const uint64_t rows = roundUp(cells.size(), kColumns);
    const unsigned width = 2 * kMargin + kColumns * kCell;
    const unsigned gridTop = 34;
    const std::vector<SvgWriter::LegendEntry> legend = legendFor(content, map, perCell);
    // The 4 must match the entries per row passed to svg.legend, and the 18 used in figuresTop
    // must match that function's default row height, or the figures would overlap the legend.
    const unsigned legendRows = static_cast<unsigned>(roundUp(legend.size(), 4));
    const std::string runText = named ? formatRuns(content.files[0].runs) : std::string();
    const std::vector<std::string> runLines = named ? wrapRuns(runText) : std::vector<std::string>();
    const std::vector<std::string> lines = figureLines(content, map, figures, perCell);
    size_t movedLines = 0;
    // One line for the heading, then one per listed file, with one extra for the "more" line when
    // there are too many.
    if (content.moved) movedLines = 1 + std::min(content.files.size(), kMaxMovedLines + 1);
    const unsigned textLines = static_cast<unsigned>(lines.size() + (named ? 1 + runLines.size() : 0) + movedLines);
    const unsigned figuresTop = gridTop + static_cast<unsigned>(rows) * kCell + 14 + legendRows * 18 + 6;
    const unsigned height = figuresTop + 16 * textLines + kMargin;

    SvgWriter svg(width, height, content.title);
    svg.text(kMargin, 20, content.title, {{"font-size", "14"}, {"font-weight", "bold"}});
    // Units are clusters; the first data cluster (2) is unit `data-first-cluster-unit`.
    svg.beginGroup({{"id", "cells"},
                    {"data-clusters-per-cell", std::to_string(perCell)},
                    {"data-units", std::to_string(map.units.size())},
                    {"data-first-cluster-unit", std::to_string(map.firstData)}});
    drawCells(svg, cells, gridTop);
    svg.endGroup();
    svg.legend(kMargin, gridTop + static_cast<int64_t>(rows) * kCell + 10, legend, 4, 160);

    svg.beginGroup({{"id", "figures"},
                    {"data-free-clusters", std::to_string(figures.freeClusters)},
                    {"data-largest-free-run", std::to_string(figures.largestFreeRun)}});
    // `y` runs on from the figures, so the runs or moved files start on the line after the last
    // figure.
    int64_t y = figuresTop;
    for (const std::string& line : lines) {
        svg.text(kMargin, y, line);
        y += 16;
    }
    svg.endGroup();
    if (named) drawRuns(svg, y, content.files[0], runText, runLines);
    if (content.moved) drawMoved(svg, y, content);
    return svg.finish();
}

bool writeHostFile(const std::string& path, const std::string& text, std::string& problem) {
    // Binary mode keeps line ends as they are on Windows too, so the same picture gives the same
    // bytes. An existing file is emptied by the open, and a failed write does not remove what was
    // written.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved at once because fclose may change errno before the message is built.
    int saved = errno;
    // Buffered data may reach the disk only on closing, so a full disk can first show here. If the
    // write had already failed, its error is the one reported.
    if (std::fclose(f) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) problem = path + ": " + std::strerror(saved);
    return written;
}

}  // namespace Cli
}  // namespace Varno
