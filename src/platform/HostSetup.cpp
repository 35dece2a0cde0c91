#include "platform/HostSetup.h"

#include "os/win32api.h"

namespace Varno {
namespace Win32 {

std::string hostSetupError() {
    return Os::machineLoadError();
}

}  // namespace Win32
}  // namespace Varno
