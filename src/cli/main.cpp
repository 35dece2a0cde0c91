// varnovp: the command-line shell over the library.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "platform/CommandHost.h"

#ifndef VARNO_VERSION
#define VARNO_VERSION ""
#endif

namespace Varno {
namespace Cli {

namespace {

// The list is created on first use because registrations run during static initialisation, and the
// order of that between source files is not defined. A plain global could be used before it was
// constructed.
std::vector<const Subcommand*>& registry() {
    static std::vector<const Subcommand*> all;
    return all;
}

// "[--machine FILE] " where the PC is an emulated one.
const char* machineSynopsis() { return Win32::machineFilesSupported() ? "[--machine FILE] " : ""; }

void printUsage(FILE* out) {
    std::fprintf(out,
                 "usage: varnovp %s[--quiet] SUBCOMMAND [ARGUMENTS...]\n"
                 "       varnovp --version | --help\n"
                 "\n"
                 "Prepares PCs to boot a DOS imaging environment, and works on FAT images.\n"
                 "\n"
                 "options:\n",
                 machineSynopsis());
    if (Win32::machineFilesSupported())
        std::fprintf(out, "  -m, --machine FILE  run on the emulated PC that FILE describes (default: $VARNO_MACHINE,\n"
                          "                      or this Linux computer as a Windows XP machine with drive Z: = /)\n");
    std::fprintf(out,
                 "  -q, --quiet         no progress lines\n"
                 "  -V, --version       the version of varnovp\n"
                 "  -h, --help          this text; `varnovp SUBCOMMAND --help` describes one subcommand\n"
                 "\n"
                 "subcommands:\n");
    int width = 0;
    // The longest name sets the column width, so the summaries line up whatever subcommands are
    // registered.
    for (const Subcommand* s : subcommands()) width = std::max(width, static_cast<int>(std::strlen(s->name)));
    for (const Subcommand* s : subcommands()) std::fprintf(out, "  %-*s  %s\n", width, s->name, s->summary);
    std::fprintf(out,
                 "\nExit status: 0 on success, the library's result code when it fails, %d for a usage error\n"
                 "(see varnovp codes).\n",
                 kUsageError);
}

// --help or -h before any "--".
bool wantsHelp(const std::vector<std::string>& args) {
    // Arguments after "--" belong to the subcommand as plain text, so `-- --help` does not ask for
    // help.
    for (const std::string& a : args) {
        if (a == "--") return false;
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

}  // namespace

std::vector<const Subcommand*> subcommands() {
    // Sorting works on a copy. The registry keeps its registration order, which depends on how the
    // program was linked and would make the help text vary.
    std::vector<const Subcommand*> sorted = registry();
    std::sort(sorted.begin(), sorted.end(),
              [](const Subcommand* a, const Subcommand* b) { return std::strcmp(a->name, b->name) < 0; });
    return sorted;
}

// Only the address is stored, so the Subcommand must have static lifetime.
SubcommandRegistration::SubcommandRegistration(const Subcommand& subcommand) { registry().push_back(&subcommand); }

const char* version() { return *VARNO_VERSION ? VARNO_VERSION : "(unversioned build)"; }

int main(int hostArgc, char** hostArgv) {
    // The command line as UTF-8 or the locale's text, whatever the host hands over.
    std::vector<std::string> texts = Win32::commandArguments(hostArgc, hostArgv);
    std::vector<char*> argvStorage;
    // getopt wants writable char pointers. They point into `texts`, which therefore must not be
    // changed or destroyed while argv or optarg is in use.
    for (std::string& t : texts) argvStorage.push_back(&t[0]);
    // argv must end with a null pointer, which is not counted in argc.
    argvStorage.push_back(nullptr);
    const int argc = static_cast<int>(texts.size());
    char** argv = argvStorage.data();
    static const option kOptions[] = {{"machine", required_argument, nullptr, 'm'},
                                      {"quiet", no_argument, nullptr, 'q'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    setUpLocale();
    std::string machine;
    // getopt's own messages are turned off because the default case below prints them. The colon
    // in the option string makes a missing value come back as ':' instead of '?'.
    opterr = 0;
    for (;;) {
        // "+": the first positional argument is the subcommand; what follows is its own.
        int c = getopt_long(argc, argv, "+:m:qVh", kOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'm':
            if (!Win32::machineFilesSupported()) {
                std::fprintf(stderr, "varnovp: --machine is not taken here: there is no emulated PC on Windows, paths are "
                                     "this PC's own\n");
                return kUsageError;
            }
            // Only the name is kept here; the file is loaded once the subcommand is known. If the
            // option is repeated, the last one counts.
            machine = optarg;
            break;
        case 'q': setQuiet(true); break;
        case 'V': std::printf("varnovp %s\n", version()); return 0;
        case 'h': printUsage(stdout); return 0;
        default: {
            const char* last = argv[optind - 1];
            // A long option is shown as typed, such as --bogus. For a short one the letter in
            // optopt is shown, so `-qx` is reported as '-x' and not as the whole group.
            std::string bad = std::strncmp(last, "--", 2) != 0 && optopt > 0 ? std::string("-") + static_cast<char>(optopt)
                                                                             : std::string(last);
            std::fprintf(stderr, "varnovp: %s '%s' (see varnovp --help)\n",
                         c == ':' ? "a value is missing after" : "unknown option", bad.c_str());
            return kUsageError;
        }
        }
    }
    if (optind >= argc) {
        std::fprintf(stderr, "varnovp: a subcommand is missing\n");
        printUsage(stderr);
        return kUsageError;
    }
    const std::string name = argv[optind];
    // `optind` is below argc here, so the range is valid and simply empty when nothing follows the
    // name.
    std::vector<std::string> rest(argv + optind + 1, argv + argc);
    for (const Subcommand* s : registry()) {
        if (name != s->name) continue;
        // Help is answered before a machine file is loaded, so it works even when that file is
        // missing or faulty.
        if (wantsHelp(rest)) {
            std::printf("usage: varnovp %s%s%s%s\n\n%s", machineSynopsis(), s->name, *s->synopsis ? " " : "", s->synopsis,
                        s->help);
            return 0;
        }
        // A machine file that cannot be loaded is the same usage error however it was named.
        const char* fromEnvironment = Win32::machineFilesSupported() ? std::getenv("VARNO_MACHINE") : nullptr;
        // The command line wins over the environment, and a variable that is set but empty counts
        // as not set.
        if (machine.empty() && fromEnvironment && *fromEnvironment) machine = fromEnvironment;
        if (!machine.empty()) {
            setMachineNamed();
            std::string error;
            if (!Win32::loadMachineFile(machine, &error)) {
                std::fprintf(stderr, "varnovp: machine file %s: %s\n", machine.c_str(), error.c_str());
                return kUsageError;
            }
        }
        // What the subcommand returns becomes the exit status of the process.
        return s->run(rest);
    }
    std::fprintf(stderr, "varnovp: unknown subcommand '%s' (see varnovp --help)\n", name.c_str());
    return kUsageError;
}

}  // namespace Cli
}  // namespace Varno

// The main inside the namespace is an ordinary function; the platform starts the program at this
// global one.
int main(int argc, char** argv) { return Varno::Cli::main(argc, argv); }
