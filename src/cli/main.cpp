// varnovp: the command-line shell over the library.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Subcommand.h"
#include "emulation/Machine.h"

namespace Varno {
namespace Cli {

namespace {

std::vector<const Subcommand*>& registry() {
    static std::vector<const Subcommand*> all;
    return all;
}

void printUsage(FILE* out) {
    std::fprintf(out,
                 "usage: varnovp [--machine FILE] SUBCOMMAND [ARGUMENTS...]\n"
                 "\n"
                 "Prepares PCs to boot a DOS imaging environment, and works on FAT images.\n"
                 "\n"
                 "options:\n"
                 "  --machine FILE  run on the emulated PC that FILE describes (default: $VARNO_MACHINE,\n"
                 "                  or this Linux computer as a Windows XP machine with drive Z: = /)\n"
                 "  --help          this text; `varnovp SUBCOMMAND --help` describes one subcommand\n"
                 "\n"
                 "subcommands:\n");
    int width = 0;
    for (const Subcommand* s : subcommands()) width = std::max(width, static_cast<int>(std::strlen(s->name)));
    for (const Subcommand* s : subcommands()) std::fprintf(out, "  %-*s  %s\n", width, s->name, s->summary);
    std::fprintf(out, "\nThe exit status is the library's result code (0 on success).\n");
}

bool wantsHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace

std::vector<const Subcommand*> subcommands() {
    std::vector<const Subcommand*> sorted = registry();
    std::sort(sorted.begin(), sorted.end(),
              [](const Subcommand* a, const Subcommand* b) { return std::strcmp(a->name, b->name) < 0; });
    return sorted;
}

SubcommandRegistration::SubcommandRegistration(const Subcommand& subcommand) { registry().push_back(&subcommand); }

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string machine;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--machine") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "varnovp: --machine needs a file\n");
                return 2;
            }
            machine = args[++i];
        } else if (args[i].rfind("--machine=", 0) == 0) {
            machine = args[i].substr(10);
        } else if (args[i] == "--help" || args[i] == "-h") {
            printUsage(stdout);
            return 0;
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        printUsage(stderr);
        return 2;
    }
    const std::string name = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    for (const Subcommand* s : registry()) {
        if (name != s->name) continue;
        if (wantsHelp(rest)) {
            std::printf("usage: varnovp [--machine FILE] %s%s%s\n\n%s", s->name, *s->synopsis ? " " : "", s->synopsis,
                        s->help);
            return 0;
        }
        if (!machine.empty()) {
            std::string error;
            if (!Emulation::loadMachine(machine, &error)) {
                std::fprintf(stderr, "varnovp: machine file %s: %s\n", machine.c_str(), error.c_str());
                return 2;
            }
        }
        return s->run(rest);
    }
    std::fprintf(stderr, "varnovp: unknown subcommand '%s' (see varnovp --help)\n", name.c_str());
    return 2;
}

}  // namespace Cli
}  // namespace Varno

int main(int argc, char** argv) { return Varno::Cli::main(argc, argv); }
