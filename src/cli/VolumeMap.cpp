#include "cli/VolumeMap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/SvgWriter.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "platform/TextEncoding.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

using namespace Filesystem;

bool listRuns(FilesystemDefrag& defrag, const StreamPtr& stream, std::vector<ClusterRun>& runs, FilesystemError& error) {
    std::vector<uint8_t> buffer(RetrievalPointers::Extents + 512 * RetrievalPointers::ExtentSize);
    runs.clear();
    uint64_t vcn = 0;
    for (;;) {
        bool complete = defrag.getRetrievalPointers(error, stream, vcn, buffer.data(), buffer.size());
        if (!complete && error.code() != FilesystemError::InsufficientResource) return false;
        uint32_t extents = le32(buffer.data() + RetrievalPointers::ExtentCount);
        uint64_t from = le64(buffer.data() + RetrievalPointers::StartingVcn);
        for (uint32_t e = 0; e < extents; ++e) {
            const uint8_t* x = buffer.data() + RetrievalPointers::Extents + e * RetrievalPointers::ExtentSize;
            uint64_t next = le64(x + RetrievalPointers::NextVcn);
            uint64_t cluster = le64(x + RetrievalPointers::Cluster) + 2;
            // A window boundary can split one run in two.
            if (!runs.empty() && runs.back().first + runs.back().count == cluster)
                runs.back().count += next - from;
            else
                runs.push_back({cluster, next - from});
            from = next;
        }
        if (complete || extents == 0) break;
        vcn = from;
    }
    error.clear();
    return true;
}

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

StreamPtr findStream(FatDefrag& defrag, const std::string& path, int& code) {
    FilesystemError error;
    DirectoryEntryPtr entry = defrag.filesystem().getRootDirectory();
    std::string part;
    std::vector<std::string> parts;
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

enum CellClass : uint8_t { Reserved, Fat, Root, Free, Used, File, Bad, Mixed, ClassCount };

struct ClassLook {
    const char* name;
    const char* fill;
    const char* label;
};

const ClassLook kLooks[ClassCount] = {
    {"reserved", "#404040", "reserved sectors"},
    {"fat", "#8e44ad", "allocation tables"},
    {"root", "#e67e22", "root directory"},
    {"free", "#e8e8e8", "free"},
    {"used", "#4a90d9", "used"},
    {"file", "#d62728", "the named file"},
    {"bad", "#000000", "bad"},
    {"mixed", "#b0b0b0", "mixed"},
};

const unsigned kColumns = 64;
const unsigned kCell = 10;
const unsigned kMargin = 10;
const uint64_t kMaxCells = 4096;
const size_t kLineLength = 96;
const size_t kMaxRunLines = 6;

uint64_t roundUp(uint64_t value, uint64_t unit) { return unit ? (value + unit - 1) / unit : value; }

}  // namespace

