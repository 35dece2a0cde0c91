// The terminate handler of an export call: a terminate becomes a critical abort with a report.
#pragma once

#include <exception>

namespace Varno {
namespace Core {

class TerminateHandler {
public:
    virtual ~TerminateHandler();
};

class TerminateHandlerAbort : public TerminateHandler {
public:
    // Creates the handler unless it exists; its destroy function goes to the current at-exit manager.
    static void ensure();
    static TerminateHandlerAbort* current();
    // Reports an XTerminate and ends the process.
    [[noreturn]] static void ourHandler();
    ~TerminateHandlerAbort() override;

private:
    TerminateHandlerAbort();
    static void destroy();
    std::terminate_handler previous_;
};

}  // namespace Core
}  // namespace Varno
