/*
 * Turns a broken exception specification into an XBadException where the runtime has a hook for
 * it. One heap object stands for the installation: construction swaps the handler in and keeps the
 * previous one, destruction swaps that back. Without the hook the same ensure and destroy sequence
 * runs but installs nothing.
 */
#include "core/UnexpectedHandler.h"

#include <exception>

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"

// The unexpected-handler hook left the standard in C++17; libstdc++ keeps it as a deprecated
// extension, which is the only way to install the handler.
#if defined(__GLIBCXX__) && defined(_GLIBCXX_USE_DEPRECATED) && _GLIBCXX_USE_DEPRECATED && __cplusplus <= 202002L
#define VARNO_HAVE_SET_UNEXPECTED 1
#else
#define VARNO_HAVE_SET_UNEXPECTED 0
#endif

namespace Varno {
namespace Core {

namespace {

UnexpectedHandlerThrowBad* unexpectedHandler = nullptr;

UnexpectedHandlerThrowBad::Handler install(UnexpectedHandlerThrowBad::Handler handler) {
#if VARNO_HAVE_SET_UNEXPECTED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return std::set_unexpected(handler);
#pragma GCC diagnostic pop
#else
    (void)handler;
    // The previous handler is then null, which the destructor hands back here to no effect.
    return nullptr;
#endif
}

}  // namespace

UnexpectedHandler::~UnexpectedHandler() {}

UnexpectedHandlerThrowBad::UnexpectedHandlerThrowBad() : previous_(install(&UnexpectedHandlerThrowBad::ourHandler)) {}

UnexpectedHandlerThrowBad::~UnexpectedHandlerThrowBad() { install(previous_); }

bool UnexpectedHandlerThrowBad::installable() { return VARNO_HAVE_SET_UNEXPECTED != 0; }

void UnexpectedHandlerThrowBad::ensure() {
    if (unexpectedHandler) return;
    unexpectedHandler = new UnexpectedHandlerThrowBad;
    registerAtExit(&UnexpectedHandlerThrowBad::destroy);
}

UnexpectedHandlerThrowBad* UnexpectedHandlerThrowBad::current() { return unexpectedHandler; }

void UnexpectedHandlerThrowBad::destroy() {
    VARNO_TRACE("UnexpectedHandler", "destroy");
    delete unexpectedHandler;
    unexpectedHandler = nullptr;
}

// The new exception replaces the one in flight, but it passes on only if the violated
// specification allows its type; otherwise the runtime falls back to std::bad_exception or
// terminates.
void UnexpectedHandlerThrowBad::ourHandler() { throw XBadException(SourceLocation{"UnexpectedHandlerThrowBad", 99}); }

}  // namespace Core
}  // namespace Varno
