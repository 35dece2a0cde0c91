// The status a BIOS disk service (interrupt 13h) returned in AH.
#pragma once

#include <cstdint>
#include <ostream>

#include "core/GenericError.h"

namespace Varno {
namespace Disk {

class ErrorInt13 : public Core::GenericError {
public:
    explicit ErrorInt13(uint8_t status) : status_(status) {}
    bool isMediumError() const override;
    std::ostream& print(std::ostream& out) const override;
    uint8_t status() const { return status_; }
    // Any status but 00h and 11h (data corrected by ECC) is an error.
    static bool isError(uint8_t status) { return status != 0x00 && status != 0x11; }
    static const char* statusText(uint8_t status);

private:
    uint8_t status_;
};

}  // namespace Disk
}  // namespace Varno
