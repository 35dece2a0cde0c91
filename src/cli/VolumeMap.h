// Where a FAT volume's clusters lie, as figures and as an SVG picture: the areas before the data,
// free, used and bad clusters, one file's runs or the files a shrink moves, and the damage a
// check found. Shared by map, defrag and shrink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/FatCheck.h"
#include "filesystem/FatDefrag.h"

namespace Varno {
namespace Cli {

struct ClusterRun {
    uint64_t first;  // FAT cluster number
    uint64_t count;
};

// The runs of a stream, adjacent extents joined; false with the error when its map cannot be read
// or holds a cluster twice (a damaged chain).
bool listRuns(Filesystem::FilesystemDefrag& defrag, const Filesystem::StreamPtr& stream, std::vector<ClusterRun>& runs,
              Filesystem::FilesystemError& error);

// Runs as mtools' mshowfat shows them: <first-last>, or <cluster> for a run of one.
std::string formatRuns(const std::vector<ClusterRun>& runs);

// The stream of the file or directory PATH ("/DIR/FILE" or "DIR\FILE"); null with the result code
// and a message printed when a component is missing or its cluster map cannot be had.
Filesystem::StreamPtr findStream(Filesystem::FatDefrag& defrag, const std::string& path, int& code);

struct VolumeFigures {
    uint64_t clusters = 0;      // data clusters
    uint64_t freeClusters = 0;
    uint64_t badClusters = 0;
    uint64_t largestFreeRun = 0;
    uint64_t bytesPerCluster = 0;
};

struct MapFile {
    std::string path;
    std::vector<ClusterRun> runs;
};

// What a picture shows besides the volume's own areas and clusters.
struct MapContent {
    std::string title;
    // The files highlighted: the one named (map, defrag), or those a shrink moves.
    std::vector<MapFile> files;
    bool moved = false;
    // The first FAT cluster a shrink cuts off (0: none): the free clusters from it are drawn so.
    uint64_t cutFrom = 0;
    std::vector<Filesystem::FatCheck::DamagedCluster> damage;
};

// Every file and directory with a cluster at or after `fromCluster` (FAT number), with its
// runs; directories below 64 levels are not visited.
std::vector<MapFile> filesReaching(Filesystem::FatDefrag& defrag, uint64_t fromCluster);
// The first file or directory (in the same walk) whose chain holds `cluster`; false when none does.
bool fileHolding(Filesystem::FatDefrag& defrag, uint64_t cluster, MapFile& file);

// The picture: the volume as a grid of cells (one per cluster, or a fixed share of them on a
// large volume, drawn as the class most of them have, else "mixed"; a cell with a damaged
// cluster shows the damage), a legend and the figures. The volume ends at the defragmenter's
// cluster count. `figures` receives what the picture shows.
std::string volumeMapSvg(Filesystem::FatDefrag& defrag, const MapContent& content, VolumeFigures& figures);

// Writes `text` to the host file `path`; false with errno's text in `problem` when it cannot.
bool writeHostFile(const std::string& path, const std::string& text, std::string& problem);

}  // namespace Cli
}  // namespace Varno
