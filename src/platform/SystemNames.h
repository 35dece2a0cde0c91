// Drive roots, NT object names and shell folders of the running system.
#pragma once

#include <string>
#include <vector>

#include "os/win32api.h"

namespace Varno {
namespace Win32 {

// The roots of the logical drives ("C:\"), in the system's order. Throws XRuntimeGeneric when
// the system cannot list them.
std::vector<std::string> getRootDirectories();

// Follows a chain of NT symbolic links to the first name that is not one. A name that is not a
// link comes back unchanged; errors end the chain where it stands. At most
// kMaximumSymbolicLinkDepth links are followed, so a loop of links cannot recurse without end.
WString resolveSymbolicLink(const WString& name);
const int kMaximumSymbolicLinkDepth = 32;

// The all-users application data folder as the shell reports it (created when missing); "" when
// the shell's folder library or its function is missing.
std::string getCommonAppDataFolder();

}  // namespace Win32
}  // namespace Varno
