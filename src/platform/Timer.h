// A millisecond timer over the system tick count, and a stopwatch on it.
#pragma once

#include <cstdint>

namespace Varno {
namespace Utilities {

class Timer {
public:
    virtual ~Timer();
    // The tick count in milliseconds; 32 bits, wrapping.
    virtual uint32_t now() const = 0;
    virtual uint32_t getUnitsPerMillisecond() const = 0;
    virtual uint32_t getResolution() const = 0;
    // later - earlier, correct across one wrap of the tick count.
    virtual uint32_t difference(uint32_t later, uint32_t earlier) const = 0;
};

// The per-call timer.
Timer& getTimer();

class Stopwatch {
public:
    Stopwatch();
    explicit Stopwatch(const Timer& timer);
    void restart();
    uint32_t elapsed() const;
    // True when more than the timer's resolution plus `milliseconds` has passed.
    bool hasElapsed(uint32_t milliseconds) const;

private:
    const Timer* timer_;
    uint32_t resolution_;
    uint32_t start_;
};

}  // namespace Utilities

namespace Win32 {

class TimerWin32 : public Utilities::Timer {
public:
    // Measures the resolution once: the first step of the tick count.
    TimerWin32();
    ~TimerWin32() override;
    uint32_t now() const override;
    uint32_t getUnitsPerMillisecond() const override;
    uint32_t getResolution() const override;
    uint32_t difference(uint32_t later, uint32_t earlier) const override;

private:
    uint32_t resolution_;
};

}  // namespace Win32
}  // namespace Varno
