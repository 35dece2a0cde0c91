/*
 * Installs a process-wide filter for unhandled Win32 exceptions and turns what it receives into
 * framework exceptions for the abort server. ensure() creates the single handler and registers
 * destroy() with the at-exit list, so the filter lasts as long as the manager current at that
 * time, or until process exit without one. translate() reports delay-load failures as missing
 * libraries or procedures, and other codes as processor exceptions with a stack taken from the
 * fault's context.
 */
#include "core/HardExceptionHandlerWin32.h"

#include <cstdlib>
#include <cstring>

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/KalvexAbortServer.h"
#include "core/ProcessorTraceStackWin32.h"
#include "core/TraceStack.h"
#include "core/XProcessorException.h"

namespace Varno {
namespace Hal {

namespace {

HardExceptionHandlerWin32* hardExceptionHandler = nullptr;

const DWORD customerBit = 0x20000000u;
const DWORD delayLoadFacility = 0x6D;
const DWORD moduleNotFound = 126;
const DWORD procedureNotFound = 127;

}  // namespace

HardExceptionHandler::~HardExceptionHandler() {}

HardExceptionHandlerWin32::HardExceptionHandlerWin32()
    : previous_(SetUnhandledExceptionFilter(&HardExceptionHandlerWin32::translate)) {
    // The first stack capture may load the unwinder; better now than inside a fault.
    static bool warmedUp = false;
    if (!warmedUp) {
        warmedUp = true;
        PVOID frame[1];
        RtlCaptureStackBackTrace(0, 1, frame, nullptr);
    }
}

// Puts back the filter that the constructor displaced.
HardExceptionHandlerWin32::~HardExceptionHandlerWin32() { SetUnhandledExceptionFilter(previous_); }

void HardExceptionHandlerWin32::ensure() {
    if (hardExceptionHandler) return;
    hardExceptionHandler = new HardExceptionHandlerWin32;
    // Registered after creation, so destroy() finds a handler to delete; its reset of the pointer
    // lets a later ensure() install a new one.
    Core::registerAtExit(&HardExceptionHandlerWin32::destroy);
}

HardExceptionHandlerWin32* HardExceptionHandlerWin32::current() { return hardExceptionHandler; }

void HardExceptionHandlerWin32::destroy() {
    VARNO_TRACE("HardExceptionHandler", "destroy");
    delete hardExceptionHandler;
    hardExceptionHandler = nullptr;
}

// Takes the code apart by bit fields. For 0xC06D007E the customer bit is clear, bits 16 to 27 give
// 0x6D and the low word is 126, so a module was not found; 0xC06D007F ends in 127, a missing
// procedure.
bool isDelayLoadFailure(DWORD code) {
    if (code & customerBit) return false;
    if (((code >> 16) & 0x0FFFu) != delayLoadFacility) return false;
    const DWORD low = code & 0xFFFFu;
    return low == moduleNotFound || low == procedureNotFound;
}

// Returns normally for other codes, so a caller can pass one in unchecked. Missing information
// leaves the names empty.
void throwDelayLoadFailure(DWORD code, const DelayLoadInformation* information) {
    if (!isDelayLoadFailure(code)) return;
    const std::string library = information && information->library ? information->library : "";
    if ((code & 0xFFFFu) == moduleNotFound)
        throw Core::XSharedLibraryException(Core::SourceLocation{"HardExceptionHandlerWin32", 242}, library, "");
    std::string procedure;
    // importByName tells which member of `procedure` is valid, and just that one is read; ordinal
    // 12 becomes the text "12".
    if (information && information->procedure.importByName)
        procedure = information->procedure.name ? information->procedure.name : "";
    else if (information)
        procedure = std::to_string(static_cast<unsigned long>(information->procedure.ordinal));
    throw Core::XSharedLibraryException(Core::SourceLocation{"HardExceptionHandlerWin32", 257}, library, procedure);
}

LONG WINAPI HardExceptionHandlerWin32::translate(PEXCEPTION_POINTERS pointers) {
    // Without a record there is nothing to report, so the search for a handler goes on.
    if (!pointers || !pointers->ExceptionRecord) return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    KalvexAbortServer& server = KalvexAbortServer::instance();
    if (isDelayLoadFailure(record.ExceptionCode)) {
        // A top-level filter cannot unwind to the export, so this failure is reported critically too.
        const DelayLoadInformation* information =
            record.NumberParameters > 0
                ? reinterpret_cast<const DelayLoadInformation*>(record.ExceptionInformation[0])
                : nullptr;
        // The throw is caught right here: it serves to build the matching exception, which must
        // not leave the filter.
        try {
            throwDelayLoadFailure(record.ExceptionCode, information);
        } catch (const Core::GeneralException& failure) {
            server.abort(failure, true);
        }
    }
    CONTEXT context;
    // Zeroed so that the capture and the exception get defined values when no context record came
    // along.
    std::memset(&context, 0, sizeof context);
    if (pointers->ContextRecord) context = *pointers->ContextRecord;
    const XProcessorExceptionWin32 failure(Core::SourceLocation{"HardExceptionHandlerWin32", 264},
                                           Core::ProcessorTraceStackWin32::captureFromContext(context),
                                           record.ExceptionCode, context);
    server.abort(failure, true);
    // Should the server return, the process still ends here, and the faulting code is not resumed.
    std::abort();
}

}  // namespace Hal
}  // namespace Varno
