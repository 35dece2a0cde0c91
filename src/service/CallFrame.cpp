#include "service/CallFrame.h"

#include <exception>

#include "core/GeneralException.h"
#include "core/HardExceptionHandlerWin32.h"
#include "core/TerminateHandler.h"
#include "core/UnexpectedHandler.h"

namespace Varno {
namespace Service {

void installCallHandlers() {
    Hal::HardExceptionHandlerWin32::ensure();
    Core::TerminateHandlerAbort::ensure();
    Core::UnexpectedHandlerThrowBad::ensure();
}

void reportCaughtException() {
    KalvexAbortServer& server = KalvexAbortServer::instance();
    try {
        throw;
    } catch (const Core::XRuntime& failure) {
        server.abort(failure, false);
    } catch (const Core::GeneralException& failure) {
        server.abort(failure, false);
    } catch (const std::exception& failure) {
        server.abort(failure, false);
    } catch (const KalvexAbortObject&) {
        // Already reported by an inner frame's reporter: unwind on.
        throw;
    } catch (...) {
        server.abort(false);
    }
}

std::string caughtExceptionText() {
    try {
        throw;
    } catch (const Core::GeneralException& failure) {
        return failure.summary();
    } catch (const KalvexAbortObject&) {
        return std::string();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Program terminated due to an unknown exception.";
    }
}

}  // namespace Service
}  // namespace Varno
