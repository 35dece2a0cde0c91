// varnovp extract-logs DEST
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CommandArguments.h"
#include "cli/Subcommand.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// Forwards DEST, the single positional argument, to extractLogFilesFromVirtualPartition, and
// registers that as the extract-logs subcommand; the call's result code becomes the exit status
// unchanged.
int runExtractLogs(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    // Both checks end in kUsageError before any extraction starts, and positional[0] may be read
    // below only because exactly one argument was demanded here.
    if (!positionals("extract-logs", "DEST", arguments, 1, args)) return kUsageError;
    if (!ansiArguments("extract-logs", args)) return kUsageError;
    int code = extractLogFilesFromVirtualPartition(args.positional[0].c_str());
    if (code != 0) printFailure(code);
    return code;
}

const Subcommand extractLogs = {
    "extract-logs", "DEST", "append the DOS environment's logs from the virtual partition to a file",
    "Finds the FAT volume inside VAVADURE.DAT on the boot volume, and appends to DEST a line\n"
    "with the operation its script describes and whether every step completed (1 or 0), then\n"
    "each log file, the script, AUTOEXEC.BAT and CONFIG.SYS under a header of its own (and the\n"
    "files the registry value AdditionalFilesToExtract names). Files that are missing are left\n"
    "out; without a virtual partition nothing is appended and the status is 0.\n"
    "DEST is a path of the PC that --machine describes.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runExtractLogs};
// Built during static initialisation, in definition order within this file, so it must stay below
// extractLogs, which it takes.
SubcommandRegistration registration(extractLogs);

}  // namespace

}  // namespace Cli
}  // namespace Varno
