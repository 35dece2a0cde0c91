// The frame every export wraps around its body: the optional reporter, the per-call at-exit
// manager, the handler singletons, the catch ladder and the failure code. No exception leaves it.
//
//     int exportName(...) {
//         return Varno::Service::runExport(FrameKind::ownReporter, Result::abortReported,
//                                          [&] { return body(...); });
//     }
//
// A body that takes a CallFrame& may change the failure code as it goes (a first phase that
// fails with 23, a second with 12).
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "core/AtExitManager.h"
#include "core/KalvexAbortServer.h"
#include "platform/HostSetup.h"
#include "service/ProcessState.h"

namespace Varno {
namespace Service {

enum class FrameKind {
    ownReporter,     // pushes a reporter of its own for the call: a caught failure returns 12 (or 6)
    sharedReporter,  // leaves the abort to the library's bottom reporter, or to none
    noReport,        // a command's own work, not an export: a caught failure is told through the
                     // last-error text only, and leaves no abort report behind
};

class CallFrame {
public:
    explicit CallFrame(int failureCode) : failureCode_(failureCode) {}
    int failureCode() const { return failureCode_; }
    void setFailureCode(int code) { failureCode_ = code; }

private:
    int failureCode_;
};

// Ensures the hard-exception, terminate and unexpected handler singletons, in that order, each
// registering its destroy function with the current at-exit manager.
void installCallHandlers();

// The catch ladder for the exception being handled (call only inside a catch block): reports it
// through the library's abort server, non-critically. May throw KalvexAbortObject.
void reportCaughtException();

// What the exception being handled says (call only inside a catch block): its summary, what(),
// or a text for an exception of no known type; "" for an abort already reported inside.
std::string caughtExceptionText();

template <class Body>
int runExport(FrameKind kind, int failureCode, Body&& body) noexcept {
    CallFrame frame(failureCode);
    try {
        // A host that could not be set up serves no call; its reason is the last-error text.
        const std::string hostError = Win32::hostSetupError();
        if (!hostError.empty()) {
            setLastErrorText(hostError);
            return frame.failureCode();
        }
        std::optional<KalvexAbortServerReporter> reporter;
        if (kind == FrameKind::ownReporter) reporter.emplace();
        try {
            Core::AtExitManager atExit;
            installCallHandlers();
            if constexpr (std::is_invocable<Body&, CallFrame&>::value)
                return static_cast<int>(body(frame));
            else
                return static_cast<int>(body());
        } catch (...) {
            // The code alone would not say what went wrong: the cause goes to the last-error text.
            const std::string cause = caughtExceptionText();
            if (!cause.empty()) setLastErrorText(cause);
            if (kind != FrameKind::noReport) reportCaughtException();
        }
        return frame.failureCode();
    } catch (...) {
        // KalvexAbortObject from the reporter, or a failure of the frame itself.
        return frame.failureCode();
    }
}

}  // namespace Service
}  // namespace Varno
