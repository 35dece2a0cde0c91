// varnovp read-mbr, write-mbr, find-slot and detect-dynamic: the boot disk's sector 0 and the
// partition tables of the disks, one export each.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/BootDiskGuard.h"
#include "cli/CommandArguments.h"
#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// Four subcommands that each pass one 512-byte sector, or nothing, to one library export and end
// with its result code. Data goes from a sector file into a vector and on to the export, or back
// the other way. Arguments and input files are checked before the export is called, so a usage
// error ends the command before the library has touched a disk. The static registrations at the
// end make the four known to the program.
int runReadMbr(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!positionals("read-mbr", "OUT-FILE", arguments, 1, args)) return kUsageError;
    std::vector<unsigned char> sector(512, 0);
    int code = readBootDriveMBR(sector.data());
    if (code != 0) {
        printFailure(code);
        return code;
    }
    // A failure to write the output file has no library code and ends with 1; the library's own
    // codes are returned above.
    return writeSectorFile("read-mbr", args.positional[0], sector) ? 0 : 1;
}

// The input file is read and its size checked before the guard runs, so a missing or wrongly sized
// file ends the command before the person is asked anything. The guard must stay ahead of
// writeBootDriveMBR, because it saves the sector that this call replaces.
int runWriteMbr(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("write-mbr", arguments, {}, {"yes"}, args)) return kUsageError;
    if (!checkCount("write-mbr", args.positional, 1, 1)) return kUsageError;
    std::vector<unsigned char> sector;
    if (!readSectorFile("write-mbr", args.positional[0], sector)) return kUsageError;
    if (int status = guardBootDiskWrite("write-mbr", args, "writes " + args.positional[0] + " to sector 0 of the boot disk"))
        return status;
    // The export receives a bare pointer and no length, so the vector must hold 512 bytes here.
    // readSectorFile guarantees that by refusing files of other sizes.
    int code = writeBootDriveMBR(sector.data());
    if (code != 0) printFailure(code);
    return code;
}

// MBR-FILE is both input and output: the export changes the sector in memory and the result goes
// back over the same file. On other failure codes the file is left as it was and no slot is
// printed.
int runFindSlot(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!positionals("find-slot", "MBR-FILE", arguments, 1, args)) return kUsageError;
    std::vector<unsigned char> sector;
    if (!readSectorFile("find-slot", args.positional[0], sector)) return kUsageError;
    // Starts at -1, the value printed for "no slot", so the output is defined even if the export
    // leaves the variable alone.
    int slot = -1;
    int code = findFreeSlot(sector.data(), &slot);
    // With no free slot the stale entries have still been cleared.
    if (code == 0 || code == Service::Result::noFreeSlot) {
        // The file is written before the slot is printed, so a script that reads a slot number can
        // rely on the file already holding the cleared table.
        if (!writeSectorFile("find-slot", args.positional[0], sector)) return 1;
        std::printf("%d\n", slot);
    }
    if (code != 0) printFailure(code);
    return code;
}

// Two of the codes are answers and not failures: dynamicDiskFound and 0 each print a line on
// stdout, and the rest go to printFailure. The code is returned in either case, so a found dynamic
// disk gives a nonzero exit status.
int runDetectDynamic(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!positionals("detect-dynamic", "", arguments, 0, args)) return kUsageError;
    int code = detectDynamicDisk();
    if (code == Service::Result::dynamicDiskFound)
        std::printf("a disk holds a dynamic-disk partition (type 42)\n");
    else if (code == 0)
        std::printf("no dynamic disk\n");
    else
        printFailure(code);
    return code;
}

const Subcommand readMbr = {
    "read-mbr", "OUT-FILE", "save the boot disk's sector 0 to a file",
    "Reads sector 0 of the boot disk (sector 1 behind a disk overlay) into OUT-FILE, a file of\n"
    "this computer (not of the emulated PC), 512 bytes.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runReadMbr};
const Subcommand writeMbr = {
    "write-mbr", "IN-FILE [--yes]", "write a saved 512-byte sector 0 back to the boot disk",
    "Writes IN-FILE, a 512-byte file of this computer, as sector 0 of the boot disk (sector 1\n"
    "behind a disk overlay), for example the MBR.BIN that make-vp keeps in the virtual\n"
    "partition, to undo the preparation. A file of another size is refused.\n"
    "\n"
    "On Windows, where the disk is this PC's own, it asks first on the console (--yes: do not\n"
    "ask; without a console --yes is needed) and saves the sector it replaces to a new file in\n"
    "the current directory, whose path it prints with the command line that puts it back.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runWriteMbr};
const Subcommand findSlot = {
    "find-slot", "MBR-FILE", "clear earlier virtual partitions from a saved sector 0 and choose a slot",
    "Reads MBR-FILE (512 bytes, a file of this computer), clears the partition-table entries\n"
    "whose partition on the boot disk is an earlier virtual partition (volume label\n"
    "-VPSVRBOOT-), writes the sector back to MBR-FILE and prints the highest empty slot (0-3),\n"
    "or -1 with exit status 8 when none is empty.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runFindSlot};
const Subcommand detectDynamic = {
    "detect-dynamic", "", "tell whether some disk holds a dynamic-disk partition",
    "Looks at the partition table in sector 0 of every disk. The exit status is 26 when an\n"
    "entry has type 42 (a dynamic disk), 0 when none has, 23 on a failure.\n",
    runDetectDynamic};
// The Subcommand constants stand above this array because objects of one source file are
// initialised in the order of their definition.
SubcommandRegistration registrations[] = {SubcommandRegistration(readMbr), SubcommandRegistration(writeMbr),
                                          SubcommandRegistration(findSlot), SubcommandRegistration(detectDynamic)};

}  // namespace

}  // namespace Cli
}  // namespace Varno
