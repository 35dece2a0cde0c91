// The exception tree of the framework. Every exception records where it was thrown and prints
// itself as the text of the abort report.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/CountedPtr.h"
#include "core/GenericError.h"
#include "core/ProcessorTraceStack.h"  // complete type: every thrower destroys the CountedPtr
#include "core/SourceLocation.h"

namespace Varno {
namespace Core {

class ProcessorTraceStack;

class GeneralException {
public:
    explicit GeneralException(SourceLocation where);
    virtual std::ostream& print(std::ostream& out) const;
    virtual ~GeneralException();

    const SourceLocation& location() const { return where_; }
    // The print text as a string.
    std::string toString() const;
    // The print text's first paragraph (what failed and where, before the stacks) as one line,
    // its lines joined by "; ": the cause a caller is told.
    std::string summary() const;

private:
    SourceLocation where_;
};

// Carries a copy of the trace stack taken at construction and, optionally, the processor stack.
class TracedException : public GeneralException {
public:
    struct Frame {
        const char* className;  // may be null
        const char* methodName;
    };

    explicit TracedException(SourceLocation where);
    TracedException(SourceLocation where, CountedPtr<ProcessorTraceStack> processorStack);
    std::ostream& print(std::ostream& out) const override;

    const std::string& traceName() const { return traceName_; }
    const std::vector<Frame>& traceFrames() const { return frames_; }
    const CountedPtr<ProcessorTraceStack>& processorStack() const { return processorStack_; }

protected:
    void setProcessorStack(CountedPtr<ProcessorTraceStack> stack) { processorStack_ = std::move(stack); }
    // The base texts without this class's own lines, for subclasses that print before it.
    std::ostream& printTraced(std::ostream& out) const;

private:
    std::string traceName_;
    std::vector<Frame> frames_;
    CountedPtr<ProcessorTraceStack> processorStack_;
};

// A runtime failure with an error value; captures the current thread's processor stack.
class XRuntime : public TracedException {
public:
    XRuntime(SourceLocation where, ErrorPtr error);
    std::ostream& print(std::ostream& out) const override;
    const ErrorPtr& error() const { return error_; }

private:
    ErrorPtr error_;
};

class XRuntimeGeneric : public XRuntime {
public:
    XRuntimeGeneric(SourceLocation where, ErrorPtr error);
    std::ostream& print(std::ostream& out) const override;

private:
    ErrorPtr second_;  // stays null
};

class XSharedLibraryException : public XRuntime {
public:
    XSharedLibraryException(SourceLocation where, std::string library, std::string procedure);
    std::ostream& print(std::ostream& out) const override;
    const std::string& library() const { return library_; }
    const std::string& procedure() const { return procedure_; }

private:
    std::string library_;
    std::string procedure_;
};

class XInternal : public TracedException {
public:
    explicit XInternal(SourceLocation where);
};

class XAssert : public XInternal {
public:
    XAssert(SourceLocation where, std::string message);
    std::ostream& print(std::ostream& out) const override;
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class XTerminate : public XInternal {
public:
    explicit XTerminate(SourceLocation where);
    std::ostream& print(std::ostream& out) const override;
};

class XBadException : public XInternal, public std::bad_exception {
public:
    explicit XBadException(SourceLocation where);
    std::ostream& print(std::ostream& out) const override;
    const char* what() const noexcept override;
};

// Builds an XAssert and aborts critically; never returns.
[[noreturn]] void assertFailed(const char* file, int line, const char* message);

}  // namespace Core
}  // namespace Varno

#define VARNO_ASSERT(condition)                                                     \
    do {                                                                            \
        if (!(condition)) ::Varno::Core::assertFailed(__FILE__, __LINE__, #condition); \
    } while (0)
