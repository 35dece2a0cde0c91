/*
 * Presents the regions of a dynamic disk as leaf nodes, each a thin wrapper around a block device.
 * The header node cuts its own extent out of the disk, while the database and data nodes take an
 * area the caller has already cut. Header and database report their blocks as metadata; the data
 * node adds no such report of its own.
 */
#include "disk/PartitionNodeDynamicDisk.h"

#include "core/TraceStack.h"
#include "disk/BiosPartitionType.h"
#include "disk/BlockDeviceSingleExtent.h"

namespace Varno {
namespace Disk {

// The extent is fixed at block 6 of `disk`, so `disk` must be the whole disk and not an area of
// it. `sector` is stored as passed in; nothing here reads it from the device or compares the two.
PartitionNodeDynamicDiskHeader::PartitionNodeDynamicDiskHeader(BlockDevicePtr disk, const std::vector<uint8_t>& sector)
    : device_(new BlockDeviceSingleExtent(disk, 6, 1)), sector_(sector) {
    VARNO_TRACE("PartitionNodeDynamicDiskHeader", "constructor");
}
int PartitionNodeDynamicDiskHeader::getRole() { return DynamicRoleHeader; }
int PartitionNodeDynamicDiskHeader::getFormat() { return BiosFormatDynamicHeader; }
std::string PartitionNodeDynamicDiskHeader::getDescription() { return "Dynamic disk header"; }
BlockDevicePtr PartitionNodeDynamicDiskHeader::getBlockDevice() { return device_; }
void PartitionNodeDynamicDiskHeader::callbackOnMetaDataBlocks(BlockCallback& callback) {
    // Block 0 of the extent, which is block 6 of the disk.
    device_->processBlocks(0, 1, callback);
}

PartitionNodeDynamicDiskDatabase::PartitionNodeDynamicDiskDatabase(BlockDevicePtr area,
                                                                   DynamicDiskDatabasePtr database)
    : device_(area), database_(database) {
    VARNO_TRACE("PartitionNodeDynamicDiskDatabase", "constructor");
}
int PartitionNodeDynamicDiskDatabase::getRole() { return DynamicRoleDatabase; }
int PartitionNodeDynamicDiskDatabase::getFormat() { return BiosFormatDynamicHeader; }
std::string PartitionNodeDynamicDiskDatabase::getDescription() { return "Dynamic disk database"; }
BlockDevicePtr PartitionNodeDynamicDiskDatabase::getBlockDevice() { return device_; }
void PartitionNodeDynamicDiskDatabase::callbackOnMetaDataBlocks(BlockCallback& callback) {
    // The whole area counts as metadata, whether or not the parsed database uses each block.
    device_->processBlocks(0, device_->getBlockCount(), callback);
}

PartitionNodeDynamicDiskData::PartitionNodeDynamicDiskData(BlockDevicePtr area, const std::string& diskId)
    : device_(area), diskId_(diskId) {
    VARNO_TRACE("PartitionNodeDynamicDiskData", "constructor");
}
int PartitionNodeDynamicDiskData::getRole() { return DynamicRoleData; }
// The area holds pieces of volumes, so no single format applies; formats are reported by the
// volume nodes.
int PartitionNodeDynamicDiskData::getFormat() { return FormatUnknown; }
std::string PartitionNodeDynamicDiskData::getDescription() { return "Dynamic disk data area"; }
std::string PartitionNodeDynamicDiskData::getIdentityText() { return diskId_; }
BlockDevicePtr PartitionNodeDynamicDiskData::getBlockDevice() { return device_; }

}  // namespace Disk
}  // namespace Varno
