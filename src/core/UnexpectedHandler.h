// The unexpected handler of an export call: an exception that breaks a function's exception
// specification becomes an XBadException. C++17 has no dynamic exception specifications, so the
// language runtime calls this only where the standard library still offers the hook.
#pragma once

namespace Varno {
namespace Core {

class UnexpectedHandler {
public:
    virtual ~UnexpectedHandler();
};

class UnexpectedHandlerThrowBad : public UnexpectedHandler {
public:
    typedef void (*Handler)();

    // Creates the handler unless it exists; its destroy function goes to the current at-exit manager.
    static void ensure();
    static UnexpectedHandlerThrowBad* current();
    // Throws an XBadException.
    [[noreturn]] static void ourHandler();
    ~UnexpectedHandlerThrowBad() override;
    // Whether the runtime lets the handler be installed at all.
    static bool installable();

private:
    UnexpectedHandlerThrowBad();
    static void destroy();
    Handler previous_;
};

}  // namespace Core
}  // namespace Varno
