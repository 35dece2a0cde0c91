// varnovp shrink IMAGE SIZE [--check] [--keep-image-size]
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Arguments.h"
#include "cli/FatImageDefrag.h"
#include "cli/Progress.h"
#include "cli/Subcommand.h"
#include "cli/VolumeMap.h"
#include "core/GeneralException.h"
#include "filesystem/FatTableReader.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;

using namespace Filesystem;

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct ShrinkPictures {
    std::string before;  // the file names, empty when not asked for
    std::string after;
    std::string afterSvg;  // drawn once the volume is truncated, written once the file is cut
    std::string afterProblem;
};

// The picture before the moves: the clusters the shrink cuts off and the files with clusters
// there. False (printed) when it cannot be written.
bool drawBefore(FatDefrag& defrag, const std::string& image, const std::string& size, uint64_t cutFrom,
                const ShrinkPictures& pictures, std::vector<MapFile>& moved) {
    if (cutFrom && !(pictures.before.empty() && pictures.after.empty())) moved = filesReaching(defrag, cutFrom);
    if (pictures.before.empty()) return true;
    MapContent content;
    content.title = baseName(image) + " before shrink to " + size;
    content.files = moved;
    content.moved = true;
    content.cutFrom = cutFrom;
    VolumeFigures figures;
    std::string problem;
    if (writeHostFile(pictures.before, volumeMapSvg(defrag, content, figures), problem)) return true;
    std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
    return false;
}

// The picture after: the smaller volume with the moved files where they are now; false with the
// reason when a moved file's chain cannot be read any more.
bool drawAfter(FatDefrag& defrag, const std::string& image, const std::string& size, const std::vector<MapFile>& moved,
               ShrinkPictures& pictures) {
    MapContent content;
    content.title = baseName(image) + " after shrink to " + size;
    content.moved = true;
    for (const MapFile& file : moved) {
        int code = 0;
        StreamPtr stream = findStream(defrag, file.path, code);
        FilesystemError error;
        MapFile now{file.path, {}};
        if (!stream || !listRuns(defrag, stream, now.runs, error)) {
            pictures.afterProblem = file.path + ": its chain cannot be read after the move, so no picture was drawn";
            return false;
        }
        content.files.push_back(now);
    }
    VolumeFigures figures;
    pictures.afterSvg = volumeMapSvg(defrag, content, figures);
    return true;
}

// The bytes of the clusters in use past the first `keep`: what a truncation moves.
uint64_t bytesBeyond(FatFilesystem& fs, uint64_t keep, uint64_t clusters) {
    uint64_t used = 0;
    FatTableReader table(fs);
    for (uint64_t c = keep + 2; c < clusters + 2; ++c) {
        uint32_t value = table.get(static_cast<uint32_t>(c));
        if (value != 0 && !fs.isBadCluster(value)) ++used;
    }
    return used * fs.getBytesPerCluster();
}

// 0 done, else the result code; `newBytes` is the volume's new length (0: the file stays as it is).
int shrinkVolume(const ImageLocation& location, uint64_t size, const std::string& sizeText, bool checkOnly,
                 ShrinkPictures& pictures, uint64_t& newBytes) {
    const std::string& image = location.path;
    std::string problem;
    Core::CountedPtr<FatDefrag> defrag = openFatImage(image, problem, location.offset, location.length);
    if (!defrag) {
        std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
        return imageProblemCode(problem);
    }
    FatFilesystem& fs = defrag->filesystem();
    const uint64_t bps = fs.bytesPerSector();
    const uint64_t spc = fs.sectorsPerCluster();
    const uint64_t clusters = defrag->getClusterCount();
    const uint64_t wantedSectors = size / bps;
    if (wantedSectors <= fs.getDataStart() + spc) {
        std::fprintf(stderr, "varnovp: %llu bytes cannot hold the volume's tables and a cluster\n",
                     static_cast<unsigned long long>(size));
        return Result::partitionFull;
    }
    const uint64_t keep = (wantedSectors - fs.getDataStart()) / spc;
    const uint64_t cut = keep < clusters ? clusters - keep : 0;
    const uint64_t total = fs.bpb().totalSectors();
    std::vector<MapFile> moved;
    if (!drawBefore(*defrag, image, sizeText, cut ? keep + 2 : 0, pictures, moved)) return Result::targetNotWritten;
    if (cut == 0 && total * bps <= size) {
        std::printf("The volume is %llu bytes already: nothing to truncate\n",
                    static_cast<unsigned long long>(total * bps));
        newBytes = 0;
        if (!pictures.after.empty()) drawAfter(*defrag, image, sizeText, moved, pictures);
        return 0;
    }
    uint64_t sectors = 0;
    std::fflush(stdout);
    // What the truncation prints waits while a bar is on the line, then comes out as it was.
    std::ostringstream held;
    const bool bar = progressWanted() && !checkOnly;
    if (bar) defrag->setOutput(held);
    bool truncated = withProgress(bar ? "shrink" : nullptr, bar ? bytesBeyond(fs, keep, clusters) : 0,
                                  [&] { return defrag->truncate(cut * spc * bps, sectors, checkOnly); });
    defrag->setOutput(std::cout);
    std::fputs(held.str().c_str(), stdout);
    if (!truncated) {
        std::fflush(stdout);
        return Result::partitionFull;
    }
    // Success is only what the image holds: a write that fails here fails the command.
    if (!checkOnly) defrag->finish();
    newBytes = sectors * bps;
    std::printf("%s: %llu sectors (%llu bytes)\n", checkOnly ? "Would truncate to" : "Truncated to",
                static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(newBytes));
    if (!pictures.after.empty()) drawAfter(*defrag, image, sizeText, moved, pictures);
    return 0;
}

