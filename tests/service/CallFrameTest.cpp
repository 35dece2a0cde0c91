#include <gtest/gtest.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/AbortReport.h"
#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "core/HardExceptionHandlerWin32.h"
#include "core/KalvexAbortServer.h"
#include "core/ScratchDirectory.h"
#include "core/TerminateHandler.h"
#include "core/TraceStack.h"
#include "core/UnexpectedHandler.h"
#include "service/CallFrame.h"
#include "service/ResultCodes.h"

using namespace Varno;
using Service::CallFrame;
using Service::FrameKind;
using Service::runExport;
namespace Result = Service::Result;

namespace {

// Keeps the reporter's announcements out of the test output and lets a test read them.
class Announcements {
public:
    Announcements() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~Announcements() { std::cout.rdbuf(saved_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

size_t reports(const std::string& marker) { return VarnoTest::countOf(VarnoTest::readAbortReport(), marker); }

int singletonsAlive = 0;
void destroySingleton() { --singletonsAlive; }

TEST(CallFrame, RunsTheBodyWithTheHandlersAndAnAtExitManagerInPlace) {
    const std::terminate_handler before = std::get_terminate();
    const int result = runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [] {
        EXPECT_NE(Core::AtExitManager::current(), nullptr);
        EXPECT_NE(Hal::HardExceptionHandlerWin32::current(), nullptr);
        EXPECT_NE(Core::TerminateHandlerAbort::current(), nullptr);
        EXPECT_NE(Core::UnexpectedHandlerThrowBad::current(), nullptr);
        EXPECT_EQ(std::get_terminate(), &Core::TerminateHandlerAbort::ourHandler);
        ++singletonsAlive;
        Core::registerAtExit(&destroySingleton);
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(singletonsAlive, 0);
    EXPECT_EQ(Core::AtExitManager::current(), nullptr);
    EXPECT_EQ(Hal::HardExceptionHandlerWin32::current(), nullptr);
    EXPECT_EQ(Core::TerminateHandlerAbort::current(), nullptr);
    EXPECT_EQ(Core::UnexpectedHandlerThrowBad::current(), nullptr);
    EXPECT_EQ(std::get_terminate(), before);
}

TEST(CallFrame, OwnReporterTurnsAFailureIntoItsCodeAndRestoresTheReporterStack) {
    KalvexAbortServer& server = KalvexAbortServer::instance();
    const std::vector<Core::AbortServerReporter*> before = server.reporters();
    Announcements announced;
    struct Case {
        int failureCode;
        const char* marker;
    } cases[] = {{Result::abortReported, "own reporter marker one"}, {Result::attributeStringFailed, "own reporter marker two"}};
    for (const Case& c : cases) {
        const int result = runExport(FrameKind::ownReporter, c.failureCode, [&]() -> int {
            VARNO_TRACE("VirtualPartition", "copyFile");
            throw Core::XRuntimeGeneric(Core::SourceLocation{"VirtualPartition", 314},
                                        Core::makeCounted<Core::ErrorString>(c.marker));
        });
        EXPECT_EQ(result, c.failureCode);
        EXPECT_EQ(server.reporters(), before);
        EXPECT_EQ(reports(c.marker), 1u);
    }
    EXPECT_EQ(announced.text(), "ABORTING! See kalvx.txt for details.\nABORTING! See kalvx.txt for details.\n");
    const std::string report = VarnoTest::readAbortReport();
    EXPECT_NE(report.find("A runtime error occurred\nown reporter marker one\n\nGenerated at VirtualPartition:314\n\n"
                          "Program Call Stack\nVirtualPartition::copyFile\n\n"),
              std::string::npos)
        << report;
}

TEST(CallFrame, EachKindOfFailureIsReportedByItsText) {
    Announcements announced;
    EXPECT_EQ(runExport(FrameKind::ownReporter, Result::abortReported,
                        []() -> int { throw std::out_of_range("standard failure text"); }),
              Result::abortReported);
    EXPECT_EQ(runExport(FrameKind::ownReporter, Result::abortReported, []() -> int { throw 42; }), Result::abortReported);
    EXPECT_EQ(runExport(FrameKind::ownReporter, Result::abortReported,
                        []() -> int { throw Core::XAssert(Core::SourceLocation{"Checked", 9}, "general marker"); }),
              Result::abortReported);
    const std::string report = VarnoTest::readAbortReport();
    EXPECT_NE(report.find("standard failure text\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Program terminated due to an unknown exception.\n"), std::string::npos);
    EXPECT_NE(report.find("Assertion failed\ngeneral marker\nGenerated at Checked:9\n"), std::string::npos);
}

TEST(CallFrame, SharedReporterFramesReturnTheirCodeWithOrWithoutTheBottomReporter) {
    KalvexAbortServer& server = KalvexAbortServer::instance();
    Announcements announced;
    for (int round = 0; round < 2; ++round) {
        const size_t before = server.reporters().size();
        const int result = runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported,
                                     []() -> int { throw std::runtime_error("shared marker"); });
        EXPECT_EQ(result, Result::lowLevelAbortReported);
        // The bottom reporter is used up by the first failure; later ones find the stack empty.
        EXPECT_EQ(server.reporters().size(), before == 0 ? 0u : before - 1);
    }
    EXPECT_EQ(reports("shared marker"), 2u);
    EXPECT_EQ(runExport(FrameKind::sharedReporter, 0, []() -> int { throw 1; }), 0);
}

TEST(CallFrame, BodyChoosesTheFailureCodeOfItsPhase) {
    Announcements announced;
    auto twoPhases = [](bool failLate) {
        return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [failLate](CallFrame& frame) -> int {
            if (!failLate) throw std::runtime_error("geometry");
            frame.setFailureCode(Result::abortReported);
            throw std::runtime_error("contiguous");
        });
    };
    EXPECT_EQ(twoPhases(false), Result::lowLevelAbortReported);
    EXPECT_EQ(twoPhases(true), Result::abortReported);
}

TEST(CallFrame, InnerStepFramesReportOnceAndLeaveTheOuterFrameWorking) {
    Announcements announced;
    const size_t before = reports("inner step marker");
    const int result = runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [] {
        Core::AtExitManager* outer = Core::AtExitManager::current();
        const int inner = runExport(FrameKind::ownReporter, Result::abortReported,
                                    []() -> int { throw std::runtime_error("inner step marker"); });
        EXPECT_EQ(inner, Result::abortReported);
        EXPECT_EQ(Core::AtExitManager::current(), outer);
        EXPECT_NE(Core::TerminateHandlerAbort::current(), nullptr);
        // An abort object that reaches a frame unwinds it without a second report.
        const int unwound = runExport(FrameKind::ownReporter, Result::abortReported,
                                      []() -> int { throw KalvexAbortObject(); });
        EXPECT_EQ(unwound, Result::abortReported);
        return Result::success;
    });
    EXPECT_EQ(result, Result::success);
    EXPECT_EQ(reports("inner step marker"), before + 1);
}

[[noreturn]] void terminateInsideAFrame() {
    std::cout.rdbuf(std::cerr.rdbuf());
    runExport(FrameKind::ownReporter, Result::abortReported, []() -> int {
        VARNO_TRACE("Terminating", "body");
        std::terminate();
    });
    std::exit(0);
}

// The processor must see the division itself: the sanitizer's own check would end the process first.
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
int divideByZero() {
    volatile int zero = 0;
    // Kept in a volatile: an unused quotient may be dropped, and the fault with it.
    volatile int quotient = 100 / zero;
    return quotient;
}

int faultInsideAFrame(int kind) {
    std::cout.rdbuf(std::cerr.rdbuf());
    return runExport(FrameKind::ownReporter, Result::abortReported, [kind]() -> int {
        VARNO_TRACE("Faulting", "body");
        volatile uintptr_t address = 16;
        if (kind == 0) *reinterpret_cast<volatile int*>(address) = 1;
        return divideByZero();
    });
}

TEST(CallFrameDeathTest, TerminateEndsTheProcessWithAReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(terminateInsideAFrame(), ::testing::ExitedWithCode(1), "ABORTING! See kalvx.txt for details.");
    EXPECT_EQ(VarnoTest::readAbortReport(),
              "Program was unexpectedly terminated\nGenerated at TerminateHandlerAbort:96\n\n"
              "Program Call Stack\nTerminating::body\n\n\n");
}

TEST(CallFrameDeathTest, ProcessorFaultsEndTheProcessWithARegisterReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int kind;
        const char* code;
    } cases[] = {{0, "Exception code: 0xc0000005 ACCESS_VIOLATION\n"}, {1, "Exception code: 0xc0000094 INT_DIVIDE_BY_ZERO\n"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(faultInsideAFrame(c.kind), ::testing::ExitedWithCode(1), "ABORTING! See kalvx.txt for details.");
        const std::string report = VarnoTest::readAbortReport();
        EXPECT_EQ(report.rfind("Processor exception\nGenerated at HardExceptionHandlerWin32:264\n\n"
                               "Program Call Stack\nFaulting::body\n\nCall Stack\n",
                               0),
                  0u)
            << report;
        EXPECT_NE(report.find(std::string("End Call Stack\n\n") + c.code + "Registers:\nEAX=0x"), std::string::npos)
            << report;
    }
}

}  // namespace
