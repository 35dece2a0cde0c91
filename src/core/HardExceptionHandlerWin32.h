// The hard-exception handler of an export call: processor faults become a critical abort with a
// report of the fault, its registers and its stack.
#pragma once

#include <string>

#include "os/win32api.h"

namespace Varno {
namespace Hal {

class HardExceptionHandler {
public:
    virtual ~HardExceptionHandler();
};

class HardExceptionHandlerWin32 : public HardExceptionHandler {
public:
    // Creates the handler unless it exists; its destroy function goes to the current at-exit manager.
    static void ensure();
    static HardExceptionHandlerWin32* current();
    ~HardExceptionHandlerWin32() override;

    // The structured-exception filter: reports the fault critically and never returns.
    static LONG WINAPI translate(PEXCEPTION_POINTERS pointers);

private:
    HardExceptionHandlerWin32();
    static void destroy();
    LPTOP_LEVEL_EXCEPTION_FILTER previous_;
};

// The record of a failed binding through a delay-load table, as ExceptionInformation[0] of the
// exception points to it (the documented layout, 32-bit fields on i386).
struct DelayLoadProcedure {
    BOOL importByName;
    union {
        LPCSTR name;
        DWORD ordinal;
    };
};

struct DelayLoadInformation {
    DWORD size;
    const void* descriptor;
    FARPROC* importAddress;
    LPCSTR library;
    DelayLoadProcedure procedure;
    HMODULE module;
    FARPROC function;
    DWORD lastError;
};

// True for the codes of a failed delay-load binding: customer bit clear, facility 0x6D, and the
// low word 126 (module not found) or 127 (procedure not found).
bool isDelayLoadFailure(DWORD code);

// Throws the XSharedLibraryException that a delay-load failure stands for; returns for any other
// code. `information` may be null (then the library's name is empty).
void throwDelayLoadFailure(DWORD code, const DelayLoadInformation* information);

}  // namespace Hal
}  // namespace Varno
