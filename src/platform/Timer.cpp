#include "platform/Timer.h"

#include "core/TraceStack.h"
#include "platform/PerCallSingleton.h"
#include "os/win32api.h"

namespace Varno {
namespace Utilities {

Timer::~Timer() {}

Timer& getTimer() { return PerCallSingleton<Timer>::get("Timer", [] { return new Win32::TimerWin32(); }); }

Stopwatch::Stopwatch() : Stopwatch(getTimer()) {}

Stopwatch::Stopwatch(const Timer& timer)
    : timer_(&timer), resolution_(timer.getResolution()), start_(timer.now()) {
    VARNO_TRACE("Stopwatch", "constructor");
}

void Stopwatch::restart() {
    VARNO_TRACE("Stopwatch", "restart");
    start_ = timer_->now();
}

uint32_t Stopwatch::elapsed() const {
    VARNO_TRACE("Stopwatch", "elapsed");
    return timer_->difference(timer_->now(), start_);
}

bool Stopwatch::hasElapsed(uint32_t milliseconds) const {
    VARNO_TRACE("Stopwatch", "hasElapsed");
    return static_cast<uint64_t>(elapsed()) > static_cast<uint64_t>(resolution_) + milliseconds;
}

}  // namespace Utilities

namespace Win32 {

TimerWin32::TimerWin32() {
    VARNO_TRACE("TimerWin32", "constructor");
    uint32_t first = now();
    uint32_t next = first;
    // The tick count steps every few milliseconds; a count that never moves must not hang the
    // caller, so after a short spin the loop sleeps, and gives up after about two seconds.
    for (unsigned spins = 0; (next = now()) == first; ++spins) {
        if (spins > 100000) Sleep(1);
        if (spins > 102000) break;
    }
    resolution_ = next != first ? difference(next, first) : 1;
}

TimerWin32::~TimerWin32() { VARNO_TRACE("TimerWin32", "destructor"); }

uint32_t TimerWin32::now() const {
    VARNO_TRACE("TimerWin32", "now");
    return static_cast<uint32_t>(GetTickCount());
}

uint32_t TimerWin32::getUnitsPerMillisecond() const {
    VARNO_TRACE("TimerWin32", "getUnitsPerMillisecond");
    return 1;
}

uint32_t TimerWin32::getResolution() const {
    VARNO_TRACE("TimerWin32", "getResolution");
    return resolution_;
}

uint32_t TimerWin32::difference(uint32_t later, uint32_t earlier) const {
    VARNO_TRACE("TimerWin32", "difference");
    return later - earlier;
}

}  // namespace Win32
}  // namespace Varno
