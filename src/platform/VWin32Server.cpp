#include "platform/VWin32Server.h"

#include "core/AtExitManager.h"
#include "core/TraceStack.h"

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
    return device_.deviceIoControl(code, block.data(), VWin32Registers::kSize, block.data(), VWin32Registers::kSize,
                                   &returned, nullptr);
}

namespace {
VWin32Server* server = nullptr;

void destroyServer() {
    VARNO_TRACE("VWin32Server", "destroy");
    delete server;
    server = nullptr;
}
}  // namespace

VWin32Server& getVWin32Server() {
    if (!server) {
        server = new VWin32Server();
        Core::registerAtExit(destroyServer);
    }
    return *server;
}

}  // namespace Hal
}  // namespace Varno
