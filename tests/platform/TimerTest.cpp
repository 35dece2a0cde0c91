/*
 * Tests elapsed-time arithmetic and the periodic callbacks built on it, mainly with a hand-moved
 * timer in place of the system clock. Stopwatch and KeepAliveManager are both given the timer by
 * reference, so moving now_ is enough to make an interval pass.
 */
#include <gtest/gtest.h>

#include "platform/KeepAliveManager.h"
#include "platform/Timer.h"

namespace Varno {
namespace PlatformTest {
namespace {

class FakeTimer : public Utilities::Timer {
public:
    uint32_t now() const override { return now_; }
    uint32_t getUnitsPerMillisecond() const override { return 1; }
    uint32_t getResolution() const override { return 10; }
    // Unsigned subtraction is modulo 2^32, so it holds across the wrap: 0x100 - 0xFFFFFF00 =
    // 0x200.
    uint32_t difference(uint32_t later, uint32_t earlier) const override { return later - earlier; }
    uint32_t now_ = 0xFFFFFF00u;  // close to the wrap
};

TEST(TimerTest, StopwatchCountsAcrossTheWrap) {
    FakeTimer timer;
    Utilities::Stopwatch watch(timer);
    timer.now_ += 0x200;
    EXPECT_EQ(watch.elapsed(), 0x200u);
    // 512 units have passed: 501 + 10 = 511 is exceeded, while 502 + 10 = 512 is only reached.
    EXPECT_TRUE(watch.hasElapsed(0x200 - 11));
    EXPECT_FALSE(watch.hasElapsed(0x200 - 10));  // resolution plus the time asked must be exceeded
    watch.restart();
    EXPECT_EQ(watch.elapsed(), 0u);
}

TEST(TimerTest, SystemTimerHasAResolution) {
    Win32::TimerWin32 timer;
    EXPECT_GE(timer.getResolution(), 1u);
    EXPECT_EQ(timer.difference(5, 0xFFFFFFFEu), 7u);
}

// The callback captures nothing, so it reaches the test's local timer and manager through these;
// the test clears them before both go away.
FakeTimer* keepAliveTimer = nullptr;
Utilities::KeepAliveManager* keepAliveManager = nullptr;
int calls = 0;

TEST(KeepAliveManagerTest, CallbacksRunAtMostOnceASecondAndNeverReentrantly) {
    FakeTimer timer;
    Utilities::KeepAliveManager manager(timer);
    keepAliveTimer = &timer;
    keepAliveManager = &manager;
    calls = 0;
    manager.tick();  // nothing registered: nothing to do
    manager.addCallback([] {
        ++calls;
        // Moves the clock far past the interval, so that lack of time cannot be what stops the
        // nested tick.
        keepAliveTimer->now_ += 5000;
        keepAliveManager->tick();  // from inside a callback: returns at once
    });
    manager.tick();
    EXPECT_EQ(calls, 0);
    // 1011 is just above a second plus the resolution of 10.
    timer.now_ += 1011;
    manager.tick();
    EXPECT_EQ(calls, 1);
    // The stopwatch restarted after the callbacks ran.
    manager.tick();
    EXPECT_EQ(calls, 1);
    timer.now_ += 1011;
    manager.tick();
    EXPECT_EQ(calls, 2);
    keepAliveTimer = nullptr;
    keepAliveManager = nullptr;
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
