// Runs registered callbacks at most about once a second during long runs of I/O.
#pragma once

#include <optional>
#include <vector>

#include "platform/Timer.h"

namespace Varno {
namespace Utilities {

class KeepAliveManager {
public:
    typedef void (*Callback)();

    // On the per-call timer, asked for when the first callback is added.
    KeepAliveManager();
    explicit KeepAliveManager(const Timer& timer);
    ~KeepAliveManager();
    KeepAliveManager(const KeepAliveManager&) = delete;
    KeepAliveManager& operator=(const KeepAliveManager&) = delete;

    void addCallback(Callback callback);
    void removeCallback(Callback callback);
    // Never runs the callbacks from inside one of them.
    void tick();

private:
    std::vector<Callback> callbacks_;
    const Timer* timer_;
    // Started with the first callback: the system timer measures its resolution when it is
    // made, a wait of up to one tick that the many processes without a callback never need.
    std::optional<Stopwatch> stopwatch_;
    int reentry_ = 0;
};

// The per-call keep-alive manager.
KeepAliveManager& getKeepAliveManager();

}  // namespace Utilities
}  // namespace Varno
