// The processor call stack of a thread: captured as return addresses, resolved to modules,
// sections and (with the system's symbol library) symbols and source lines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "core/ProcessorTraceStack.h"
#include "os/win32api.h"

namespace Varno {
namespace Core {

class ProcessorTraceStackWin32 : public ProcessorTraceStack {
public:
    struct Frame {
        uint64_t address = 0;
        uint64_t framePointer = 0;
        std::string module;
        unsigned section = 0;  // from 1; 0 when the module is no PE image
        uint64_t offset = 0;   // in the section, or from the module base for section 0
        bool hasSymbol = false;
        std::string symbol;
        uint64_t displacement = 0;
        std::string sourceFile;  // empty when no line is known
        unsigned line = 0;
    };

    // The calling thread's stack, innermost first; `skip` drops that many frames above the caller.
    static CountedPtr<ProcessorTraceStack> captureCurrent(unsigned skip = 0);
    // The stack of a faulting thread, from the context the system recorded at the fault.
    static CountedPtr<ProcessorTraceStack> captureFromContext(const CONTEXT& context);

    explicit ProcessorTraceStackWin32(std::vector<Frame> frames, bool resolved = false);
    std::ostream& print(std::ostream& out) const override;
    // The frames with their modules, sections and symbols looked up.
    const std::vector<Frame>& frames() const;

    // Module path, section and offset of an address, from its memory region's allocation base.
    static void locate(uint64_t address, Frame& frame);

private:
    void resolve() const;

    mutable std::vector<Frame> frames_;
    mutable bool resolved_;
};

}  // namespace Core
}  // namespace Varno