// What is left once the volume and the frame holding its handles are closed: cutting the image
// file (Windows refuses to shorten a file that a handle still holds) and the after picture.
struct ShrinkResult {
    std::string image;
    uint64_t cutTo = 0;  // 0: the file stays as it is
    ShrinkPictures pictures;
};

int shrinkImage(const ParsedArguments& args, ShrinkResult& result) {
    const std::vector<std::string>& positional = args.positional;
    const bool checkOnly = args.has("check"), keepImage = args.has("keep-image-size");
    uint64_t size = 0;
    if (!parseSize(positional[1], size))
        return usageError("shrink", "'" + positional[1] + "' is not a size (a number with K, M, G or S)");
    ShrinkPictures& pictures = result.pictures;
    pictures.before = args.value("svg-before");
    pictures.after = args.value("svg-after");
    if (checkOnly && !pictures.after.empty())
        return usageError("shrink", "--svg-after draws a shrink that was done, not one --check computes");
    ImageLocation location;
    if (!locateImage(positional[0], location, readHostSector)) return kUsageError;
    uint64_t newBytes = 0;
    int status = shrinkVolume(location, size, positional[1], checkOnly, pictures, newBytes);
    if (status != 0) return status;
    // A volume inside a larger file (IMAGE@@OFFSET, --partition) leaves the file as it is.
    if (!checkOnly && !keepImage && newBytes != 0 && location.offset == 0 && location.length == 0) {
        result.image = location.path;
        result.cutTo = newBytes;
    }
    return 0;
}

int finishShrink(const ShrinkResult& result) {
    if (result.cutTo != 0) {
        // The volume and everything that held the file are gone: the file itself can shrink now.
        std::error_code failure;
        uint64_t length = std::filesystem::file_size(result.image, failure);
        if (!failure && length > result.cutTo) std::filesystem::resize_file(result.image, result.cutTo, failure);
        if (failure) {
            std::fprintf(stderr, "varnovp: the volume was truncated, but %s could not be shortened: %s\n",
                         result.image.c_str(), failure.message().c_str());
            return Result::targetNotWritten;
        }
    }
    const ShrinkPictures& pictures = result.pictures;
    std::string problem = pictures.afterProblem;
    if (!pictures.after.empty() && (!problem.empty() || !writeHostFile(pictures.after, pictures.afterSvg, problem))) {
        std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
        return Result::targetNotWritten;
    }
    return 0;
}

// Every move made so far is complete; what stops the walk is usually a damaged chain.
const FatImageTool kShrinkTool = {"shrink",
                                  {"partition", "svg-before", "svg-after"},
                                  {"check", "keep-image-size"},
                                  2,
                                  2,
                                  {"svg-before", "svg-after"},
                                  "the truncation stopped (is the volume damaged? fsck.fat can tell): "};

int runShrink(const std::vector<std::string>& arguments) {
    ShrinkResult result;
    int status = runFatImageTool(kShrinkTool, arguments,
                                 [&](const ParsedArguments& args) { return shrinkImage(args, result); });
    return status != 0 ? status : finishShrink(result);
}

const Subcommand shrink = {
    "shrink", "IMAGE SIZE [--check] [--keep-image-size] [--svg-before OUT.svg] [--svg-after OUT.svg]",
    "shrink a FAT image, moving files out of the cut-off end",
    "Makes the FAT12, FAT16 or FAT32 volume in the image file IMAGE at most SIZE bytes long (a\n"
    "whole number of clusters): every file and directory cluster beyond the new end is moved into\n"
    "free space below it, then the boot sector gets the smaller sector count and the image file\n"
    "is cut to it. SIZE takes a K, M or G suffix (powers of 1024) or S (512-byte sectors).\n"
    "\n"
    "  --check            compute and validate the moves and the new size, write nothing\n"
    "  --keep-image-size  leave the image file's length alone\n"
    "  --svg-before OUT.svg  draw the volume before the moves, as varnovp map --svg does, with the\n"
    "                     free clusters the shrink cuts off and the files and directories that\n"
    "                     have clusters there highlighted (their runs listed)\n"
    "  --svg-after OUT.svg   the smaller volume after the shrink, the same files where they are\n"
    "                     now (not with --check)\n"
    "  --partition N      the volume of entry N (1-4) of the image's partition table\n"
    "\n"
    "A volume can only shrink within its FAT type: a FAT16 volume keeps at least 4085 clusters\n"
    "and a FAT32 volume at least 65525. Files move as defrag moves them, so an interruption leaves\n"
    "every file whole (at worst lost clusters), and the volume gets its new size only once every\n"
    "move is on the disk. Exit status: 0 on success; 20 when the image cannot be opened or another\n"
    "process writes it, 30 when it holds no FAT volume, 42 when the volume cannot be truncated to\n"
    "SIZE (the reason is printed), 17 when the image file cannot be shortened or a picture\n"
    "cannot be written (the before picture: nothing moved; the after picture: the volume is\n"
    "shrunk), 12 for a caught failure, 64 for a usage error.\n",
    runShrink};

SubcommandRegistration registration(shrink);

}  // namespace

}  // namespace Cli
}  // namespace Varno
