// Sector 0 of the boot disk as the virtual partition uses it: which drive the boot disk is, and
// making a partition-table slot the active one.
#pragma once

namespace Varno {
namespace Service {

// The boot disk's index among the disk manager's drives; 28 when it cannot be found.
int getBootDriveIndex(unsigned& index);

// Makes entry `slot` (0..3) of the 512-byte sector the only active one, unhiding a hidden type.
void enableSlot(unsigned char* mbr, int slot);

}  // namespace Service
}  // namespace Varno
