/*
 * Routes std::terminate into the abort server for as long as one heap-allocated handler object
 * exists. Its constructor swaps the process's terminate handler and keeps the previous one, which
 * its destructor puts back, so the object's lifetime is that of the installation.
 */
#include "core/TerminateHandler.h"

#include <cstdlib>

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/KalvexAbortServer.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Core {

namespace {
TerminateHandlerAbort* terminateHandler = nullptr;
}  // namespace

TerminateHandler::~TerminateHandler() {}

TerminateHandlerAbort::TerminateHandlerAbort() : previous_(std::set_terminate(&TerminateHandlerAbort::ourHandler)) {}

TerminateHandlerAbort::~TerminateHandlerAbort() { std::set_terminate(previous_); }

void TerminateHandlerAbort::ensure() {
    if (terminateHandler) return;
    terminateHandler = new TerminateHandlerAbort;
    registerAtExit(&TerminateHandlerAbort::destroy);
}

TerminateHandlerAbort* TerminateHandlerAbort::current() { return terminateHandler; }

void TerminateHandlerAbort::destroy() {
    VARNO_TRACE("TerminateHandler", "destroy");
    delete terminateHandler;
    // Clearing the pointer lets a later ensure install and register afresh.
    terminateHandler = nullptr;
}

void TerminateHandlerAbort::ourHandler() {
    const XTerminate failure(SourceLocation{"TerminateHandlerAbort", 96});
    KalvexAbortServer::instance().abort(failure, true);
    // A terminate handler must not return, so this ends the process should the server come back.
    std::abort();
}

}  // namespace Core
}  // namespace Varno
