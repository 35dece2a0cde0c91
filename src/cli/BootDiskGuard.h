// Before a subcommand writes the boot disk of the PC the command runs on (not an emulated one):
// the person at the console agrees (or --yes says so for a script), and sector 0 as it is is
// saved to a file in the current directory, with the command line that puts it back.
#pragma once

#include <string>

#include "cli/Arguments.h"

namespace Varno {
namespace Cli {

// 0 to go on; else the exit status to end with, its message printed. `what` says in a few words
// what will be written ("writes a new sector 0 to the boot disk").
int guardBootDiskWrite(const char* command, const ParsedArguments& arguments, const std::string& what);

// Whether what the exports record between calls (where the virtual partition lies) is this
// program's to read: true where the command holds the library itself, false where the exports
// are a DLL's (Windows), which keeps that record to itself.
bool libraryStateShared();

}  // namespace Cli
}  // namespace Varno
