// varnovp construct-vp PARTITION-FILE REGISTRY-FILE MBR-FILE [--prompt TEXT] [--size MB [--write-mbr]]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/BootDiskGuard.h"
#include "cli/CommandArguments.h"
#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "service/MbrHandling.h"
#include "service/VirtualPartitionPlacement.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// The steps that come before the construction in the same process: sector 0 read, the file made,
// a slot chosen and the entry made (modifyMBR saves that sector to `mbrFile`).
int prepare(unsigned size, const std::string& mbrFile, std::vector<unsigned char>& sector, int& slot) {
    // The exports get a bare pointer, so the vector must have its full 512 bytes before the first
    // call.
    sector.assign(512, 0);
    // Each step runs only if the one before returned 0, and the first failing code is the result.
    // The same buffer goes through three of the calls: readBootDriveMBR fills it, findFreeSlot
    // clears old entries in it, and modifyMBR works on that cleared table. The caller then gets it
    // back for the final write.
    int code = readBootDriveMBR(sector.data());
    if (code == 0) code = defragDefaultVirtualPartition(size);
    if (code == 0) code = findFreeSlot(sector.data(), &slot);
    if (code == 0) code = modifyMBR(sector.data(), mbrFile.c_str());
    return code;
}

// Runs in a fixed order: arguments, guard, preparation, construction, check on disk, and last the
// write of sector 0. The MBR file changes its part with the options: with --size, prepare() writes
// it before the construction reads it; without --size it is input only and has to be there
// already.
int runConstructVirtualPartition(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("construct-vp", arguments, {"prompt", "size"}, {"write-mbr", "yes"}, args)) return kUsageError;
    if (!checkCount("construct-vp", args.positional, 3, 3)) return kUsageError;
    if (!ansiArguments("construct-vp", args, {"prompt"})) return kUsageError;
    // `sector` and `slot` are filled by prepare(), which runs only with --size. Without this test
    // --write-mbr would reach enableSlot with an empty vector and slot -1.
    if (args.has("write-mbr") && !args.has("size")) return usageError("construct-vp", "--write-mbr needs --size");
    const std::string& partition = args.positional[0];
    const std::string& registry = args.positional[1];
    const std::string& mbr = args.positional[2];
    std::vector<unsigned char> sector;
    int slot = -1;
    if (args.has("size")) {
        unsigned size = 0;
        // Parsed ahead of the guard, so that a mistyped size ends as a usage error before anyone
        // is asked to agree.
        if (!parseMegabytes("construct-vp", args.value("size"), size)) return kUsageError;
        // The check before the write reads where the partition lies, which a DLL keeps to itself.
        if (args.has("write-mbr") && !libraryStateShared())
            return usageError("construct-vp", "--write-mbr is not offered where the library is a DLL of its own: "
                                              "make-vp does the whole preparation");
        // Asked once, for the file creation and the later sector write together, which is why no
        // second guard stands before writeBootDriveMBR. It is also asked without --write-mbr,
        // because prepare() already changes the boot volume.
        if (int status = guardBootDiskWrite("construct-vp", args,
                                            "creates VAVADURE.DAT on the boot volume and enters it in sector 0"))
            return status;
        if (int code = prepare(size, mbr, sector, slot)) {
            printFailure(code);
            return code;
        }
    }
    // The prompt has an export of its own; without the option the call with three paths is used
    // and no prompt text is passed.
    int code = args.has("prompt") ? constructVirtualPartition1(partition.c_str(), registry.c_str(), mbr.c_str(),
                                                               args.value("prompt").c_str())
                                  : constructVirtualPartition(partition.c_str(), registry.c_str(), mbr.c_str());
    // Sector 0 is written last, and only when construction and the check both gave 0. If either
    // fails, the boot disk still has its former partition table, and the exit status is the
    // failing step's code.
    if (code == 0 && args.has("write-mbr")) {
        // The entry must name the sectors the partition was written to, as the disk shows them.
        code = Service::verifyPartitionOnDiskInFrame();
        if (code == 0) {
            // Changes the sector in memory only. The MBR file was saved earlier by modifyMBR, so
            // that copy does not carry this change.
            Service::enableSlot(sector.data(), slot);
            code = writeBootDriveMBR(sector.data());
        }
    }
    if (code != 0) printFailure(code);
    return code;
}

const Subcommand constructVirtualPartitionCommand = {
    "construct-vp", "PARTITION-FILE REGISTRY-FILE MBR-FILE [--prompt TEXT] [--size MB [--write-mbr]] [--yes]",
    "fill a virtual partition file from the template directory beside the program",
    "Formats the virtual partition inside PARTITION-FILE as FAT16 (boot code from\n"
    "incoming\\dos\\bootsect.dat) and fills it from the template directory beside the host\n"
    "program (the machine's `module`): the DOS system files of incoming\\dos\\, the network\n"
    "driver of incoming\\template\\ in \\NET, the imaging tool in \\VARNO, CONFIG.SYS and\n"
    "AUTOEXEC.BAT, and REGISTRY-FILE and MBR-FILE in the root as VRREGUPD.REG and MBR.BIN;\n"
    "the volume is labelled -VPSVRBOOT-. --prompt sets the DOS prompt of AUTOEXEC.BAT.\n"
    "\n"
    "Where the partition lies inside the file comes from the steps before it in the same\n"
    "process. --size runs them first, as a front end calls them one by one: reads the boot\n"
    "disk's sector 0, creates VAVADURE.DAT of MB megabytes on the boot volume and makes it\n"
    "contiguous, clears earlier virtual partitions from the table, enters the new one into the\n"
    "highest free slot and saves that sector as MBR-FILE (which then goes in as MBR.BIN);\n"
    "PARTITION-FILE is then the boot volume's VAVADURE.DAT (see boot-path). --write-mbr makes\n"
    "the slot active and writes the sector, with the library's boot program, to the boot disk.\n"
    "Without --size the range is empty, and the library refuses it. On Windows --size asks\n"
    "first and saves sector 0, as write-mbr --help tells; --write-mbr is make-vp's there.\n"
    "Paths are paths of the PC that --machine describes.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runConstructVirtualPartition};
SubcommandRegistration registration(constructVirtualPartitionCommand);

}  // namespace

}  // namespace Cli
}  // namespace Varno
