#include "platform/ConsoleStream.h"

#include "os/win32api.h"
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace Varno {
namespace Win32 {

bool isStandardErrorTerminal() {
#if defined(_WIN32)
    return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
#else
    // The emulated PC has no console of its own: the host's terminal is the one a person watches.
    return isatty(2) != 0;
#endif
}

}  // namespace Win32
}  // namespace Varno
