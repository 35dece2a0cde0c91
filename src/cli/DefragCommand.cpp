// varnovp defrag IMAGE PATH
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/FatImageDefrag.h"
#include "cli/Progress.h"
#include "cli/Subcommand.h"
#include "cli/VolumeMap.h"
#include "platform/TextEncoding.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;

using namespace Filesystem;

// Makes one file of a FAT image contiguous by moving its clusters into a single free run.
// defragImage does the work in order: locate and open the image, find the stream, list its runs,
// look for room, move, finish, and list the runs again. drawMap can draw the volume before and
// after, from the run list of that moment. runFatImageTool handles the command line and hands the
// parsed arguments to defragImage.
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The picture of the volume with the file's runs, when one was asked for.
bool drawMap(FatDefrag& defrag, const std::string& out, const std::string& title, const std::string& path,
             const std::vector<ClusterRun>& runs) {
    // No picture asked for counts as success, so callers can treat false as a failed write without
    // testing the option themselves.
    if (out.empty()) return true;
    MapContent content;
    content.title = title;
    content.files.push_back({path, runs});
    VolumeFigures figures;
    std::string problem;
    if (writeHostFile(out, volumeMapSvg(defrag, content, figures), problem)) return true;
    std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
    return false;
}

// The order of steps decides what a failure leaves behind. The first picture is written before
// anything moves, so if that fails the file still lies where it was; if the second fails, the file
// has already been moved and the exit status is nonzero all the same.
int defragImage(const std::string& argument, const std::string& path, const std::string& svgBefore,
                const std::string& svgAfter) {
    ImageLocation location;
    if (!locateImage(argument, location, readHostSector)) return kUsageError;
    const std::string& image = location.path;
    std::string problem;
    Core::CountedPtr<FatDefrag> defrag = openFatImage(image, problem, location.offset, location.length);
    if (!defrag) {
        std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
        return imageProblemCode(problem);
    }
    int code = 0;
    StreamPtr stream = findStream(*defrag, path, code);
    // findStream has set `code` to the reason when it gives null, so the code is returned as it
    // is.
    if (!stream) return code;
    FilesystemError error;
    std::vector<ClusterRun> runs;
    if (!listRuns(*defrag, stream, runs, error)) {
        std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(error.code()));
        return Result::targetNotWritten;
    }
    const std::string name = baseName(image);
    if (!drawMap(*defrag, svgBefore, name + " before defrag of " + path, path, runs)) return Result::targetNotWritten;
    std::printf("before: %s\n", formatRuns(runs).c_str());
    // Covers one run and also an empty file, which has no runs at all. Neither needs a move, but
    // the second picture is still drawn, so a caller who asked for it gets a file.
    if (runs.size() <= 1) {
        std::printf("after: %s (already contiguous)\n", formatRuns(runs).c_str());
        return drawMap(*defrag, svgAfter, name + " after defrag of " + path, path, runs) ? 0 : Result::targetNotWritten;
    }
    // The new run must hold the whole file: runs of 5 and 3 clusters need 8 free ones in a row.
    // The clusters the file occupies are in use and cannot count towards them.
    uint64_t total = 0;
    for (const ClusterRun& r : runs) total += r.count;
    uint64_t target = 0;
    if (!findFreeRun(*defrag, total, target)) {
        std::fprintf(stderr, "varnovp: %s: no free run of %llu clusters on the volume\n", path.c_str(),
                     static_cast<unsigned long long>(total));
        return Result::notContiguous;
    }
    // Progress is measured in bytes while the move counts clusters: 8 clusters of 4096 bytes make
    // a total of 32768. The value that comes back is the number of clusters moved.
    uint64_t moved = withProgress("defrag", total * defrag->filesystem().getBytesPerCluster(),
                                  [&] { return moveFileRun(*defrag, error, stream, 0, target, total); });
    // A short count marks a failure and also names the place: with 3 of 8 moved, clusters 0 to 2
    // of the file are done and the message names cluster 3.
    if (moved != total) {
        std::fprintf(stderr, "varnovp: %s: moving cluster %llu: %s\n", path.c_str(),
                     static_cast<unsigned long long>(moved), filesystemErrorText(error.code()));
        return Result::targetNotWritten;
    }
    // Success is only what the image holds: a write that fails here fails the command.
    defrag->finish();
    // The chain is read again instead of being worked out from `target`, so the printed runs and
    // the picture show what the volume holds after the move.
    if (!listRuns(*defrag, stream, runs, error)) {
        std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(error.code()));
        return Result::targetNotWritten;
    }
    std::printf("after: %s\n", formatRuns(runs).c_str());
    return drawMap(*defrag, svgAfter, name + " after defrag of " + path, path, runs) ? 0 : Result::targetNotWritten;
}

// The lambda in runDefrag reads positional[0] and positional[1] without a check of its own, so the
// two counts here must go on demanding both IMAGE and PATH.
const FatImageTool kDefragTool = {"defrag", {"partition", "svg-before", "svg-after"}, {}, 2, 2,
                                  {"svg-before", "svg-after"}, ""};

// The option values are passed on without asking whether they were given, since drawMap takes an
// empty name to mean no picture.
int runDefrag(const std::vector<std::string>& arguments) {
    return runFatImageTool(kDefragTool, arguments, [](const ParsedArguments& args) {
        return defragImage(args.positional[0], args.positional[1], args.value("svg-before"), args.value("svg-after"));
    });
}

const Subcommand defrag = {
    "defrag", "IMAGE PATH", "make one file or directory of a FAT image contiguous",
    "Moves the clusters of the file or directory PATH (for example /DOS/COMMAND.COM) of the FAT12,\n"
    "FAT16 or FAT32 volume in the image file IMAGE into the first free run that holds them all.\n"
    "Each batch of clusters is copied, then linked, then the file switches to it, and only then\n"
    "are the old clusters freed, each step on the disk before the next: an interruption leaves\n"
    "the old file or the new one whole, and at worst lost clusters. A directory's \".\" entry\n"
    "and its subdirectories' \"..\" entries follow it. The image is locked against a second\n"
    "writer while the command runs.\n"
    "\n"
    "Prints the cluster runs before and after, as <first-last> (FAT cluster numbers).\n"
    "\n"
    "options:\n"
    "  --svg-before OUT.svg  draw the volume with the file's runs before the move, as varnovp map\n"
    "                        --svg does\n"
    "  --svg-after OUT.svg   the same after the move (a file already contiguous: as it is)\n"
    "  --partition N         the volume of entry N (1-4) of the image's partition table\n"
    "\n"
    "Exit status: 0 on success; 20 when the image cannot be opened or another process writes it,\n"
    "30 when it holds no FAT volume, 19 when PATH does not exist, 4 when no free run holds the\n"
    "file, 17 when reading the chain or a move fails or a picture cannot be written (the before\n"
    "picture: nothing moved; the after picture: the file is moved), 12 for a caught failure (a\n"
    "write the host refuses), 64 for a usage error.\n",
    runDefrag};

SubcommandRegistration registration(defrag);

}  // namespace

}  // namespace Cli
}  // namespace Varno
