// A processor fault (access violation, division by zero, ...) caught by the hard-exception handler.
#pragma once

#include <string>

#include "core/GeneralException.h"
#include "os/win32api.h"

namespace Varno {
namespace Hal {

class XProcessorException : public Core::TracedException {
public:
    XProcessorException(Core::SourceLocation where, Core::CountedPtr<Core::ProcessorTraceStack> stack);
    std::ostream& print(std::ostream& out) const override;
};

class XProcessorExceptionWin32 : public XProcessorException {
public:
    XProcessorExceptionWin32(Core::SourceLocation where, Core::CountedPtr<Core::ProcessorTraceStack> stack,
                             DWORD code, const CONTEXT& context);
    std::ostream& print(std::ostream& out) const override;

    DWORD code() const { return code_; }
    const CONTEXT& context() const { return context_; }

    // The name printed for a structured exception code: the table's, else the system's message
    // for it from "NTDLL.DLL", else "".
    static std::string codeName(DWORD code);

private:
    DWORD code_;
    CONTEXT context_;
};

}  // namespace Hal
}  // namespace Varno
