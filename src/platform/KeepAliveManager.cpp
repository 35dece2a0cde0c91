/*
 * Calls the registered functions from tick, once at least 1000 ms have passed since the stopwatch
 * started or was last restarted. Code in long operations is expected to call tick often; most of
 * the work is deciding to return early.
 */
#include "platform/KeepAliveManager.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "platform/PerCallSingleton.h"

namespace Varno {
namespace Utilities {

KeepAliveManager::KeepAliveManager() : timer_(nullptr) { VARNO_TRACE("KeepAliveManager", "constructor"); }

KeepAliveManager::KeepAliveManager(const Timer& timer) : timer_(&timer) {
    VARNO_TRACE("KeepAliveManager", "constructor");
}

KeepAliveManager::~KeepAliveManager() { VARNO_TRACE("KeepAliveManager", "destructor"); }

void KeepAliveManager::addCallback(Callback callback) {
    VARNO_TRACE("KeepAliveManager", "addCallback");
    // Once callbacks_ has an entry the stopwatch exists; tick relies on this when it dereferences
    // it. Later additions do not restart the interval.
    if (!stopwatch_) stopwatch_.emplace(timer_ ? *timer_ : getTimer());
    callbacks_.push_back(callback);
}

void KeepAliveManager::removeCallback(Callback callback) {
    VARNO_TRACE("KeepAliveManager", "removeCallback");
    // Removes every registration of the function, also when it was added twice.
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
}

void KeepAliveManager::tick() {
    VARNO_TRACE("KeepAliveManager", "tick");
    if (reentry_ != 0 || callbacks_.empty() || !stopwatch_->hasElapsed(1000)) return;
    // The destructor lowers the counter even when a callback throws; otherwise later ticks would
    // return at once.
    struct Guard {
        int& counter;
        explicit Guard(int& c) : counter(c) { ++counter; }
        ~Guard() { --counter; }
    } guard(reentry_);
    // A callback may unregister itself: run over a copy.
    std::vector<Callback> callbacks = callbacks_;
    // A callback that an earlier one removes in this round still runs, because it is in the copy.
    for (Callback callback : callbacks) callback();
    // Restarting after the callbacks keeps their own running time out of the next interval.
    stopwatch_->restart();
}

KeepAliveManager& getKeepAliveManager() {
    return PerCallSingleton<KeepAliveManager>::get("KeepAliveManager", [] { return new KeepAliveManager(); });
}

}  // namespace Utilities
}  // namespace Varno
