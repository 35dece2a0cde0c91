// The varnovp command's subcommands. Each lives in its own file and registers itself, so adding one
// touches nothing else.
#pragma once

#include <string>
#include <vector>

namespace Varno {
namespace Cli {

struct Subcommand {
    const char* name;
    const char* synopsis;  // arguments, e.g. "IMAGE CONFIG"
    const char* summary;   // one line
    const char* help;      // the full text of `varnovp NAME --help`, after the usage line
    // Runs with the arguments after the subcommand's name; returns the exit status.
    int (*run)(const std::vector<std::string>& arguments);
};

// All registered subcommands, sorted by name.
std::vector<const Subcommand*> subcommands();

struct SubcommandRegistration {
    explicit SubcommandRegistration(const Subcommand& subcommand);
};

// Prints "varnovp: CODE (meaning): last-error text" for a failed export call.
void printFailure(int code);
// After a failed export call that needs the PC's folders, disks or paths: says where they come
// from (no machine file: this computer, which has none of the PC's folders or disks; with one:
// paths are the emulated PC's).
void printMachineHint(int code);
// The meaning of a result code, as the command prints it.
const char* resultMeaning(int code);

}  // namespace Cli
}  // namespace Varno