std::string volumeMapSvg(FatDefrag& defrag, const std::string& title, const std::string& path,
                         const std::vector<ClusterRun>& runs, VolumeFigures& figures) {
    FatFilesystem& fs = defrag.filesystem();
    const uint64_t spc = fs.sectorsPerCluster() ? fs.sectorsPerCluster() : 1;
    const uint64_t reservedSectors = fs.bpb().reservedSectorCount();
    const uint64_t rootStart = fs.firstRootSector();
    const uint64_t dataStart = fs.getDataStart();
    const uint64_t clusters = fs.getClusterCount();

    // The areas before the data, each rounded up to whole clusters so that one cell is one cluster.
    std::vector<uint8_t> units;
    units.insert(units.end(), roundUp(reservedSectors, spc), Reserved);
    units.insert(units.end(), roundUp(rootStart > reservedSectors ? rootStart - reservedSectors : 0, spc), Fat);
    units.insert(units.end(), roundUp(dataStart > rootStart ? dataStart - rootStart : 0, spc), Root);
    const size_t firstData = units.size();
    figures = VolumeFigures();
    figures.clusters = clusters;
    figures.bytesPerCluster = fs.getBytesPerCluster();
    uint64_t freeRun = 0;
    for (uint64_t i = 0; i < clusters; ++i) {
        uint32_t value = fs.getFat(static_cast<uint32_t>(i + 2));
        uint8_t cls = value == 0 ? Free : fs.isBadCluster(value) ? Bad : Used;
        if (cls == Free) {
            ++figures.freeClusters;
            if (++freeRun > figures.largestFreeRun) figures.largestFreeRun = freeRun;
        } else {
            freeRun = 0;
        }
        if (cls == Bad) ++figures.badClusters;
        units.push_back(cls);
    }
    // A root directory in the data area (FAT32) is drawn as the root too; the walk ends at the
    // chain's end, a cluster outside the volume, or after as many steps as there are clusters.
    if (!fs.hasFixedRoot()) {
        uint32_t c = fs.bpb().rootCluster();
        for (uint64_t steps = 0; steps < clusters && fs.isDataCluster(c); ++steps) {
            units[firstData + c - 2] = Root;
            c = fs.getFat(c);
            if (fs.isEndOfChain(c)) break;
        }
    }
    for (const ClusterRun& r : runs)
        for (uint64_t c = r.first; c < r.first + r.count; ++c)
            if (c >= 2 && c - 2 < clusters) units[firstData + c - 2] = File;

    const uint64_t perCell = units.size() > kMaxCells ? roundUp(units.size(), kMaxCells) : 1;
    std::vector<uint8_t> cells;
    for (size_t at = 0; at < units.size(); at += perCell) {
        size_t end = std::min<size_t>(units.size(), at + perCell);
        unsigned counts[ClassCount] = {};
        for (size_t i = at; i < end; ++i) ++counts[units[i]];
        uint8_t cls = Mixed;
        for (uint8_t k = 0; k < ClassCount; ++k)
            if (2 * counts[k] > end - at) cls = k;
        cells.push_back(cls);
    }

    const uint64_t rows = roundUp(cells.size(), kColumns);
    const unsigned width = 2 * kMargin + kColumns * kCell;
    const unsigned gridTop = 34;
    std::vector<SvgWriter::LegendEntry> legend;
    for (uint8_t k = 0; k < ClassCount; ++k) {
        if (k == File && path.empty()) continue;
        if (k == Mixed && perCell == 1) continue;
        legend.push_back({kLooks[k].label, kLooks[k].fill});
    }
    const unsigned legendRows = static_cast<unsigned>(roundUp(legend.size(), 4));
    const std::string runText = formatRuns(runs);
    std::vector<std::string> runLines;
    if (!path.empty()) {
        size_t at = 0;
        while (at < runText.size() && runLines.size() < kMaxRunLines) {
            size_t end = std::min(runText.size(), at + kLineLength);
            if (end < runText.size()) {
                size_t space = runText.rfind(' ', end);
                if (space != std::string::npos && space > at) end = space;
            }
            runLines.push_back(runText.substr(at, end - at));
            at = end < runText.size() && runText[end] == ' ' ? end + 1 : end;
        }
        if (at < runText.size()) runLines.back() += " ...";
    }
    const unsigned figuresTop = gridTop + static_cast<unsigned>(rows) * kCell + 14 + legendRows * 18 + 6;
    const unsigned height = figuresTop + 16 * static_cast<unsigned>(2 + (path.empty() ? 0 : 1 + runLines.size())) + kMargin;

    SvgWriter svg(width, height, title);
    svg.text(kMargin, 20, title, {{"font-size", "14"}, {"font-weight", "bold"}});
    // Units are clusters; the first data cluster (2) is unit `data-first-cluster-unit`.
    svg.beginGroup({{"id", "cells"},
                    {"data-clusters-per-cell", std::to_string(perCell)},
                    {"data-units", std::to_string(units.size())},
                    {"data-first-cluster-unit", std::to_string(firstData)}});
    // Cells of one class next to each other on a row are one rectangle.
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
    svg.endGroup();
    svg.legend(kMargin, gridTop + static_cast<int64_t>(rows) * kCell + 10, legend, 4, 160);

    const char* type = clusters < FatBpb::kFat16MinClusters ? "FAT12" : clusters < FatBpb::kFat32MinClusters ? "FAT16" : "FAT32";
    std::vector<std::string> lines;
    lines.push_back(std::string(type) + ", " + std::to_string(clusters) + " clusters of " +
                    std::to_string(figures.bytesPerCluster) + " bytes, " + std::to_string(perCell) +
                    (perCell == 1 ? " cluster" : " clusters") + " per cell");
    lines.push_back("free: " + std::to_string(figures.freeClusters) + " clusters (" +
                    std::to_string(figures.freeClusters * figures.bytesPerCluster) + " bytes), largest free run " +
                    std::to_string(figures.largestFreeRun) + " clusters" +
                    (figures.badClusters ? ", bad: " + std::to_string(figures.badClusters) + " clusters" : std::string()));
    svg.beginGroup({{"id", "figures"},
                    {"data-free-clusters", std::to_string(figures.freeClusters)},
                    {"data-largest-free-run", std::to_string(figures.largestFreeRun)}});
    int64_t y = figuresTop;
    for (const std::string& line : lines) {
        svg.text(kMargin, y, line);
        y += 16;
    }
    svg.endGroup();
    if (!path.empty()) {
        uint64_t total = 0;
        for (const ClusterRun& r : runs) total += r.count;
        svg.beginGroup({{"id", "runs"}, {"data-path", path}, {"data-runs", runText}});
        svg.text(kMargin, y, path + ": " + std::to_string(runs.size()) + (runs.size() == 1 ? " run, " : " runs, ") +
                                 std::to_string(total) + " clusters");
        for (const std::string& line : runLines) {
            y += 16;
            svg.text(kMargin, y, line, {{"font-family", "monospace"}});
        }
        svg.endGroup();
    }
    return svg.finish();
}

bool writeHostFile(const std::string& path, const std::string& text, std::string& problem) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int saved = errno;
    if (std::fclose(f) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) problem = path + ": " + std::strerror(saved);
    return written;
}

}  // namespace Cli
}  // namespace Varno
