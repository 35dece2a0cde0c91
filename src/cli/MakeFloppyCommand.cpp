// varnovp make-floppy IMAGE CONFIG
#include <cstdio>

#include "cli/Arguments.h"
#include "cli/Subcommand.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

int runMakeFloppy(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("make-floppy", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("make-floppy", args.positional, 2, 2)) return kUsageError;
    if (!ansiArguments("make-floppy", args)) return kUsageError;
    int code = makeFloppyImage(args.positional[0].c_str(), args.positional[1].c_str());
    if (code != 0) printFailure(code);
    return code;
}

const Subcommand makeFloppy = {
    "make-floppy", "IMAGE CONFIG", "build a bootable 1.44 MB DOS floppy image from a boot configuration",
    "Reads the DOS boot configuration file CONFIG, gathers the DOS, driver and tool files it names\n"
    "from the template directory of the (emulated) PC, and writes them with the generated\n"
    "CONFIG.SYS and AUTOEXEC.BAT into IMAGE: a 1,474,560-byte FAT12 diskette image labelled\n"
    "CDBOOT, booted by the template's bootsect.dat. An existing IMAGE is replaced.\n"
    "\n"
    "Paths are paths of the PC that --machine describes (Windows paths, or relative to its\n"
    "current directory); without a machine file, POSIX paths work as they are.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runMakeFloppy};
SubcommandRegistration registration(makeFloppy);

}  // namespace

}  // namespace Cli
}  // namespace Varno
