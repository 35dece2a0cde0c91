// The Windows 9x VWIN32 device, which carries BIOS and DOS calls for 32-bit programs.
#pragma once

#include "platform/RealModeRegisters.h"
#include "platform/Win32File.h"

namespace Varno {
namespace Hal {

class VWin32Server {
public:
    // Opens "\\.\VWIN32"; throws XFileOpenError when the system has no such device.
    VWin32Server();
    ~VWin32Server();
    VWin32Server(const VWin32Server&) = delete;
    VWin32Server& operator=(const VWin32Server&) = delete;

    // One device I/O control with `block` as input and output; the system's result.
    BOOL ioControl(DWORD code, VWin32Registers& block);

private:
    Win32::Win32File device_;
};

// The per-call device server, opened on first use.
VWin32Server& getVWin32Server();

}  // namespace Hal
}  // namespace Varno
