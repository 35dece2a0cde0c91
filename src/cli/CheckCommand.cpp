// varnovp check: the consistency check of a FAT image, and its lossless repair.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "filesystem/FatCheck.h"
#include "filesystem/FatFilesystem.h"
#include "service/CallFrame.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

namespace {

// Opens a FAT image, prints the problems FatCheck finds and, with --repair, lets the same FatCheck
// object mend them. The work runs inside runExport, which turns a caught failure into a result
// code. The lambda reports its own expected failures and passes the outcome out through `status`,
// so the code and the status are separate channels. The repair comes after the full listing,
// because it works on what run() has found.
int runCheck(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("check", arguments, {}, {"repair"}, args)) return kUsageError;
    if (!checkCount("check", args.positional, 1, 1)) return kUsageError;
    bool repair = args.has("repair");
    const std::string& image = args.positional[0];
    // Begins as failure, and one path alone, an empty problem list, sets it to 0. An image that
    // does not open or is not FAT therefore ends with 1 without further code.
    int status = 1;
    // The lambda returns success even after an error it has printed itself. A nonzero code below
    // thus means a failure with no message yet, and printFailure is not called twice for one
    // error.
    int code = Service::runExport(Service::FrameKind::noReport, Service::Result::abortReported, [&]() -> int {
        ImageVolume volume;
        if (int failed = volume.open(image, repair)) {
            printFailure(failed);
            return Service::Result::success;
        }
        // The cast gives null for a volume of another file system, which the test below reports.
        Filesystem::FatFilesystemPtr fat = Filesystem::FatFilesystemPtr::dynamicCast(volume.filesystem());
        if (!fat) {
            std::printf("%s: not a FAT volume\n", image.c_str());
            return Service::Result::success;
        }
        Filesystem::FatCheck check(*fat);
        const std::vector<std::string>& problems = check.run();
        for (const std::string& p : problems) std::printf("%s\n", p.c_str());
        if (problems.empty()) {
            std::printf("%s: no problem found\n", image.c_str());
            status = 0;
        } else {
            std::printf("%s: %zu problems found\n", image.c_str(), problems.size());
        }
        // Repairing does not change `status`: an image with three problems ends with 1 even when
        // all three were mended, and it takes a second run to get 0.
        if (repair && !problems.empty()) {
            for (const std::string& line : check.repair()) std::printf("repaired: %s\n", line.c_str());
            // Closed here, not left to the destructor, so that a failure raised while closing
            // still falls inside the frame and becomes a result code.
            volume.close();
        }
        // Into a pipe or file stdout is buffered, so the listing is pushed out before a later
        // message on stderr can overtake it.
        std::fflush(stdout);
        return Service::Result::success;
    });
    if (code != 0) {
        printFailure(code);
        return 1;
    }
    return status;
}

const Subcommand check = {
    "check", "IMAGE [--repair]", "check the consistency of a FAT image",
    "Reads the FAT volume in IMAGE and lists every problem found, one a line: the boot sector and\n"
    "FSInfo, the table copies, cluster chains (loops, cross-links, free, bad or out-of-range\n"
    "clusters, lost clusters) and directories (\".\" and \"..\", cycles, long-name slots and their\n"
    "checksums, short names, sizes against chains). The exit status is 0 when nothing was found,\n"
    "1 otherwise. Nothing is written unless --repair is given; it then fixes what loses no data:\n"
    "the table copies are made equal to the first, sizes larger than their chain are cut to it,\n"
    "chains longer than their file's size end where the size does (the clusters past it, which\n"
    "no reader reads, are freed), each lost chain is kept as a file FOUNDnnn.CHK in the root,\n"
    "and the FSInfo free count (FAT32) is set to what the table says.\n",
    runCheck};
SubcommandRegistration registration(check);

}  // namespace

}  // namespace Cli
}  // namespace Varno
