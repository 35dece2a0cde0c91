// varnovp map IMAGE [PATH] [--svg OUT.svg]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/FatImageDefrag.h"
#include "cli/Subcommand.h"
#include "cli/VolumeMap.h"
#include "filesystem/FatCheck.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;

// Only a forward slash separates here: "images/dos.img" gives "dos.img", and a path without a
// slash comes back whole.
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int mapImage(const std::string& argument, const std::string& path, const std::string& svgPath) {
    ImageLocation location;
    // The location serves only to give the title the file's path without an offset or partition
    // suffix; the volume itself is opened from the whole argument below.
    if (!locateImage(argument, location, readHostSector)) return kUsageError;
    int code = 0;
    // A null result leaves the reason in `code`, as findStream does further down, so both are
    // returned as they are.
    Core::CountedPtr<Filesystem::FatDefrag> defrag = openFatImageForReading(argument, code);
    if (!defrag) return code;
    MapContent content;
    content.title = "map of " + baseName(location.path) + (path.empty() ? std::string() : " with " + path);
    if (!path.empty()) {
        Filesystem::StreamPtr stream = findStream(*defrag, path, code);
        if (!stream) return code;
        Filesystem::FilesystemError error;
        // PATH becomes files[0], an entry that exists only when a path was given; the last line of
        // the output relies on the same condition.
        content.files.push_back({path, {}});
        if (!listRuns(*defrag, stream, content.files[0].runs, error)) {
            std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), Filesystem::filesystemErrorText(error.code()));
            return Result::targetNotWritten;
        }
    }
    // The check has to run before the picture is drawn, because its damaged clusters are part of
    // the content that volumeMapSvg draws. The printed damage count comes from the same list.
    Filesystem::FatCheck check(defrag->filesystem());
    check.run();
    content.damage = check.damagedClusters();
    VolumeFigures figures;
    // Called even without --svg, since it also fills `figures`, from which the lines below are
    // printed.
    std::string svg = volumeMapSvg(*defrag, content, figures);
    std::string problem;
    // The picture is written before the figures are printed, so a failed write leaves only the
    // error message and no output that looks like a success.
    if (!svgPath.empty() && !writeHostFile(svgPath, svg, problem)) {
        std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
        return Result::targetNotWritten;
    }
    std::printf("clusters: %llu of %llu bytes\n", static_cast<unsigned long long>(figures.clusters),
                static_cast<unsigned long long>(figures.bytesPerCluster));
    // The bytes are derived from the cluster count: 100 free clusters of 2048 bytes print as
    // 204800 bytes.
    std::printf("free: %llu clusters (%llu bytes)\n", static_cast<unsigned long long>(figures.freeClusters),
                static_cast<unsigned long long>(figures.freeClusters * figures.bytesPerCluster));
    std::printf("largest free run: %llu clusters\n", static_cast<unsigned long long>(figures.largestFreeRun));
    // The lines for bad and damaged clusters appear only when there are such clusters, so a script
    // that reads the output must not expect them.
    if (figures.badClusters) std::printf("bad: %llu clusters\n", static_cast<unsigned long long>(figures.badClusters));
    if (!content.damage.empty())
        std::printf("damaged: %zu clusters (varnovp check names them)\n", content.damage.size());
    if (!path.empty()) std::printf("runs: %s\n", formatRuns(content.files[0].runs).c_str());
    return 0;
}

// The limits 1 and 2 go with IMAGE and the optional PATH. A further option has to be listed here
// as well as read in runMap.
const FatImageTool kMapTool = {"map", {"partition", "svg"}, {}, 1, 2, {"svg"}, ""};

int runMap(const std::vector<std::string>& arguments) {
    return runFatImageTool(kMapTool, arguments, [](const ParsedArguments& args) {
        // PATH and --svg are both optional, and mapImage takes an empty string as "not given" for
        // either: no runs are listed, or no picture is written.
        return mapImage(args.positional[0], args.positional.size() > 1 ? args.positional[1] : std::string(),
                        args.value("svg"));
    });
}

const Subcommand map = {
    "map", "IMAGE [PATH] [--svg OUT.svg]", "show where the clusters of a FAT image lie, as figures and a picture",
    "Reads the FAT12, FAT16 or FAT32 volume in the image file IMAGE (IMAGE@@OFFSET or --partition N\n"
    "for one inside a partitioned image) and prints its data clusters, the free space and the\n"
    "largest free run; with PATH (for example /DOS/COMMAND.COM), also the file's cluster runs as\n"
    "<first-last> (FAT cluster numbers). The image is only read (a read-only file will do, and a\n"
    "writer may hold it meanwhile, though its work may then show half done).\n"
    "\n"
    "options:\n"
    "  --svg OUT.svg   also draw the volume as an SVG picture in OUT.svg: a grid of cells in\n"
    "                  volume order (reserved sectors, allocation tables, root directory, free,\n"
    "                  used and bad clusters, PATH's runs highlighted, and the chain damage\n"
    "                  varnovp check finds: cross-linked clusters, loops, free clusters in a\n"
    "                  chain, links out of the data area, lost clusters), a legend and the figures.\n"
    "                  A volume of more than 4096 clusters shares them out evenly over at most\n"
    "                  4096 cells; a cell shows the class most of its clusters have, else\n"
    "                  \"mixed\" (damage always shows). The same volume gives the same bytes.\n"
    "  --partition N   the volume of entry N (1-4) of the image's partition table\n"
    "\n"
    "Exit status: 0 on success; 20 when the image cannot be opened, 30 when it holds no FAT\n"
    "volume, 19 when PATH does not exist, 17 when the file's chain cannot be read or OUT.svg\n"
    "cannot be written, 12 for a caught failure, 64 for a usage error.\n",
    runMap};

// Registers the command during static initialization, so it has to follow the definition of `map`
// above.
SubcommandRegistration registration(map);

}  // namespace

}  // namespace Cli
}  // namespace Varno
