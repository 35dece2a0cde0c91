// Where a range of a device lies on a physical disk: one element of a get-extents answer.
#pragma once

#include <cstdint>

namespace Varno {
namespace Disk {

class DiskDriveDescriptor;

struct DiskExtentInfo {
    DiskDriveDescriptor* drive = nullptr;  // null when no physical drive is behind the range
    bool hasDriveNumber = false;
    uint32_t driveNumber = 0;              // NT physical-drive index, or BIOS unit on 9x
    uint32_t secondaryDriveNumber = 0;
    bool hasNumericId = false;
    uint32_t numericId = 0;                // BIOS unit number
    uint32_t isFloppy = 0;                 // also the extent's attribute word: 1 selects floppy layout
    uint64_t startBlock = 0;               // on that disk
    uint64_t blockCount = 0;
};

}  // namespace Disk
}  // namespace Varno
