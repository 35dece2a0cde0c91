// varnovp make-floppy IMAGE CONFIG
#include <cstdio>

#include "cli/Arguments.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "dosenv/DosBootConfiguration.h"
#include "service/CallFrame.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// A configuration in which no section is recognised (a typo, an empty file) makes a floppy with
// an empty CONFIG.SYS: not an error of the library, but worth a word.
void warnWithoutSections(const std::string& configuration) {
    // Becomes true only when the file loads and yields no packages. If loading fails, it stays
    // false and no warning appears, because the result of runExport is not looked at: this check
    // must not change the outcome of the command.
    bool empty = false;
    Service::runExport(Service::FrameKind::sharedReporter, 12, [&] {
        DosBootConfiguration loaded;
        empty = loaded.load(configuration) && loaded.packages().empty();
        return 0;
    });
    // The path was converted to the ANSI code page for the export, so it goes back to the locale's
    // encoding for printing.
    if (empty)
        std::fprintf(stderr, "varnovp make-floppy: warning: %s has no section that a configuration knows ([DOS],\n"
                             "[NETWORK-TCP], [CD_ROM], [SCSI], [VARNO], ...; a header needs its closing ']'): the\n"
                             "floppy holds the boot files with an empty CONFIG.SYS\n",
                     ansiToLocale(configuration).c_str());
}

int runMakeFloppy(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("make-floppy", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("make-floppy", args.positional, 2, 2)) return kUsageError;
    // Comes after the count check and before the library call, whose narrow paths are in the ANSI
    // code page.
    if (!ansiArguments("make-floppy", args)) return kUsageError;
    int code = makeFloppyImage(args.positional[0].c_str(), args.positional[1].c_str());
    if (code != 0) {
        printFailure(code);
        printMachineHint(code);
        return code;
    }
    // Runs only after the floppy was built, and the exit status stays 0 even if it warns.
    warnWithoutSections(args.positional[1]);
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
// Constructing this static object enters the command in the registry during static initialization,
// before main runs, so no central list has to name it.
SubcommandRegistration registration(makeFloppy);

}  // namespace

}  // namespace Cli
}  // namespace Varno
