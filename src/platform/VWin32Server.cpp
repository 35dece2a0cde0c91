/*
 * Holds the VWIN32 device open as a Win32File for the server's lifetime and passes register blocks
 * to it; the device_ member closes the handle.
 */
#include "platform/VWin32Server.h"

#include "core/TraceStack.h"
#include "platform/PerCallSingleton.h"

namespace Varno {
namespace Hal {

VWin32Server::VWin32Server()
    : device_(std::string("\\\\.\\VWIN32"), 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr) {
    VARNO_TRACE("VWin32Server", "constructor");
}

VWin32Server::~VWin32Server() { VARNO_TRACE("VWin32Server", "destructor"); }

BOOL VWin32Server::ioControl(DWORD code, VWin32Registers& block) {
    VARNO_TRACE("VWin32Server", "ioControl");
    DWORD returned = 0;
    // The same block serves as input and output, so the caller's request registers are overwritten
    // by the answer.
    return device_.deviceIoControl(code, block.data(), VWin32Registers::kSize, block.data(), VWin32Registers::kSize,
                                   &returned, nullptr);
}

VWin32Server& getVWin32Server() {
    return Utilities::PerCallSingleton<VWin32Server>::get("VWin32Server", [] { return new VWin32Server(); });
}

}  // namespace Hal
}  // namespace Varno
