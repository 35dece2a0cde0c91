/*
 * Checks that handlers installed through ensure() stay in force while an AtExitManager exists and
 * that the earlier ones are back once it is gone. The first test plants its own filter and
 * terminate handler as markers, runs one such call in an inner block, then compares what is
 * installed with those markers. The second calls the unexpected handler directly and inspects the
 * exception it throws.
 */
#include <gtest/gtest.h>

#include <exception>

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/HardExceptionHandlerWin32.h"
#include "core/TerminateHandler.h"
#include "core/UnexpectedHandler.h"

using namespace Varno::Core;
using Varno::Hal::HardExceptionHandlerWin32;

namespace {

LONG WINAPI earlierFilter(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }
void earlierTerminate() { std::abort(); }

TEST(HandlerSingletons, LiveForOneCallAndPutBackWhatWasThere) {
    const LPTOP_LEVEL_EXCEPTION_FILTER outside = SetUnhandledExceptionFilter(&earlierFilter);
    const std::terminate_handler outsideTerminate = std::set_terminate(&earlierTerminate);
    {
        AtExitManager call;
        // The AtExitManager has to exist before these calls, because its destruction at the end of
        // the block is what removes the handlers.
        HardExceptionHandlerWin32::ensure();
        TerminateHandlerAbort::ensure();
        UnexpectedHandlerThrowBad::ensure();
        HardExceptionHandlerWin32* hard = HardExceptionHandlerWin32::current();
        ASSERT_NE(hard, nullptr);
        HardExceptionHandlerWin32::ensure();  // once per call
        EXPECT_EQ(HardExceptionHandlerWin32::current(), hard);
        EXPECT_EQ(std::get_terminate(), &TerminateHandlerAbort::ourHandler);
        // Peek at the installed filter without disturbing it.
        const LPTOP_LEVEL_EXCEPTION_FILTER installed = SetUnhandledExceptionFilter(&earlierFilter);
        EXPECT_EQ(installed, &HardExceptionHandlerWin32::translate);
        // Reading the filter meant replacing it, so it goes back before the block ends and the
        // restore starts from the real state.
        SetUnhandledExceptionFilter(installed);
    }
    EXPECT_EQ(HardExceptionHandlerWin32::current(), nullptr);
    EXPECT_EQ(TerminateHandlerAbort::current(), nullptr);
    EXPECT_EQ(UnexpectedHandlerThrowBad::current(), nullptr);
    EXPECT_EQ(std::get_terminate(), &earlierTerminate);
    // The call returns the filter it replaces, so one line both checks the marker and restores the
    // test runner's own filter.
    EXPECT_EQ(SetUnhandledExceptionFilter(outside), &earlierFilter);
    std::set_terminate(outsideTerminate);
}

TEST(HandlerSingletons, UnexpectedHandlerThrowsABadException) {
    try {
        UnexpectedHandlerThrowBad::ourHandler();
    } catch (const std::bad_exception& bad) {
        const XBadException* ours = dynamic_cast<const XBadException*>(&bad);
        ASSERT_NE(ours, nullptr);
        EXPECT_STREQ(ours->location().file, "UnexpectedHandlerThrowBad");
        EXPECT_EQ(ours->location().line, 99);
        return;
    }
    FAIL() << "nothing thrown";
}

}  // namespace
