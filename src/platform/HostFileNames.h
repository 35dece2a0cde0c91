// Names that come from outside (a FAT image, a registry list) and become host file names: which
// of them could land outside the directory they are meant for, or on a device.
#pragma once

#include <string>

namespace Varno {
namespace Win32 {

// Why `name` (one piece of a path, not a path) cannot be a file name inside a host directory;
// empty when it can. Refused: empty names and names of only dots and blanks (".", "..", and
// "...", which Windows trims to ".."), separators ("\" and "/"), a drive or stream colon, control
// bytes, and the device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension).
std::string hostFileNameRefusal(const std::string& name);

// The name with control bytes and backslashes written as escapes (\n, \t, \ooo, \\), as a listing
// prints a name it did not choose.
std::string escapedForTerminal(const std::string& name);

}  // namespace Win32
}  // namespace Varno
