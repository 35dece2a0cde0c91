// varnovp copy-to-boot HOST-FILE NAME [--dir D]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

int runCopyToBoot(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("copy-to-boot", arguments, {"dir"}, {}, args)) return kUsageError;
    if (!checkCount("copy-to-boot", args.positional, 2, 2)) return kUsageError;
    if (!ansiArguments("copy-to-boot", args, {"dir"})) return kUsageError;
    const std::string directory = args.value("dir");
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
