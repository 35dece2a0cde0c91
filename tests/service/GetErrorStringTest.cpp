/*
 * Checks the process-wide error text, prompt and virtual partition state through their setters and
 * readers. The size getErrorString returns counts the terminator and does not depend on the
 * buffer, which receives the whole text or nothing. This state outlives a test, so each test
 * resets it first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno::Service;

namespace {

TEST(GetErrorString, SizesAndCopies) {
    resetProcessState();
    EXPECT_EQ(getErrorString(nullptr, 0), 1);
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(getErrorString(untouched, 0), 1);
    EXPECT_EQ(std::memcmp(untouched, "abcd", 4), 0);

    setLastErrorText("C:\\CONFIG.INI");
    const int size = getErrorString(nullptr, 0);
    EXPECT_EQ(size, 14);
    // The text is 13 characters, 14 with its terminator, so a buffer of 13 must stay untouched.
    // With 20, index 19 must be zero too, although the text ends at index 13, and index 20 keeps
    // its x.
    struct Case {
        unsigned bufferSize;
        bool copied;
    } cases[] = {{0, false}, {1, false}, {13, false}, {14, true}, {20, true}};
    for (const Case& c : cases) {
        char buffer[24];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(getErrorString(buffer, c.bufferSize), 14) << c.bufferSize;
        if (c.copied) {
            EXPECT_STREQ(buffer, "C:\\CONFIG.INI") << c.bufferSize;
            EXPECT_EQ(buffer[c.bufferSize - 1], '\0');
            EXPECT_EQ(buffer[c.bufferSize], 'x');
        } else {
            EXPECT_EQ(buffer[0], 'x') << c.bufferSize;
        }
    }
}

TEST(GetErrorString, KeepsTheLastFailureUntilTheNextOne) {
    resetProcessState();
    setLastErrorText("first failure");
    setLastErrorText("CDBOOT");
    char buffer[32];
    EXPECT_EQ(getErrorString(buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "CDBOOT");
    // Reading does not clear it.
    EXPECT_EQ(getErrorString(buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "CDBOOT");
}

TEST(ProcessState, StartsEmptyAndZero) {
    resetProcessState();
    EXPECT_EQ(promptText(), "");
    setPromptText("$p$g>");
    EXPECT_EQ(promptText(), "$p$g>");
    const VirtualPartitionState& state = virtualPartitionState();
    EXPECT_EQ(state.heads, 0u);
    EXPECT_EQ(state.slot, 0u);
    // A value other than zero, so that the zero after the reset proves the slot was cleared.
    virtualPartitionState().slot = noSlot;
    EXPECT_EQ(static_cast<int32_t>(virtualPartitionState().slot), -1);
    resetProcessState();
    EXPECT_EQ(virtualPartitionState().slot, 0u);
    EXPECT_EQ(promptText(), "");
}

}  // namespace
