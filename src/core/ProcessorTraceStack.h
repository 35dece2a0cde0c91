// The processor call stack that a failure report shows below the trace stack.
#pragma once

#include <ostream>

namespace Varno {
namespace Core {

class ProcessorTraceStack {
public:
    virtual ~ProcessorTraceStack();
    virtual std::ostream& print(std::ostream& out) const = 0;
};

}  // namespace Core
}  // namespace Varno
