#include "platform/KeepAliveManager.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "platform/PerCallSingleton.h"

namespace Varno {
namespace Utilities {

KeepAliveManager::KeepAliveManager() : KeepAliveManager(getTimer()) {}

KeepAliveManager::KeepAliveManager(const Timer& timer) : stopwatch_(timer) {
    VARNO_TRACE("KeepAliveManager", "constructor");
}

KeepAliveManager::~KeepAliveManager() { VARNO_TRACE("KeepAliveManager", "destructor"); }

void KeepAliveManager::addCallback(Callback callback) {
    VARNO_TRACE("KeepAliveManager", "addCallback");
    callbacks_.push_back(callback);
}

void KeepAliveManager::removeCallback(Callback callback) {
    VARNO_TRACE("KeepAliveManager", "removeCallback");
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
}

void KeepAliveManager::tick() {
    VARNO_TRACE("KeepAliveManager", "tick");
    if (reentry_ != 0 || callbacks_.empty() || !stopwatch_.hasElapsed(1000)) return;
    struct Guard {
        int& counter;
        explicit Guard(int& c) : counter(c) { ++counter; }
        ~Guard() { --counter; }
    } guard(reentry_);
    // A callback may unregister itself: run over a copy.
    std::vector<Callback> callbacks = callbacks_;
    for (Callback callback : callbacks) callback();
    stopwatch_.restart();
}

KeepAliveManager& getKeepAliveManager() {
    return PerCallSingleton<KeepAliveManager>::get("KeepAliveManager", [] { return new KeepAliveManager(); });
}

}  // namespace Utilities
}  // namespace Varno
