#include "platform/HostSetup.h"

#ifndef _WIN32
#include "emulation/Machine.h"
#endif

namespace Varno {
namespace Win32 {

std::string hostSetupError() {
#ifdef _WIN32
    return std::string();
#else
    return Emulation::machineError();
#endif
}

}  // namespace Win32
}  // namespace Varno
