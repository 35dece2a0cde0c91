/*
 * Exercises the stack of trace points and the actions it notifies, first on a private stack and
 * then on the process-wide one. Recorder registers itself with a stack on construction and writes
 * a marker, the depth and the top frame to a log at each notification, so one string shows both
 * the order of calls and the state seen by the action.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/TraceStack.h"

using namespace Varno::Core;

namespace {

class Recorder : public TraceAction {
public:
    Recorder(TraceStack& stack, std::string& log) : TraceAction(stack), log_(log) {}
    void onEnter() override { note('>'); }
    void onLeave() override { note('<'); }

private:
    void note(char marker) {
        const char* c = nullptr;
        const char* m = nullptr;
        ASSERT_TRUE(stack_.top(c, m));
        log_ += marker;
        log_ += std::to_string(stack_.depth()) + (c ? std::string(c) + "::" : std::string()) + m + " ";
        // A trace point inside an action is not reported again.
        stack_.enter("Nested", "ignored");
        stack_.leave();
    }
    std::string& log_;
};

TEST(TraceStack, FramesAndActionsInOrder) {
    TraceStack stack("Test Stack");
    EXPECT_STREQ(stack.name(), "Test Stack");
    EXPECT_FALSE(stack.hasActions());
    const char* c = nullptr;
    const char* m = nullptr;
    EXPECT_FALSE(stack.top(c, m));
    stack.leave();  // nothing to remove
    EXPECT_EQ(stack.depth(), 0u);

    std::string log;
    {
        Recorder recorder(stack, log);
        EXPECT_TRUE(stack.hasActions());
        stack.enter("Disk", "read");
        stack.enter(nullptr, "helper");
        EXPECT_EQ(stack.depth(), 2u);
        stack.leave();
        stack.leave();
    }
    EXPECT_FALSE(stack.hasActions());
    // Entering is reported after the frame is added and leaving before it is removed, so both
    // marks of a frame show the same depth: 1 for read, 2 for helper.
    EXPECT_EQ(log, ">1Disk::read >2helper <2helper <1Disk::read ");
    stack.enter("Quiet", "now");
    EXPECT_EQ(stack.depth(), 1u);
}

TEST(TraceStack, TheProcessStackAndItsTracePoints) {
    TraceStack& stack = traceStack();
    EXPECT_STREQ(stack.name(), "Program Call Stack");
    // Other frames may already be on the process stack, so the checks are relative to this depth.
    const size_t depth = stack.depth();
    {
        VARNO_TRACE("AtExitManager", "constructor");
        VARNO_TRACE("function");
        const char* c = nullptr;
        const char* m = nullptr;
        ASSERT_TRUE(stack.top(c, m));
        EXPECT_EQ(c, nullptr);
        EXPECT_STREQ(m, "function");
        EXPECT_EQ(stack.depth(), depth + 2);
    }
    EXPECT_EQ(stack.depth(), depth);
}

}  // namespace
