// Where a FAT volume's clusters lie, as figures and as an SVG picture: the areas before the data,
// free, used and bad clusters, and one file's runs. Shared by map and defrag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/FatDefrag.h"

namespace Varno {
namespace Cli {

struct ClusterRun {
    uint64_t first;  // FAT cluster number
    uint64_t count;
};

// The runs of a stream, adjacent extents joined; false with the error when its map cannot be read.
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

// The picture: the volume as a grid of cells (one per cluster, or a fixed share of them on a
// large volume, drawn as the class most of them have, else "mixed"), a legend and the figures.
// `runs` are the named file's (none: `path` empty). `figures` receives what the picture shows.
std::string volumeMapSvg(Filesystem::FatDefrag& defrag, const std::string& title, const std::string& path,
                         const std::vector<ClusterRun>& runs, VolumeFigures& figures);

// Writes `text` to the host file `path`; false with errno's text in `problem` when it cannot.
bool writeHostFile(const std::string& path, const std::string& text, std::string& problem);

}  // namespace Cli
}  // namespace Varno
