// varnovp construct-vp PARTITION-FILE REGISTRY-FILE MBR-FILE [--prompt TEXT]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

int runConstructVirtualPartition(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("construct-vp", arguments, {"prompt"}, {}, args)) return 2;
    if (args.positional.size() != 3) {
        std::fprintf(stderr,
                     "usage: varnovp construct-vp PARTITION-FILE REGISTRY-FILE MBR-FILE [--prompt TEXT] "
                     "(see varnovp construct-vp --help)\n");
        return 2;
    }
    const std::string& partition = args.positional[0];
    const std::string& registry = args.positional[1];
    const std::string& mbr = args.positional[2];
    int code = args.has("prompt") ? constructVirtualPartition1(partition.c_str(), registry.c_str(), mbr.c_str(),
                                                               args.value("prompt").c_str())
                                  : constructVirtualPartition(partition.c_str(), registry.c_str(), mbr.c_str());
    if (code != 0) printFailure(code);
    return code;
}

const Subcommand constructVirtualPartitionCommand = {
    "construct-vp", "PARTITION-FILE REGISTRY-FILE MBR-FILE [--prompt TEXT]",
    "fill a virtual partition file from the template directory beside the program",
    "Formats the virtual partition inside PARTITION-FILE as FAT16 (boot code from\n"
    "incoming\\dos\\bootsect.dat) and fills it from the template directory beside the host\n"
    "program (the machine's `module`): the DOS system files of incoming\\dos\\, the network\n"
    "driver of incoming\\template\\ in \\NET, the imaging tool in \\VARNO, CONFIG.SYS and\n"
    "AUTOEXEC.BAT, and REGISTRY-FILE and MBR-FILE in the root as VRREGUPD.REG and MBR.BIN;\n"
    "the volume is labelled -VPSVRBOOT-. --prompt sets the DOS prompt of AUTOEXEC.BAT.\n"
    "\n"
    "Where the partition lies inside the file comes from the steps that run before it in the\n"
    "same process (defrag-vp and the partition-table steps); a command on its own starts\n"
    "without them, and the library then refuses to format an empty range (code 20).\n"
    "Paths are paths of the PC that --machine describes.\n"
    "The exit status is the result code (see varnovp codes).\n",
    runConstructVirtualPartition};
SubcommandRegistration registration(constructVirtualPartitionCommand);

}  // namespace

}  // namespace Cli
}  // namespace Varno
