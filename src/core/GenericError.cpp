/*
 * Implements error values that print themselves and answer yes-or-no questions about their cause.
 * The base class answers no to each question, so a subclass overrides just those it can decide,
 * and toString collects whatever the subclass prints.
 */
#include "core/GenericError.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace Varno {
namespace Core {

GenericError::~GenericError() {}
bool GenericError::isMediumError() const { return false; }
bool GenericError::isAccessDenied() const { return false; }
bool GenericError::isVolumeFull() const { return false; }

std::string GenericError::toString() const {
    std::ostringstream out;
    print(out);
    return out.str();
}

ErrorString::ErrorString(std::string text) : text_(std::move(text)) {}

std::ostream& ErrorString::print(std::ostream& out) const { return out << text_ << "\n"; }

ErrorErrno::ErrorErrno(int number) : number_(number) {}

// The C library's numbers for EACCES and ENOSPC, the same on every host we build for.
bool ErrorErrno::isAccessDenied() const { return number_ == 13; }
bool ErrorErrno::isVolumeFull() const { return number_ == 28; }

std::ostream& ErrorErrno::print(std::ostream& out) const {
    char code[16];
    // The cast makes negative numbers print as their 32-bit pattern: 13 gives 0x0000000d and -1
    // gives 0xffffffff. Either takes 11 bytes with the terminator, which fits the buffer.
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(number_));
    const char* message = std::strerror(number_);
    return out << "Standard C Library error: (" << code << ")\n" << (message ? message : "") << "\n";
}

}  // namespace Core
}  // namespace Varno
