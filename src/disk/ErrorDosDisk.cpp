/*
 * Puts DOS disk failures into words and decides which of them point to the medium. An error
 * carries two values, a critical-error code and a status byte, and either can mark it as a medium
 * error. Printing builds on the printing of the critical code and adds the status when there is
 * one.
 */
#include "disk/ErrorDosDisk.h"

#include <cstdio>

namespace Varno {
namespace Disk {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

const char* CriticalErrorCode::text(uint32_t code) {
    static const char* const texts[] = {
        "write protect violation", "unknown unit", "drive not ready", "unknown command", "data error",
        "bad request structure length", "seek error", "unknown media type", "sector not found",
        "printer out of paper", "write fault", "read fault", "general failure", "sharing violation",
        "lock violation", "invalid disk change", "FCB unavailable", "sharing buffer overflow",
        "code page mismatch", "out of input", "insufficient disk space"};
    // The code is the index into the table, so the order of the texts matters and the limit must
    // follow its length.
    return code <= 20 ? texts[code] : "unknown error";
}

std::ostream& CriticalErrorCode::print(std::ostream& out) const {
    return out << "Critical error code: " << text(code_) << " (" << hex(code_) << ")\n";
}

const char* ErrorDosDisk::statusText(uint8_t status) {
    switch (status) {
    case 0x01: return "bad command";
    case 0x02: return "bad address mark";
    case 0x03: return "write-protected disk";
    case 0x04: return "requested sector not found";
    case 0x08: return "dma failure";
    case 0x10: return "data error";
    case 0x20: return "controller failed";
    case 0x40: return "seek operation failed";
    case 0x80: return "timeout";
    default: return "unknown status";
    }
}

// Data error, seek error, sector not found and read fault by critical code, or the matching data,
// sector and address mark statuses.
bool ErrorDosDisk::isMediumError() const {
    return code_.code() == 4 || code_.code() == 6 || code_.code() == 8 || code_.code() == 11 || status_ == 0x10 ||
           status_ == 0x04 || status_ == 0x02;
}

std::ostream& ErrorDosDisk::print(std::ostream& out) const {
    code_.print(out);
    // Zero means no status was reported, so the line is left out.
    if (status_) out << "Status: " << statusText(status_) << " (" << hex(status_) << ")\n";
    return out;
}

}  // namespace Disk
}  // namespace Varno
