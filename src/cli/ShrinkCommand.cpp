// varnovp shrink IMAGE SIZE [--check] [--keep-image-size]
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Arguments.h"
#include "cli/FatImageDefrag.h"
#include "cli/Subcommand.h"
#include "core/AtExitManager.h"
#include "core/GeneralException.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;

using namespace Filesystem;

// 0 done, else the result code; `newBytes` is the volume's new length (0: the file stays as it is).
int shrinkVolume(const ImageLocation& location, uint64_t size, bool checkOnly, uint64_t& newBytes) {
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
    if (cut == 0 && total * bps <= size) {
        std::printf("The volume is %llu bytes already: nothing to truncate\n",
                    static_cast<unsigned long long>(total * bps));
        newBytes = 0;
        return 0;
    }
    uint64_t sectors = 0;
    std::fflush(stdout);
    if (!defrag->truncate(cut * spc * bps, sectors, checkOnly)) {
        std::fflush(stdout);
        return Result::partitionFull;
    }
    // Success is only what the image holds: a write that fails here fails the command.
    if (!checkOnly) defrag->finish();
    newBytes = sectors * bps;
    std::printf("%s: %llu sectors (%llu bytes)\n", checkOnly ? "Would truncate to" : "Truncated to",
                static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(newBytes));
    return 0;
}

int runShrink(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("shrink", arguments, {"partition"}, {"check", "keep-image-size"}, args)) return kUsageError;
    if (!checkCount("shrink", args.positional, 2, 2)) return kUsageError;
    const std::vector<std::string>& positional = args.positional;
    const bool checkOnly = args.has("check"), keepImage = args.has("keep-image-size");
    uint64_t size = 0;
    if (!parseSize(positional[1], size))
        return usageError("shrink", "'" + positional[1] + "' is not a size (a number with K, M, G or S)");
    ImageLocation location;
    if (!locateImage(positional[0], location, readHostSector)) return kUsageError;
    const std::string& image = location.path;
    uint64_t newBytes = 0;
    try {
        Core::AtExitManager atExit;
        int status = shrinkVolume(location, size, checkOnly, newBytes);
        if (status != 0) return status;
    } catch (const Core::GeneralException& e) {
        // Every move made so far is complete; what stopped the walk is usually a damaged chain.
        std::fprintf(stderr, "varnovp: the truncation stopped (is the volume damaged? fsck.fat can tell): %s\n",
                     failureText(e).c_str());
        return Result::abortReported;
    }
    // A volume inside a larger file (IMAGE@@OFFSET, --partition) leaves the file as it is.
    if (checkOnly || keepImage || newBytes == 0 || location.offset != 0 || location.length != 0) return 0;
    // The volume and everything that held the file are gone: the file itself can shrink now.
    std::error_code failure;
    uint64_t length = std::filesystem::file_size(image, failure);
    if (!failure && length > newBytes) std::filesystem::resize_file(image, newBytes, failure);
    if (failure) {
        std::fprintf(stderr, "varnovp: the volume was truncated, but %s could not be shortened: %s\n", image.c_str(),
                     failure.message().c_str());
        return Result::targetNotWritten;
    }
    return 0;
}

const Subcommand shrink = {
    "shrink", "IMAGE SIZE [--check] [--keep-image-size]", "shrink a FAT image, moving files out of the cut-off end",
    "Makes the FAT12, FAT16 or FAT32 volume in the image file IMAGE at most SIZE bytes long (a\n"
    "whole number of clusters): every file and directory cluster beyond the new end is moved into\n"
    "free space below it, then the boot sector gets the smaller sector count and the image file\n"
    "is cut to it. SIZE takes a K, M or G suffix (powers of 1024) or S (512-byte sectors).\n"
    "\n"
    "  --check            compute and validate the moves and the new size, write nothing\n"
    "  --keep-image-size  leave the image file's length alone\n"
    "\n"
    "A volume can only shrink within its FAT type: a FAT16 volume keeps at least 4085 clusters\n"
    "and a FAT32 volume at least 65525. Files move as defrag moves them, so an interruption leaves\n"
    "every file whole (at worst lost clusters), and the volume gets its new size only once every\n"
    "move is on the disk. Exit status: 0 on success; 20 when the image cannot be opened or another\n"
    "process writes it, 30 when it holds no FAT volume, 42 when the volume cannot be truncated to\n"
    "SIZE (the reason is printed), 17 when the image file cannot be shortened, 12 for a caught\n"
    "failure, 64 for a usage error.\n",
    runShrink};

SubcommandRegistration registration(shrink);

}  // namespace

}  // namespace Cli
}  // namespace Varno
