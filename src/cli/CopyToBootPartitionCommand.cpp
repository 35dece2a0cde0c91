// varnovp copy-to-boot HOST-FILE NAME [--dir D]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "disk/DiskManager.h"
#include "disk/RootPartitionNodeManager.h"
#include "disk/VolumeContainer.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/FilesystemRecognition.h"
#include "service/CallFrame.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// The library copies only to an unmounted FAT12 volume at the front of the first disk and says 0
// otherwise; the command asks the same first, so that "nothing copied" is not a success.
std::string whyNothingWouldBeCopied() {
    // An empty string means that nothing stands in the way. Each test in the lambda sets a reason
    // and leaves at once, so the first obstacle met is the one reported.
    std::string why;
    // The frame's result code is not used. If the frame ends early with `why` still empty, the
    // command goes on and the export's own code decides the outcome.
    Service::runExport(Service::FrameKind::sharedReporter, 12, [&] {
        Disk::DiskManager& disks = Disk::getDiskManager();
        if (disks.getDriveCount() == 0) {
            // The hint about --machine is added only when neither the environment variable nor the
            // option has named a machine; otherwise an empty string is joined.
            why = "this PC has no fixed disk" +
                  std::string(std::getenv("VARNO_MACHINE") || machineNamed() ? "" : " (without --machine the PC is this computer, which has no emulated disks)");
            return 0;
        }
        Disk::getRootPartitionNodeManager().getRootNode(disks.getDrive(0));
        Disk::VolumeContainerManager containers;
        Disk::VolumeContainerPtr first = containers.getVolumeContainer(0);
        // front() below needs a volume to exist, so both a missing container and an empty list
        // have to leave here.
        if (!first || first->volumes().empty()) {
            why = "the first disk holds no volume";
            return 0;
        }
        const Disk::PartitionNodePtr volume = first->volumes().front().node;
        // Only the first volume counts: with FAT16 first and FAT12 second the command still
        // refuses. The mount test comes second, so a volume of another type is reported by its
        // type, mounted or not.
        if (Filesystem::FilesystemManager::instance().getFilesystemTypeNumber(volume) != Filesystem::TypeFat12)
            why = "the first volume of the first disk is not FAT12 (the boot partition that copy-to-boot fills is)";
        else if (Filesystem::FilesystemMounter::instance().isFilesystemMounted(volume))
            why = "the FAT12 boot partition is mounted by the system";
        return 0;
    });
    return why;
}

// kNothingDone keeps "nothing copied" apart from both success and the library's failure codes, so
// a script can tell the cases by exit status.
int runCopyToBoot(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("copy-to-boot", arguments, {"dir"}, {}, args)) return kUsageError;
    if (!checkCount("copy-to-boot", args.positional, 2, 2)) return kUsageError;
    if (!ansiArguments("copy-to-boot", args, {"dir"})) return kUsageError;
    const std::string why = whyNothingWouldBeCopied();
    if (!why.empty()) {
        std::fprintf(stderr, "varnovp copy-to-boot: nothing copied: %s\n", why.c_str());
        return kNothingDone;
    }
    // Kept in a named variable so that the pointer from c_str() stays valid during the call below.
    const std::string directory = args.value("dir");
    // A missing --dir goes in as a null pointer, not as an empty string, so the export can tell it
    // from a directory given as empty text. The target name is the third parameter, after the
    // directory.
    int code = copyFileToVarnoBootPartition(args.positional[0].c_str(), args.has("dir") ? directory.c_str() : nullptr,
                                            args.positional[1].c_str());
    if (code != 0) printFailure(code);
    return code;
}

const Subcommand copyToBoot = {
    "copy-to-boot", "HOST-FILE NAME [--dir D]", "add a file to the FAT12 boot partition of the first disk",
    "Copies HOST-FILE (a path of the PC that --machine describes) as NAME into the root, or\n"
    "into the existing directory D, of the first volume of the first disk, replacing a file of\n"
    "that name. The library copies only when that volume is FAT12 and not mounted by the\n"
    "system; otherwise it copies nothing and still returns 0.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runCopyToBoot};
SubcommandRegistration registration(copyToBoot);

}  // namespace

}  // namespace Cli
}  // namespace Varno
