// The error value of an operating-system error code.
#pragma once

#include <cstdint>
#include <ostream>

#include "core/GenericError.h"

namespace Varno {
namespace Win32 {

class ErrorWin32 : public Core::GenericError {
public:
    explicit ErrorWin32(uint32_t code);
    ~ErrorWin32() override;
    bool isMediumError() const override;
    bool isAccessDenied() const override;
    bool isVolumeFull() const override;
    // "Win32 error: (0x........)" and, when the system has one, its English message.
    std::ostream& print(std::ostream& out) const override;

    uint32_t code() const { return code_; }

    // ErrorWin32 of GetLastError().
    static Core::ErrorPtr last();
    static Core::ErrorPtr make(uint32_t code);

private:
    uint32_t code_;
};

}  // namespace Win32
}  // namespace Varno
