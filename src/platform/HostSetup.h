// Whether the host the library runs on could be set up. On Windows it always can; on the Linux host
// a machine file that cannot be read or parsed leaves the emulated PC unusable, and every export
// must then fail rather than touch host paths the user did not mean.
#pragma once

#include <string>

namespace Varno {
namespace Win32 {

// The reason the host cannot be used (naming the file, the line and the problem), or "".
std::string hostSetupError();

}  // namespace Win32
}  // namespace Varno
