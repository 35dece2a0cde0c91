// Which Windows family and version is running.
#pragma once

namespace Varno {
namespace Win32 {

bool isWindows9x();
bool isWindowsNT();
// Windows 2000 or later.
bool isWindows2000();
// Windows XP or later.
bool isWindowsAtLeastXP();

}  // namespace Win32
}  // namespace Varno
