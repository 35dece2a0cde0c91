// varnovp defrag-vp SIZE
#include <cstdio>
#include <string>
#include <vector>

#include "cli/BootDiskGuard.h"
#include "cli/CommandArguments.h"
#include "cli/Subcommand.h"
#include "service/ProcessState.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// A usage error returns before the guard or the library is reached, so a mistyped size never leads
// to a question or a write.
int runDefragVirtualPartition(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("defrag-vp", arguments, {}, {"yes"}, args)) return kUsageError;
    // Exactly one positional argument is required, which is what makes args.positional[0] below a
    // valid access.
    if (!checkCount("defrag-vp", args.positional, 1, 1)) return kUsageError;
    unsigned size = 0;
    if (!parseMegabytes("defrag-vp", args.positional[0], size)) return kUsageError;
    // Any nonzero status from the guard ends the command here, so this check has to stay ahead of
    // defragDefaultVirtualPartition, the call that changes the boot volume.
    if (int status = guardBootDiskWrite("defrag-vp", args, "creates VAVADURE.DAT on the boot volume and moves its clusters"))
        return status;
    int code = defragDefaultVirtualPartition(size);
    if (code != 0) {
        printFailure(code);
        return code;
    }
    // Without shared library state the start sector and geometry are not read; the only figure
    // reported is the size given on the command line.
    if (!libraryStateShared()) {
        std::printf("VAVADURE.DAT of %u MB (rounded up to whole cylinders) is contiguous on the boot volume\n", size);
        return 0;
    }
    const Service::VirtualPartitionState& state = Service::virtualPartitionState();
    // The casts fix the argument types to what %u and %lu expect, whatever integer types the
    // state's fields have.
    std::printf("%u MB from sector %lu of the boot volume; boot disk %lu heads, %lu sectors a track, %lu bytes a sector\n",
                static_cast<unsigned>(state.requestedSizeMegabytes), static_cast<unsigned long>(state.fileStartSector),
                static_cast<unsigned long>(state.heads), static_cast<unsigned long>(state.sectorsPerTrack),
                static_cast<unsigned long>(state.bytesPerSector));
    return 0;
}

const Subcommand defragVirtualPartitionCommand = {
    "defrag-vp", "SIZE [--yes]", "create VAVADURE.DAT on the boot volume and make it contiguous",
    "Creates VAVADURE.DAT of SIZE megabytes (at least 6, rounded up to whole cylinders of the\n"
    "boot disk) in the root of the boot volume, makes it contiguous and prints its size, its\n"
    "first sector (counted from the volume's data area) and the boot disk's geometry. The\n"
    "partition table is not touched: make-vp does the whole preparation.\n"
    "On Windows it asks first and saves sector 0, as write-mbr --help tells.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runDefragVirtualPartition};
// Constructing this object enters the command in the registry before main runs. The registry keeps
// the address, so the descriptor above has to live as long as the program.
SubcommandRegistration registration(defragVirtualPartitionCommand);

}  // namespace

}  // namespace Cli
}  // namespace Varno
