// varnovp make-vp SIZE CONFIG [--no-write-mbr]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/BootDiskGuard.h"
#include "cli/CommandArguments.h"
#include "cli/ImageVolume.h"
#include "cli/Progress.h"
#include "cli/Subcommand.h"
#include "service/ProcessState.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// Where the library keeps its record to itself: the active entry of sector 0 as the disk holds it.
int reportFromSectorZero(bool written) {
    // Gives the slot from the disk itself, for use when the library's own record cannot be read.
    // It returns 0 on every path, because the preparation has already succeeded and only the
    // amount of detail differs.
    std::vector<unsigned char> sector(512, 0);
    // With `written` false the sector is not read at all: the disk still holds the old table,
    // whose active entry would describe some other partition.
    if (!written || readBootDriveMBR(sector.data()) != 0) {
        std::printf("VAVADURE.DAT prepared; sector 0 %s\n", written ? "written" : "left as it was");
        return 0;
    }
    for (unsigned slot = 0; slot < 4; ++slot) {
        // The partition table starts at byte 446 and has four entries of 16 bytes; 0x80 in the
        // first byte marks the active one, which the preparation has just set.
        const unsigned char* entry = sector.data() + 446 + 16 * slot;
        if (entry[0] != 0x80) continue;
        // Start and count are little-endian 32-bit values. The top byte is widened before its
        // shift, since a value of 0x80 or more shifted by 24 does not fit a signed int. A start of
        // 63 and a count of 2048 print as sectors 63-2110.
        const unsigned long long start = entry[8] | entry[9] << 8 | entry[10] << 16 | static_cast<unsigned long long>(entry[11]) << 24;
        const unsigned long long count = entry[12] | entry[13] << 8 | entry[14] << 16 | static_cast<unsigned long long>(entry[15]) << 24;
        std::printf("slot %u (partition %u of the disk, as sfdisk and fdisk number it): sectors %llu-%llu (%llu sectors); "
                    "sector 0 written\n",
                    slot, slot + 1, start, start + count - 1, count);
        return 0;
    }
    // Reached when none of the four entries is active, so there is no slot to name.
    std::printf("VAVADURE.DAT prepared; sector 0 written\n");
    return 0;
}

int runMakeVirtualPartition(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    // "yes" is accepted here but not read in this function; it reaches guardBootDiskWrite through
    // `args`.
    if (!parseArguments("make-vp", arguments, {}, {"no-write-mbr", "yes"}, args)) return kUsageError;
    if (!checkCount("make-vp", args.positional, 2, 2)) return kUsageError;
    if (!ansiArguments("make-vp", args)) return kUsageError;
    unsigned size = 0;
    if (!parseMegabytes("make-vp", args.positional[0], size)) return kUsageError;
    const bool writeMbr = !args.has("no-write-mbr");
    // The guard stands after the argument checks, so a usage error is told before any question,
    // and ahead of the library call, so a nonzero status ends the command with the disk untouched.
    // The text passed in depends on whether sector 0 will be written.
    if (int status = guardBootDiskWrite("make-vp", args,
                                        writeMbr ? "prepares the boot disk (VAVADURE.DAT and a new sector 0)"
                                                 : "creates and fills VAVADURE.DAT on the boot volume"))
        return status;
    // The library says how many bytes lie ahead once it knows the file's size.
    int code = withProgress("make-vp", 0, [&] { return makeVirtualPartition(size, args.positional[1].c_str(), writeMbr); });
    if (code != 0) {
        printFailure(code);
        printMachineHint(code);
        return code;
    }
    // The slot and the sectors are read from the library's state only if this process shares it;
    // otherwise they have to come from sector 0.
    if (!libraryStateShared()) return reportFromSectorZero(writeMbr);
    const Service::VirtualPartitionState& state = Service::virtualPartitionState();
    // The end sector is exclusive, unlike the count-based form above: 63 and 2111 print as sectors
    // 63-2110, 2048 in total. Slots count from 0 and partition numbers from 1, hence the added 1.
    const unsigned long long start = state.partitionStartSector, end = state.partitionEndSector;
    std::printf("slot %u (partition %u of the disk, as sfdisk and fdisk number it): sectors %llu-%llu (%llu sectors), "
                "at byte %lu of the partition file; sector 0 %s\n",
                static_cast<unsigned>(state.slot), static_cast<unsigned>(state.slot) + 1, start, end - 1, end - start,
                static_cast<unsigned long>(state.fileOffset), writeMbr ? "written" : "left as it was");
    return 0;
}

const Subcommand makeVirtualPartitionCommand = {
    "make-vp", "SIZE CONFIG [--no-write-mbr] [--yes]", "prepare the boot disk to boot DOS from a virtual partition",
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
    "C: must be a partition of one of its disks (see the README). On Windows the disk is this\n"
    "PC's own: it asks first and saves sector 0, as write-mbr --help tells.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runMakeVirtualPartition};
SubcommandRegistration registration(makeVirtualPartitionCommand);

}  // namespace

}  // namespace Cli
}  // namespace Varno
