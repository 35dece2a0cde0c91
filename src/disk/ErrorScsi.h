// What a SCSI command or the ASPI manager reported.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/GenericError.h"

namespace Varno {
namespace Disk {

class ErrorScsi : public Core::GenericError {
public:
    ErrorScsi(uint8_t hostStatus, uint8_t targetStatus, const uint8_t* sense, size_t senseLength, const uint8_t* cdb,
              size_t cdbLength);
    bool isMediumError() const override;
    std::ostream& print(std::ostream& out) const override;
    // The sense key, or -1 when there is no valid sense data.
    int senseKey() const;
    uint8_t hostStatus() const { return host_; }
    uint8_t targetStatus() const { return target_; }

private:
    void printSense(std::ostream& out) const;

    uint8_t host_, target_;
    std::vector<uint8_t> sense_;  // at most 256 bytes
    std::vector<uint8_t> cdb_;    // at most 16 bytes
};

class ErrorAspi : public Core::GenericError {
public:
    explicit ErrorAspi(uint8_t status) : status_(status) {}
    std::ostream& print(std::ostream& out) const override;
    uint8_t status() const { return status_; }

private:
    uint8_t status_;
};

// Hex dump: two lower-case digits a byte, a blank after every 4th, a newline after every 32nd
// and at the end.
void hexDump(std::ostream& out, const std::vector<uint8_t>& bytes);

}  // namespace Disk
}  // namespace Varno
