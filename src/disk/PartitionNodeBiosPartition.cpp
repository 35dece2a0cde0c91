/*
 * Presents one entry of a BIOS boot record as a partition node. Type, role, format, hidden state
 * and active state are read from the shared record image on each call instead of being cached, so
 * an edit through one node shows at once in the others that use the record. Edits follow one path:
 * change the image, flush the record, then call notifyChanged(). Start and size come from the
 * extent device instead, and updateBootRecord() copies them into the entry.
 */
#include "disk/PartitionNodeBiosPartition.h"

#include <cstdio>

#include "core/TraceStack.h"
#include "disk/BiosPartitionType.h"
#include "disk/BlockDeviceExtent.h"
#include "disk/VolumeLetterMap.h"

namespace Varno {
namespace Disk {

PartitionNodeBiosPartition::PartitionNodeBiosPartition(BlockDevicePtr device, PartitionNodeBootRecordPtr record,
                                                       uint32_t slot, uint32_t level, BlockDevicePtr disk)
    : device_(device), record_(record), slot_(slot), level_(level), disk_(disk) {
    VARNO_TRACE("PartitionNodeBiosPartition", "constructor");
}

PartitionNodeBiosPartition::~PartitionNodeBiosPartition() {
    VARNO_TRACE("PartitionNodeBiosPartition", "destructor");
}

// Without a parent record, as in the master container, the type reads as 0.
uint8_t PartitionNodeBiosPartition::getType() { return record_ ? record_->image().getType(slot_) : 0; }
int PartitionNodeBiosPartition::getRole() { return BiosPartitionType::roleOf(getType()); }
int PartitionNodeBiosPartition::getFormat() { return BiosPartitionType::formatOf(getType()); }

std::string PartitionNodeBiosPartition::getDescription() {
    char text[32];
    std::snprintf(text, sizeof text, "Partition type %02Xh", getType());
    return text;
}

// Bit 10h counts as a hidden mark only where canHide() accepts the type, since other types may
// have that bit set as part of their plain value.
bool PartitionNodeBiosPartition::isHidden() {
    uint8_t type = getType();
    return (type & 0x10) && BiosPartitionType::canHide(type);
}

bool PartitionNodeBiosPartition::isActive() {
    return record_ && record_->image().isMaster() && record_->image().getBootIndicator(slot_) == 0x80;
}

bool PartitionNodeBiosPartition::isPrimary() { return level_ == 1; }
uint64_t PartitionNodeBiosPartition::getSlot() { return slot_; }
BlockDevicePtr PartitionNodeBiosPartition::getBlockDevice() { return device_; }
bool PartitionNodeBiosPartition::allowTruncation(uint64_t, uint64_t) { return allowTruncation_; }
bool PartitionNodeBiosPartition::allowRemoval() { return allowRemoval_; }
bool PartitionNodeBiosPartition::isBiosPartition() { return true; }
bool PartitionNodeBiosPartition::canResize(uint64_t) { return true; }

// The letter is looked up by drive number and first block, so a device whose first extent has no
// drive number yields an empty path.
std::string PartitionNodeBiosPartition::getVolumePath() {
    VARNO_TRACE("PartitionNodeBiosPartition", "getVolumePath");
    std::vector<DiskExtentInfo> extents = device_->getExtents();
    if (extents.empty() || !extents[0].hasDriveNumber) return std::string();
    return getVolumeLetterMap().find(extents[0].driveNumber, extents[0].startBlock);
}

// The value is relative to the device the extent was cut from: the container's own blocks for a
// plain partition, the outermost container's blocks for an auxiliary container.
uint64_t PartitionNodeBiosPartition::getEntryStart() {
    BlockDeviceExtent* extent = device_->getExtent(0);
    return extent ? extent->getStart() : 0;
}

// Asks for the cylinder of the disk's last block, since CHS entries hold cylinders 0 to 1023. With
// 255 heads and 63 sectors, 16450560 blocks end in cylinder 1023 and give false; one block more
// reaches cylinder 1024 and gives true.
bool PartitionNodeBiosPartition::needsExInt13() {
    VARNO_TRACE("PartitionNodeBiosPartition", "needsExInt13");
    if (!disk_ || disk_->getBlockCount() == 0) return false;
    IoRequestLbaToChs request(disk_->getBlockCount() - 1);
    disk_->handleIoRequest(request);
    return request.valid && request.cylinder >= 1024;
}

uint8_t PartitionNodeBiosPartition::chooseType(int role, int format, bool hidden) {
    uint8_t type = BiosPartitionType::typeFor(role, format);
    // Only first-level entries switch to an LBA type. The hidden bit is added afterwards, so
    // canHide() judges the final type.
    if (level_ == 1 && needsExInt13()) type = BiosPartitionType::lbaTypeFor(type);
    if (hidden && BiosPartitionType::canHide(type)) type = static_cast<uint8_t>(type | 0x10);
    return type;
}

bool PartitionNodeBiosPartition::setRoleAndFormat(int role, int format) {
    VARNO_TRACE("PartitionNodeBiosPartition", "setRoleAndFormat");
    uint8_t type = chooseType(role, format, isHidden());
    // Turning data into a chain of boot records, or back, would make the next load misread it.
    if (BiosPartitionType::isExtendedContainer(type) != BiosPartitionType::isExtendedContainer(getType()))
        return false;
    // Just the type byte changes; start, count, CHS values and boot indicator stay as they were.
    record_->image().setType(slot_, type);
    record_->flush();
    notifyChanged();
    return true;
}

void PartitionNodeBiosPartition::updateBootRecord(uint8_t type) {
    VARNO_TRACE("PartitionNodeBiosPartition", "updateBootRecord");
    uint64_t count = device_->getBlockCount();
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    device_->getChsGeometry(cylinders, heads, sectors);
    auto triple = [&](uint64_t block) {
        IoRequestLbaToChs request(block);
        device_->handleIoRequest(request);
        BiosChs chs;
        chs.cylinder = static_cast<int64_t>(request.cylinder);
        chs.head = static_cast<int64_t>(request.head);
        chs.sector = static_cast<int64_t>(request.sector);
        // A block that CHS can't express gets the highest triple instead. Head and sector count
        // from 0 here, so 255 heads and 63 sectors give 1023/254/62.
        if (!request.valid || request.cylinder > 1023) {
            chs.cylinder = 1023;
            chs.head = heads ? static_cast<int64_t>(heads - 1) : 254;
            chs.sector = sectors ? static_cast<int64_t>(sectors - 1) : 62;
        }
        return chs;
    };
    BiosChs first = triple(0);
    BiosChs last = triple(count ? count - 1 : 0);
    record_->image().setEntry(slot_, 0, type, static_cast<uint32_t>(getEntryStart()),
                              static_cast<uint32_t>(count), first, last);
    record_->flush();
    notifyChanged();
}

bool PartitionNodeBiosPartition::doHide() {
    VARNO_TRACE("PartitionNodeBiosPartition", "doHide");
    uint8_t type = getType();
    if (!BiosPartitionType::canHide(type)) return false;
    record_->image().setType(slot_, static_cast<uint8_t>(type | 0x10));
    record_->flush();
    notifyChanged();
    return true;
}

void PartitionNodeBiosPartition::doUnHide() {
    VARNO_TRACE("PartitionNodeBiosPartition", "doUnHide");
    uint8_t type = getType();
    if (!isHidden()) return;
    record_->image().setType(slot_, static_cast<uint8_t>(type & ~0x10));
    record_->flush();
    notifyChanged();
}

bool PartitionNodeBiosPartition::doActivate() {
    VARNO_TRACE("PartitionNodeBiosPartition", "doActivate");
    BiosBootRecord& image = record_->image();
    if (!image.isMaster()) return false;
    // The other indicators are cleared in the image before this one is set, and a single flush
    // writes both changes, leaving one active entry.
    for (unsigned i = 0; i < image.getEntryCount(); ++i)
        if (!image.isEntryEmpty(i)) image.setBootIndicator(i, 0);
    image.setBootIndicator(slot_, 0x80);
    record_->flush();
    notifyChanged();
    return true;
}

void PartitionNodeBiosPartition::doDeActivate() {
    VARNO_TRACE("PartitionNodeBiosPartition", "doDeActivate");
    record_->image().setBootIndicator(slot_, 0);
    record_->flush();
    notifyChanged();
}

// Sends no change notice; doDeleteChild() does so once the node has also left the container.
void PartitionNodeBiosPartition::deleteFromBootRecord() {
    VARNO_TRACE("PartitionNodeBiosPartition", "deleteFromBootRecord");
    record_->image().clearEntry(slot_);
    record_->flush();
}

// Moves the 16 raw bytes unchanged, so the start keeps its meaning only if both records count from
// the same block. Clearing before putting also keeps the entry when source and target are the
// same. The containers' slot lists aren't touched.
void PartitionNodeBiosPartition::switchBootRecord(PartitionNodeBootRecordPtr record, uint32_t slot) {
    VARNO_TRACE("PartitionNodeBiosPartition", "switchBootRecord");
    uint8_t entry[16];
    record_->image().copyEntry(slot_, entry);
    record_->image().clearEntry(slot_);
    record_->flush();
    record_ = record;
    slot_ = slot;
    record_->image().putEntry(slot_, entry);
    record_->flush();
}

}  // namespace Disk
}  // namespace Varno
