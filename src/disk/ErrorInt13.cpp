/*
 * Classifies and describes the status byte of a BIOS disk service. The medium test and the text
 * lookup are separate switches over the same values, so a status added to one does not reach the
 * other. Printing combines the text with the number.
 */
#include "disk/ErrorInt13.h"

#include <cstdio>

namespace Varno {
namespace Disk {

// True for failures tied to a place on the disk, such as a missing sector, a bad track, a CRC
// error or a failed seek. Conditions of the drive or controller, such as a timeout (0x80) or no
// media (0x31), are not, and neither is write protection (0x03).
bool ErrorInt13::isMediumError() const {
    switch (status_) {
    case 0x02: case 0x04: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x10: case 0x40: case 0xCC:
        return true;
    default:
        return false;
    }
}

const char* ErrorInt13::statusText(uint8_t status) {
    switch (status) {
    case 0x01: return "invalid function in AH or invalid parameter";
    case 0x02: return "address mark not found";
    case 0x03: return "disk write-protected";
    case 0x04: return "sector not found/read error";
    case 0x05: return "reset failed";
    case 0x06: return "disk changed";
    case 0x07: return "drive parameter activity failed";
    case 0x08: return "DMA overrun";
    case 0x09: return "data boundary error";
    case 0x0A: return "bad sector detected";
    case 0x0B: return "bad track detected";
    case 0x0C: return "unsupported track or invalid media";
    case 0x0D: return "invalid number of sectors on format";
    case 0x0E: return "control data address mark detected";
    case 0x0F: return "DMA arbitration level out of range";
    case 0x10: return "uncorrectable CRC or ECC error on read";
    case 0x11: return "data ECC corrected";
    case 0x20: return "controller failure";
    case 0x31: return "no media in drive";
    case 0x32: return "incorrect drive type stored in CMOS";
    case 0x40: return "seek failed";
    case 0x80: return "timeout";
    case 0x97: return "subfunction not supported for this device";
    case 0xAA: return "drive not ready";
    case 0xB0: return "media not locked in drive";
    case 0xB1: return "media locked in drive";
    case 0xB2: return "media not removable";
    case 0xB3: return "media in use";
    case 0xB4: return "lock count exceeded";
    case 0xB5: return "valid eject request failed";
    case 0xB6: return "media present but read protected";
    case 0xBB: return "undefined error";
    case 0xC3: return "command packet too short";
    case 0xCC: return "write fault";
    case 0xE0: return "status register error";
    case 0xFF: return "sense operation failed";
    // The number is printed beside this text, so an unlisted status can still be told apart.
    default: return "unknown error";
    }
}

std::ostream& ErrorInt13::print(std::ostream& out) const {
    char hex[8];
    // "0xff" and its terminating zero take five of the eight bytes.
    std::snprintf(hex, sizeof hex, "0x%02x", status_);
    return out << "Int13 error: " << statusText(status_) << " (" << hex << ")\n";
}

}  // namespace Disk
}  // namespace Varno
