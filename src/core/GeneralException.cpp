/*
 * Builds exceptions that hold their own evidence and print it as report text. A constructor
 * records the source location and, from TracedException down, copies the current trace stack;
 * XRuntime adds a processor stack. Most print overrides write their own lines and then call
 * printTraced for the shared part. toString and summary go through the virtual print, so they
 * reflect the most derived class.
 */
#include "core/GeneralException.h"

#include <sstream>

#include "core/ProcessorTraceStack.h"
#include "core/ProcessorTraceStackWin32.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Core {

GeneralException::GeneralException(SourceLocation where) : where_(where) {
    // print streams this pointer, and streaming a null character pointer is undefined.
    if (!where_.file) where_.file = "";
}

GeneralException::~GeneralException() {}

std::ostream& GeneralException::print(std::ostream& out) const {
    return out << "Generated at " << where_.file << ":" << where_.line << "\n";
}

std::string GeneralException::toString() const {
    std::ostringstream out;
    print(out);
    return out.str();
}

std::string GeneralException::summary() const {
    std::istringstream lines(toString());
    std::string line, text;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) {
            if (text.empty()) continue;
            break;
        }
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

namespace {

// A copy keeps the report independent of later changes to the live stack. Just the name pointers
// are copied, so the strings behind them must outlive the exception.
std::vector<TracedException::Frame> copyFrames(const TraceStack& stack) {
    std::vector<TracedException::Frame> frames;
    frames.reserve(stack.frames().size());
    for (const TraceStack::Frame& f : stack.frames()) frames.push_back({f.className, f.methodName});
    return frames;
}

}  // namespace

TracedException::TracedException(SourceLocation where)
    : GeneralException(where), traceName_(traceStack().name()), frames_(copyFrames(traceStack())) {}

TracedException::TracedException(SourceLocation where, CountedPtr<ProcessorTraceStack> processorStack)
    : GeneralException(where),
      traceName_(traceStack().name()),
      frames_(copyFrames(traceStack())),
      processorStack_(std::move(processorStack)) {}

// The base print is called by qualified name: a virtual call would return to the subclass override
// that called this and recurse without end.
std::ostream& TracedException::printTraced(std::ostream& out) const {
    GeneralException::print(out);
    out << "\n" << traceName_ << "\n";
    // Frames print from the last in the list to the first.
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
        if (f->className) out << f->className << "::";
        out << (f->methodName ? f->methodName : "") << "\n";
    }
    out << "\n";
    if (processorStack_) processorStack_->print(out);
    return out;
}

std::ostream& TracedException::print(std::ostream& out) const { return printTraced(out); }

// The stack is taken here, one frame above this constructor, so the report starts at the throw.
XRuntime::XRuntime(SourceLocation where, ErrorPtr error)
    : TracedException(where, ProcessorTraceStackWin32::captureCurrent(1)), error_(std::move(error)) {}

std::ostream& XRuntime::print(std::ostream& out) const { return printTraced(out); }

XRuntimeGeneric::XRuntimeGeneric(SourceLocation where, ErrorPtr error) : XRuntime(where, std::move(error)) {}

std::ostream& XRuntimeGeneric::print(std::ostream& out) const {
    out << "A runtime error occurred\n";
    if (error()) error()->print(out);
    // This blank line ends the first paragraph, so with the error text "Disk full" summary()
    // returns "A runtime error occurred; Disk full", without the location.
    out << "\n";
    return printTraced(out);
}

// The fixed error text is what error() returns; print below ignores it and uses the two names.
XSharedLibraryException::XSharedLibraryException(SourceLocation where, std::string library, std::string procedure)
    : XRuntime(where, makeCounted<ErrorString>("Shared library")),
      library_(std::move(library)),
      procedure_(std::move(procedure)) {}

std::ostream& XSharedLibraryException::print(std::ostream& out) const {
    // An empty procedure name means that the library itself was not found. Neither form prints the
    // location or the stacks.
    if (procedure_.empty()) return out << "Shared library missing: " << library_ << "\n";
    return out << "Shared library: " << library_ << "\n"
               << "Could not find process: " << procedure_ << "\n";
}

XInternal::XInternal(SourceLocation where) : TracedException(where) {}

XAssert::XAssert(SourceLocation where, std::string message) : XInternal(where), message_(std::move(message)) {}

std::ostream& XAssert::print(std::ostream& out) const {
    out << "Assertion failed\n" << message_ << "\n";
    return printTraced(out);
}

XTerminate::XTerminate(SourceLocation where) : XInternal(where) {}

std::ostream& XTerminate::print(std::ostream& out) const {
    out << "Program was unexpectedly terminated\n";
    return printTraced(out);
}

XBadException::XBadException(SourceLocation where) : XInternal(where) {}

std::ostream& XBadException::print(std::ostream& out) const {
    out << "An unexpected exception was thrown\n";
    return printTraced(out);
}

// Serves handlers that catch this as std::exception, where print is out of reach.
const char* XBadException::what() const noexcept { return "bad exception"; }

}  // namespace Core
}  // namespace Varno
