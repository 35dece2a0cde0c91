// What a DOS absolute-disk service reported: the critical-error code and the status byte.
#pragma once

#include <cstdint>
#include <ostream>

#include "core/GenericError.h"

namespace Varno {
namespace Disk {

class CriticalErrorCode {
public:
    explicit CriticalErrorCode(uint32_t code) : code_(code) {}
    static const char* text(uint32_t code);
    // "Critical error code: <text> (0x..)\n"
    std::ostream& print(std::ostream& out) const;
    uint32_t code() const { return code_; }

private:
    uint32_t code_;
};

class ErrorDosDisk : public Core::GenericError {
public:
    ErrorDosDisk(uint32_t criticalCode, uint8_t status) : code_(criticalCode), status_(status) {}
    bool isMediumError() const override;
    std::ostream& print(std::ostream& out) const override;
    static const char* statusText(uint8_t status);

private:
    CriticalErrorCode code_;
    uint8_t status_;
};

}  // namespace Disk
}  // namespace Varno
