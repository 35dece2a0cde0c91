// Anything a block request can be handed to: a device, or an extent of one.
#pragma once

#include <cstdint>

namespace Varno {
namespace Disk {

class IoRequest;

class IoRequestReceiver {
public:
    virtual ~IoRequestReceiver();
    virtual uint64_t getBytesPerBlock() = 0;
    // Carries the request down the chain; results travel back in the request itself.
    virtual void handleIoRequest(IoRequest& request) = 0;
};

}  // namespace Disk
}  // namespace Varno
