/*
 * Adds nodes for the private header, the database and the data area of a dynamic disk to a master
 * container. The boot record is tested first for a type 42h entry, then block 6 must hold a valid
 * private header, and the start and size of the other two areas come from that header. Each area
 * is checked against the size of the disk by itself, so a bad range leaves out one node and not
 * the rest.
 */
#include "disk/BiosReservedPartitionTypeDynamicDisk.h"

#include <algorithm>
#include <vector>

#include "core/TraceStack.h"
#include "disk/BiosBootRecord.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/DiskManager.h"
#include "disk/DynamicDiskDatabase.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/PartitionNodeDynamicDisk.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

bool BiosReservedPartitionTypeDynamicDisk::hasDynamicEntry(const uint8_t* sector, size_t size) {
    // A shorter image cannot hold a boot record and counts as having no dynamic entry.
    if (size < BiosBootRecord::kSectorSize) return false;
    BiosBootRecord record(sector, size, true);
    for (unsigned i = 0; i < record.getEntryCount(); ++i)
        if (record.getType(i) == 0x42) return true;
    return false;
}

bool BiosReservedPartitionTypeDynamicDisk::detectDynamicDisk() {
    VARNO_TRACE("BiosReservedPartitionTypeDynamicDisk", "detectDynamicDisk");
    DiskManager& manager = getDiskManager();
    for (uint32_t i = 0; i < manager.getDriveCount(); ++i) {
        DiskDrivePtr drive = manager.getDrive(i);
        // The buffer is at least a boot record long even on a drive with smaller sectors, since
        // hasDynamicEntry turns down anything shorter.
        std::vector<uint8_t> sector(std::max<uint64_t>(drive->getBytesPerSector(), BiosBootRecord::kSectorSize));
        drive->read(0, 1, sector.data(), false);
        if (hasDynamicEntry(sector.data(), sector.size())) return true;
    }
    return false;
}

void BiosReservedPartitionTypeDynamicDisk::insertReservedNodes(PartitionNodeBiosPartitionContainerMaster& master) {
    VARNO_TRACE("BiosReservedPartitionTypeDynamicDisk", "insertReservedNodes");
    PartitionNodeBootRecordPtr record = master.getBootRecord();
    if (!record || !hasDynamicEntry(record->image().data(), BiosBootRecord::kSectorSize)) return;
    BlockDevicePtr disk = master.getBlockDevice();
    uint64_t total = disk->getBlockCount();
    // Block 6 exists only on a disk of at least seven blocks.
    if (total <= 6) return;
    std::vector<uint8_t> header(disk->getBytesPerBlock());
    try {
        disk->read(6, 1, header.data(), false);
    } catch (const XDiskError&) {
        // An unreadable header means no reserved nodes; the container still loads.
        return;
    }
    if (!DynamicDiskPrivateHeader::isValid(header.data(), header.size())) return;
    master.insertReservedNode(PartitionNodePtr(new PartitionNodeDynamicDiskHeader(disk, header)), 6, 1);
    uint64_t dbStart = DynamicDiskPrivateHeader::databaseStart(header.data());
    uint64_t dbSize = DynamicDiskPrivateHeader::databaseSize(header.data());
    // Written as a subtraction because dbStart + dbSize could wrap round. With a total of 1000, a
    // start of 900 and a size of 200, 200 exceeds the 100 blocks left and the area is skipped.
    if (dbStart <= total && dbSize <= total - dbStart) {
        BlockDevicePtr area(new BlockDeviceSingleExtent(disk, dbStart, dbSize));
        DynamicDiskDatabasePtr database =
            DynamicDiskDatabase::load(area, DynamicDiskPrivateHeader::tocCount(header.data()));
        if (database)
            master.insertReservedNode(PartitionNodePtr(new PartitionNodeDynamicDiskDatabase(area, database)), dbStart,
                                      dbSize);
    }
    uint64_t dataStart = DynamicDiskPrivateHeader::dataStart(header.data());
    uint64_t dataSize = DynamicDiskPrivateHeader::dataSize(header.data());
    // Tested apart from the database, so the data area is shown even when no database was loaded.
    if (dataStart <= total && dataSize <= total - dataStart) {
        BlockDevicePtr area(new BlockDeviceSingleExtent(disk, dataStart, dataSize));
        master.insertReservedNode(
            PartitionNodePtr(new PartitionNodeDynamicDiskData(area, DynamicDiskPrivateHeader::diskId(header.data()))),
            dataStart, dataSize);
    }
}

}  // namespace Disk
}  // namespace Varno
