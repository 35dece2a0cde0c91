// The ASPI request status texts of the error value.
#include <gtest/gtest.h>

#include <sstream>

#include "disk/ErrorScsi.h"

namespace {

// Each row prints one status byte through ErrorAspi and compares the complete output, so the
// wording, the prefix, the two-digit lowercase hexadecimal and the closing newline are all pinned.
// The last two rows, 0x05 and 0xFF, lie outside the named codes and must give the unknown text
// with the byte still shown.
TEST(ErrorAspiText, StatusTable) {
    struct Case {
        uint8_t status;
        const char* text;
    } cases[] = {
        {0x00, "ASPI error: SCSI Request in progress (0x00)\n"},
        {0x01, "ASPI error: SCSI Request completed without error (0x01)\n"},
        {0x02, "ASPI error: SCSI Request aborted by host (0x02)\n"},
        {0x03, "ASPI error: SCSI Request could not be aborted (0x03)\n"},
        {0x04, "ASPI error: SCSI Request completed with error (0x04)\n"},
        {0x80, "ASPI error: SCSI Request command invalid (0x80)\n"},
        {0x81, "ASPI error: SCSI Request invalid host adapter (0x81)\n"},
        {0x82, "ASPI error: SCSI Request device not installed (0x82)\n"},
        {0xE0, "ASPI error: SCSI Request parameter invalid (0xe0)\n"},
        {0xE1, "ASPI error: SCSI Request buffer alignment problem (0xe1)\n"},
        {0xE2, "ASPI error: SCSI Request security violation (0xe2)\n"},
        {0xE4, "ASPI error: ASPI initialization failed (0xe4)\n"},
        {0xE6, "ASPI error: Data buffer too big (0xe6)\n"},
        {0x05, "ASPI error: Unknown error (0x05)\n"},
        {0xFF, "ASPI error: Unknown error (0xff)\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        // The error value is a temporary printing into a fresh stream, so one row's text cannot
        // reach the next comparison.
        Varno::Disk::ErrorAspi(c.status).print(out);
        EXPECT_EQ(out.str(), c.text);
    }
}

}  // namespace
