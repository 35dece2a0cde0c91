/*
 * Keeps the outcome of a failed SCSI command and writes it out as readable text, with ASPI request
 * statuses handled at the end. The constructor copies the sense data and command block, and both
 * the medium test and the printout work from those copies. The host adapter status is judged
 * first: the target status and sense data count only when it is zero. Sense data is interpreted
 * only after a target status of 0x02 or 0x22.
 */
#include "disk/ErrorScsi.h"

#include <algorithm>
#include <cstdio>

namespace Varno {
namespace Disk {

namespace {

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

// Bytes come in groups of four, 32 to a line: six bytes 01 to 06 print as "01020304 0506". The
// closing newline is written in any case, so an empty vector gives an empty line.
void hexDump(std::ostream& out, const std::vector<uint8_t>& bytes) {
    char text[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        out << text;
        if ((i + 1) % 32 == 0)
            out << "\n";
        else if ((i + 1) % 4 == 0)
            out << " ";
    }
    out << "\n";
}

ErrorScsi::ErrorScsi(uint8_t hostStatus, uint8_t targetStatus, const uint8_t* sense, size_t senseLength,
                     const uint8_t* cdb, size_t cdbLength)
    : host_(hostStatus), target_(targetStatus) {
    // The copies let the caller reuse its buffers. A null pointer leaves the vector empty, and the
    // limits of 256 and 16 bytes cut off longer input.
    if (sense) sense_.assign(sense, sense + std::min<size_t>(senseLength, 256));
    if (cdb) cdb_.assign(cdb, cdb + std::min<size_t>(cdbLength, 16));
}

// Returns -1 when there is no key to take, which no real key (0 to 15) can equal. Sense data
// starting F0 00 03 has response code 0x70 and gives 3.
int ErrorScsi::senseKey() const {
    if (sense_.size() < 3 || !(sense_[0] & 0x80)) return -1;
    uint8_t code = sense_[0] & 0x7F;
    if (code != 0x70 && code != 0x71) return -1;
    return sense_[2] & 0x0F;
}

bool ErrorScsi::isMediumError() const {
    // Key 3 is the medium error. The other tests come first because sense data has no meaning here
    // when the adapter failed or the target reported another status.
    return host_ == 0 && (target_ == 0x02 || target_ == 0x22) && senseKey() == 3;
}

void ErrorScsi::printSense(std::ostream& out) const {
    if (sense_.empty()) return;
    uint8_t code = sense_[0] & 0x7F;
    switch (code) {
    case 0x70: out << "Error relates to current command\n"; break;
    case 0x71: out << "Error relates to a previous command\n"; break;
    case 0x7F: out << "Sense data is vendor-specific\n"; break;
    default: out << "Sense data format is unknown\n"; break;
    }
    // The fields below have these positions only for response codes 0x70 and 0x71; other data gets
    // just the raw dump.
    if ((code == 0x70 || code == 0x71) && sense_.size() > 2) {
        if (sense_[1] != 0) out << "Segment number " << unsigned(sense_[1]) << "\n";
        if (sense_[2] & 0x80) out << "A filemark or setmark was read\n";
        if (sense_[2] & 0x40) out << "An End Of Medium condition exists\n";
        if (sense_[2] & 0x20) out << "An incorrect length was detected\n";
        static const char* const keys[] = {"No sense", "Recovered Error", "Not Ready", "Medium Error", "Hardware Error",
                                           "Illegal Request", "Unit Attention", "Data Protect", "Blank Check",
                                           "Vendor Specific", "Copy Aborted", "Aborted Command", "Equal",
                                           "Volume Overflow", "Miscompare"};
        // The table holds keys 0 to 14, so 15 must take the other branch.
        unsigned key = sense_[2] & 0x0F;
        if (key < 15)
            out << keys[key] << "\n";
        else
            out << "sense key is unknown - " << key << "\n";
        // Illegal request: bytes 15 to 17 point at the offending field, hence the length test.
        // With byte 15 at 0xCA and bytes 16 and 17 at 00 02, the output is "Error in cdb at byte
        // 2, bit 2".
        if (key == 5 && sense_.size() >= 18 && (sense_[15] & 0x80)) {
            out << ((sense_[15] & 0x40) ? "Error in cdb" : "Error in data parameters") << " at byte "
                << ((unsigned(sense_[16]) << 8) | sense_[17]);
            if (sense_[15] & 0x08) out << ", bit " << unsigned(sense_[15] & 0x07);
            out << "\n";
        }
        if (sense_.size() > 13) {
            // The conversion to unsigned prints a decimal number; a uint8_t would go to the stream
            // as a character.
            out << "Additional sense code " << unsigned(sense_[12]) << "\n";
            out << "Additional sense code qualifier " << unsigned(sense_[13]) << "\n";
        }
    }
    out << "sense Data dump\n";
    hexDump(out, sense_);
}

// The command block is dumped whatever the statuses say, so the failing command can be identified
// even after a selection timeout.
std::ostream& ErrorScsi::print(std::ostream& out) const {
    switch (host_) {
    case 0x00: break;
    case 0x11: out << "Host Adapter - Selection timeout\n"; break;
    case 0x12: out << "Host Adapter - Data overrun/underrun\n"; break;
    case 0x13: out << "Host Adapter - Unexpected bus free\n"; break;
    case 0x14: out << "Host Adapter - Target bus phase sequence failure\n"; break;
    default: out << "Host Adapter - Unknown status " << hex(host_) << "\n"; break;
    }
    // After an adapter failure the target's status is not printed.
    if (host_ == 0) {
        switch (target_) {
        case 0x00: out << "Target - OK\n"; break;
        case 0x02: out << "Target - Check Condition\n"; printSense(out); break;
        case 0x04: out << "Target - OK (Condition Met)\n"; break;
        case 0x08: out << "Target - Busy\n"; break;
        case 0x10: out << "Target - OK (Intermediate)\n"; break;
        case 0x14: out << "Target - OK (Intermediate - Condition Met)\n"; break;
        case 0x18: out << "Target - Reservation Conflict\n"; break;
        case 0x22: out << "Target - Command Terminated\n"; printSense(out); break;
        case 0x28: out << "Target - Queue Full\n"; break;
        default: out << "Target - Unknown status " << hex(target_) << "\n"; break;
        }
    }
    out << "Command Descriptor Block dump\n";
    hexDump(out, cdb_);
    return out;
}

namespace {

// Unlisted values share one text, and print adds the number to tell them apart.
const char* aspiStatusText(unsigned status) {
    switch (status) {
    case 0x00: return "SCSI Request in progress";
    case 0x01: return "SCSI Request completed without error";
    case 0x02: return "SCSI Request aborted by host";
    case 0x03: return "SCSI Request could not be aborted";
    case 0x04: return "SCSI Request completed with error";
    case 0x80: return "SCSI Request command invalid";
    case 0x81: return "SCSI Request invalid host adapter";
    case 0x82: return "SCSI Request device not installed";
    case 0xE0: return "SCSI Request parameter invalid";
    case 0xE1: return "SCSI Request buffer alignment problem";
    case 0xE2: return "SCSI Request security violation";
    case 0xE4: return "ASPI initialization failed";
    case 0xE6: return "Data buffer too big";
    default: return "Unknown error";
    }
}

}  // namespace

std::ostream& ErrorAspi::print(std::ostream& out) const {
    return out << "ASPI error: " << aspiStatusText(status_) << " (" << hex(status_) << ")\n";
}

}  // namespace Disk
}  // namespace Varno
