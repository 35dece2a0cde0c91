// varnovp make-vp SIZE CONFIG [--no-write-mbr]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CommandArguments.h"
#include "cli/ImageVolume.h"
#include "cli/Progress.h"
#include "cli/Subcommand.h"
#include "service/ProcessState.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

int runMakeVirtualPartition(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("make-vp", arguments, {}, {"no-write-mbr"}, args)) return kUsageError;
    if (!checkCount("make-vp", args.positional, 2, 2)) return kUsageError;
    if (!ansiArguments("make-vp", args)) return kUsageError;
    unsigned size = 0;
    if (!parseMegabytes("make-vp", args.positional[0], size)) return kUsageError;
    const bool writeMbr = !args.has("no-write-mbr");
    // The library says how many bytes lie ahead once it knows the file's size.
    int code = withProgress("make-vp", 0, [&] { return makeVirtualPartition(size, args.positional[1].c_str(), writeMbr); });
    if (code != 0) {
        printFailure(code);
        printMachineHint(code);
        return code;
    }
    const Service::VirtualPartitionState& state = Service::virtualPartitionState();
    const unsigned long long start = state.partitionStartSector, end = state.partitionEndSector;
    std::printf("slot %u (partition %u of the disk, as sfdisk and fdisk number it): sectors %llu-%llu (%llu sectors), "
                "at byte %lu of the partition file; sector 0 %s\n",
                static_cast<unsigned>(state.slot), static_cast<unsigned>(state.slot) + 1, start, end - 1, end - start,
                static_cast<unsigned long>(state.fileOffset), writeMbr ? "written" : "left as it was");
    return 0;
}

const Subcommand makeVirtualPartitionCommand = {
    "make-vp", "SIZE CONFIG [--no-write-mbr]", "prepare the boot disk to boot DOS from a virtual partition",
    "The whole preparation in one call: creates VAVADURE.DAT of SIZE megabytes (at least 6,\n"
    "rounded up to whole cylinders) in the root of the boot volume and makes it contiguous,\n"
    "points the highest free slot of the boot disk's partition table at it, builds a FAT16\n"
    "volume labelled -VPSVRBOOT- in it from the DOS boot configuration file CONFIG (with the\n"
    "sector 0 as it was, as MBR.BIN), makes that slot the active one, puts the library's boot\n"
    "program into sector 0 and writes it to the boot disk. With --no-write-mbr everything but\n"
    "that last write is done.\n"
    "\n"
    "On success prints the slot, the partition's first and last sector on the disk and where it\n"
    "starts inside VAVADURE.DAT. Paths are paths of the PC that --machine describes; its drive\n"
    "C: must be a partition of one of its disks (see the README).\n"
    "The exit status is the result code (see varnovp codes).\n",
    runMakeVirtualPartition};
SubcommandRegistration registration(makeVirtualPartitionCommand);

}  // namespace

}  // namespace Cli
}  // namespace Varno
