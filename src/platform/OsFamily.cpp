/*
 * Classifies the running Windows by querying the version anew on each call and testing the
 * platform id, with major and minor numbers where needed.
 */
#include "platform/OsFamily.h"

#include <cstring>

#include "core/TraceStack.h"
#include "os/win32api.h"

namespace Varno {
namespace Win32 {

namespace {
OSVERSIONINFOA versionInfo() {
    OSVERSIONINFOA info;
    // Zeroing first means that if the query fails, the platform id stays 0 and every test here
    // answers false.
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExA(&info);
    return info;
}
}  // namespace

bool isWindows9x() {
    VARNO_TRACE("isWindows9x");
    return versionInfo().dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

bool isWindowsNT() {
    VARNO_TRACE("isWindowsNT");
    return versionInfo().dwPlatformId == VER_PLATFORM_WIN32_NT;
}

bool isWindows2000() {
    VARNO_TRACE("isWindows2000");
    OSVERSIONINFOA info = versionInfo();
    return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion >= 5;
}

bool isWindowsAtLeastXP() {
    VARNO_TRACE("isWindowsAtLeastXP");
    OSVERSIONINFOA info = versionInfo();
    // 5.1 and 6.0 pass, 5.0 does not.
    return info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
           (info.dwMajorVersion > 5 || (info.dwMajorVersion == 5 && info.dwMinorVersion >= 1));
}

}  // namespace Win32
}  // namespace Varno
