/*
 * Carries a system error code as a generic error value: the predicates compare the stored code
 * with single system constants, and print looks its text up only when asked.
 */
#include "platform/ErrorWin32.h"

#include <cstdio>

#include "core/TraceStack.h"
#include "os/win32api.h"

namespace Varno {
namespace Win32 {

namespace {
const DWORD kEnglishUnitedStates = 0x409;
const DWORD kMessageBufferSize = 1024;
}  // namespace

ErrorWin32::ErrorWin32(uint32_t code) : code_(code) {}

ErrorWin32::~ErrorWin32() {}

bool ErrorWin32::isMediumError() const { return false; }

bool ErrorWin32::isAccessDenied() const { return code_ == ERROR_ACCESS_DENIED; }

bool ErrorWin32::isVolumeFull() const { return code_ == ERROR_DISK_FULL; }

std::ostream& ErrorWin32::print(std::ostream& out) const {
    VARNO_TRACE("ErrorWin32", "print");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code_));
    out << "Win32 error: (" << hex << ")\n";
    char message[kMessageBufferSize];
    // Without FORMAT_MESSAGE_IGNORE_INSERTS, messages with placeholders such as %1 would need
    // arguments, and none are passed here.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code_), kEnglishUnitedStates, message, kMessageBufferSize,
                                  nullptr);
    // A length of 0 means that no text was found; the hexadecimal line then stands alone.
    if (length > 0 && length < kMessageBufferSize) out.write(message, length) << "\n";
    return out;
}

// Call this directly after the failing function, since a system call in between may replace the
// thread's last error.
Core::ErrorPtr ErrorWin32::last() { return make(static_cast<uint32_t>(GetLastError())); }

Core::ErrorPtr ErrorWin32::make(uint32_t code) { return Core::ErrorPtr(new ErrorWin32(code)); }

}  // namespace Win32
}  // namespace Varno
