// Where the virtual partition lies on the boot disk, and the checks that keep a partition-table
// entry from ever naming sectors other than the partition file's.
#pragma once

#include <cstdint>

#include "disk/BiosBootRecord.h"
#include "disk/DiskDrive.h"

namespace Varno {
namespace Service {

// The absolute sector on `drive` from which the boot volume numbers the sectors of its files
// (cluster 2 of a FAT volume, the volume's first sector otherwise), found from the volume's own
// position: its disk extents on NT, its boot sector's hidden sectors (checked against the disk)
// on Windows 9x. 25 with a last-error text when the volume cannot be found on that disk.
int bootVolumeFileOrigin(const Disk::DiskDrivePtr& drive, uint64_t& origin);

// Whether used entry `entry` of `record` begins with the boot sector of a virtual partition
// (a FAT boot sector labelled "-VPSVRBOOT-"), read from `drive`.
bool isVirtualPartitionEntry(const Disk::DiskDrivePtr& drive, const Disk::BiosBootRecord& record, unsigned entry);

// 25 with a last-error text when the boot disk's partition table, as it is on the disk, still
// has an entry of an earlier virtual partition: moving or resizing the file would leave that
// entry over freed clusters. 0 otherwise.
int refuseIfAlreadyPrepared();

// Before sector 0 is written: the volume still says that the partition file is one run at the
// recorded place, and the disk holds at the partition's first sector the boot sector written
// into the file. 0, or a failure code with a last-error text.
int verifyPartitionOnDisk();
// The same in a call frame of its own, for callers outside one: a caught failure gives 23.
int verifyPartitionOnDiskInFrame();

}  // namespace Service
}  // namespace Varno
