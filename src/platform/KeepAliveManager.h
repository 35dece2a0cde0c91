// Runs registered callbacks at most about once a second during long runs of I/O.
#pragma once

#include <vector>

#include "platform/Timer.h"

namespace Varno {
namespace Utilities {

class KeepAliveManager {
public:
    typedef void (*Callback)();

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
    Stopwatch stopwatch_;
    int reentry_ = 0;
};

// The per-call keep-alive manager.
KeepAliveManager& getKeepAliveManager();

}  // namespace Utilities
}  // namespace Varno
