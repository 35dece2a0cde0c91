// Sector 0 of the boot disk as the exports read, edit and write it. The partition table and its
// entries are laid out in disk/BiosBootRecord.h; what only the boot program's replacement needs
// is here.
#pragma once

#include <cstdint>

#include "disk/BiosBootRecord.h"
#include "disk/DiskDrive.h"

namespace Varno {
namespace Service {

namespace BootSector {
constexpr unsigned kSize = Disk::BiosBootRecord::kSectorSize;        // the exports' buffers
constexpr unsigned kProgramSize = Disk::BiosBootRecord::kEntries;    // bytes 0-445
constexpr unsigned kKeptBytes = 220;                                 // u32, kept across a new program
constexpr unsigned kDiskSignature = Disk::BiosBootRecord::kDiskSignature;  // u32, kept too
constexpr uint8_t kActive = 0x80;
constexpr uint8_t kOverlayType = 0x55;  // entry 0 of a disk overlay's sector 0: the table is in sector 1
}  // namespace BootSector

// The boot disk among the disk manager's drives; the code of getBootDriveIndex when it cannot be
// found. Its sectors must be the exports' 512 bytes: any other size throws, so the caller's
// failure code and an abort report say that the disk cannot be served.
int getBootSectorDrive(Disk::DiskDrivePtr& drive);

// Throws when the caller passed no buffer, so a null pointer is reported, not followed.
void requireBuffer(const void* buffer, const char* name);

// Whether `sector` is a partition table whose entry 0 hands the disk to an overlay program; the
// real table is then in sector 1.
bool hasDiskOverlay(const uint8_t* sector);

// The sector that holds the boot disk's partition table: 1 behind an overlay, else 0.
uint64_t partitionTableSector(const Disk::DiskDrivePtr& drive);

}  // namespace Service
}  // namespace Varno
