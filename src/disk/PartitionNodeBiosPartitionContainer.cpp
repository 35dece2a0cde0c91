/*
 * Builds and edits the tree of partitions that a chain of BIOS boot records describes. Loading
 * starts at the master, walks the four entries of its record and descends into each extended
 * container it can read, with one LoadState shared by the whole walk. Each container keeps two
 * views of its contents: a block map that also holds free runs and its own record, and a table
 * indexed by entry slot; adding and deleting must update both. Containers nested below an extended
 * partition also reserve their blocks in the outermost container's map, because their links count
 * from its start.
 */
#include "disk/PartitionNodeBiosPartitionContainer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/BootSignature.h"
#include "core/TraceStack.h"
#include "disk/BiosPartitionType.h"
#include "disk/BiosReservedPartitionType.h"
#include "disk/BlockDeviceExtent.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

namespace {

// Start 0 is refused because the record itself lies there. Comparing the count with total - start
// avoids overflow in start + count: for a total of 100 and start 90, a count of 10 passes and 11
// fails.
bool rangeInside(uint64_t start, uint64_t count, uint64_t total) {
    return start != 0 && count != 0 && start < total && count <= total - start;
}

}  // namespace

// `device` holds this container's own blocks, while `linkDevice` is the one that links to nested
// containers count from. The two are the same for the master and the extended container and differ
// for auxiliaries. `outermost` is a plain pointer and isn't owned.
PartitionNodeBiosPartitionContainer::PartitionNodeBiosPartitionContainer(
    BlockDevicePtr device, BlockDevicePtr linkDevice, PartitionNodeBootRecordPtr parentRecord, uint32_t slot,
    uint32_t level, BlockDevicePtr disk, bool lbaOnly, PartitionNodeBiosPartitionContainer* outermost)
    : PartitionNodeBiosPartition(device, parentRecord, slot, level, disk),
      linkDevice_(linkDevice),
      collection_(device, device->getBlockCount()),
      lbaOnly_(lbaOnly),
      outermost_(outermost) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "constructor");
}

PartitionNodeBiosPartitionContainer::~PartitionNodeBiosPartitionContainer() {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "destructor");
}

// Puts the record at block 0 of the map, which keeps that block from being offered as free. Must
// run before loadPartitions(), which does nothing without a record.
void PartitionNodeBiosPartitionContainer::setOwnRecord(PartitionNodeBootRecordPtr record) {
    ownRecord_ = record;
    collection_.insertNode(record, 0, 1, false);
}

// Counts map entries, so free runs and the boot record are included. Use the slot methods to go by
// partition table entry.
uint32_t PartitionNodeBiosPartitionContainer::getChildCount() {
    return static_cast<uint32_t>(collection_.size());
}

PartitionNodePtr PartitionNodeBiosPartitionContainer::getChild(uint32_t index) {
    if (index >= collection_.size()) return PartitionNodePtr();
    return collection_.at(index).node;
}

PartitionNodeBootRecordPtr PartitionNodeBiosPartitionContainer::getBootRecord() { return ownRecord_; }
uint32_t PartitionNodeBiosPartitionContainer::getSlotCount() { return 4; }

PartitionNodePtr PartitionNodeBiosPartitionContainer::getSlotChild(uint32_t index) {
    return index < 4 ? slotChildren_[index] : PartitionNodePtr();
}

// Changes the slot table alone; the block map needs its own insertion.
void PartitionNodeBiosPartitionContainer::setSlotChild(PartitionNodePtr node, uint32_t index) {
    if (index < 4) slotChildren_[index] = node;
}

bool PartitionNodeBiosPartitionContainer::usesLbaOnly() { return lbaOnly_; }

// Each used node must end within the new size: one at block 63 with 1000 blocks allows 1063 but
// not 1062. Nodes placed at or past the current total are links to containers elsewhere, take no
// room here and are skipped.
bool PartitionNodeBiosPartitionContainer::canResize(uint64_t newCount) {
    for (size_t i = 0; i < collection_.size(); ++i) {
        const PartitionExtentCollection::Entry& e = collection_.at(i);
        if (!e.free && e.start < collection_.getTotal() && e.start + e.count > newCount) return false;
    }
    return newCount > 0;
}

void PartitionNodeBiosPartitionContainer::callbackOnMetaDataBlocks(BlockCallback& callback) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "callbackOnMetaDataBlocks");
    for (size_t i = 0; i < collection_.size(); ++i)
        if (!collection_.at(i).free) collection_.at(i).node->callbackOnMetaDataBlocks(callback);
}

// Tries the LBA fields first and falls back to the CHS fields when they don't fit inside `base`,
// unless the container is LBA-only. On false, `start` and `count` are left untouched.
bool PartitionNodeBiosPartitionContainer::getSlotBlockRange(const BiosBootRecord& record, uint32_t slot,
                                                            BlockDevice& base, uint64_t& start, uint64_t& count) {
    uint64_t total = base.getBlockCount();
    uint64_t aStart = record.getStart(slot), aCount = record.getCount(slot);
    if (rangeInside(aStart, aCount, total)) {
        start = aStart;
        count = aCount;
        return true;
    }
    if (usesLbaOnly()) return false;
    BiosChs first = record.getStartChs(slot), last = record.getEndChs(slot);
    // A negative sector must be caught before the casts below turn it into a huge unsigned number.
    if (first.sector < 0 || last.sector < 0) return false;
    IoRequestChsToLba from(static_cast<uint64_t>(first.cylinder), static_cast<uint64_t>(first.head),
                           static_cast<uint64_t>(first.sector));
    base.handleIoRequest(from);
    IoRequestChsToLba to(static_cast<uint64_t>(last.cylinder), static_cast<uint64_t>(last.head),
                         static_cast<uint64_t>(last.sector));
    base.handleIoRequest(to);
    if (!from.valid || !to.valid) return false;
    // Both ends are inclusive, so blocks 63 to 162 make 100. An end before the start gives 0,
    // which rangeInside() refuses.
    uint64_t bCount = to.block >= from.block ? to.block - from.block + 1 : 0;
    // The same range has already failed the LBA test above.
    if (from.block == aStart && bCount == aCount) return false;
    if (!rangeInside(from.block, bCount, total)) return false;
    start = from.block;
    count = bCount;
    return true;
}

// The range is counted from this container's own device. Insertion doesn't demand free space, so
// an entry that overlaps another still gets its node.
PartitionNodePtr PartitionNodeBiosPartitionContainer::makePartitionFromSlot(uint32_t slot) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "makePartitionFromSlot");
    uint64_t start = 0, count = 0;
    if (!getSlotBlockRange(ownRecord_->image(), slot, *device_, start, count)) return PartitionNodePtr();
    PartitionNodePtr node(new PartitionNodeBiosPartition(
        BlockDevicePtr(new BlockDeviceSingleExtent(device_, start, count)), ownRecord_, slot, level_ + 1, disk_));
    collection_.insertNode(node, start, count, false);
    return node;
}

// Follows a link to a nested boot record. A null result means the link can't be used as a
// container, and loadPartitions() then tries the entry as a plain partition.
PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainer::makeContainerFromSlot(uint32_t slot,
                                                                                                  LoadState& state) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "makeContainerFromSlot");
    uint64_t start = 0, count = 0;
    if (level_ + 1 > kMaxLevel) return PartitionNodeBiosPartitionContainerPtr();
    if (!getSlotBlockRange(ownRecord_->image(), slot, *linkDevice_, start, count))
        return PartitionNodeBiosPartitionContainerPtr();
    uint64_t absolute = linkDevice_->getAbsoluteLba(start);
    // Records are remembered by absolute block, so a chain that links back to a record already
    // visited ends here instead of recursing again.
    if (!state.seenRecords.insert(absolute).second) return PartitionNodeBiosPartitionContainerPtr();
    // At least kSectorSize bytes, so the signature check and the parser stay within the buffer
    // even if the device has smaller blocks.
    std::vector<uint8_t> sector(std::max<uint64_t>(linkDevice_->getBytesPerBlock(), BiosBootRecord::kSectorSize));
    try {
        linkDevice_->read(start, 1, sector.data(), false);
    } catch (const XDiskError&) {
        return PartitionNodeBiosPartitionContainerPtr();
    }
    if (!hasBootSignature(sector.data())) return PartitionNodeBiosPartitionContainerPtr();
    PartitionNodeBiosPartitionContainerPtr container =
        makeContainerFromRecord(start, count, ownRecord_, slot, sector.data());
    if (!container) return container;
    // The container enters the maps before its own children load, so its reservation precedes
    // those of the containers nested in it.
    insertContainer(container, start, count, false);
    container->loadPartitions(state);
    return container;
}

// Places a container in this map and, below the outermost level, reserves its blocks there too.
// `linkStart` counts from linkDevice_, which is why it may need converting for this map.
void PartitionNodeBiosPartitionContainer::insertContainer(PartitionNodeBiosPartitionContainerPtr container,
                                                          uint64_t linkStart, uint64_t count, bool requireFree) {
    uint64_t position = linkStart;
    if (linkDevice_.get() != device_.get()) {
        uint64_t mine = getEntryStart();
        // Example: if this container starts at 1000, a link to 1500 lands at 500. A link to 800
        // lies before this container, so the node goes at the total, just past the end: it stays
        // listed as a child without taking blocks here.
        position = linkStart >= mine ? linkStart - mine : collection_.getTotal();
    }
    collection_.insertNode(container, position, count, requireFree);
    if (outermost_ && outermost_ != this) {
        outermost_->collection_.reserve(linkStart, count);
        // The container remembers its own reservation in the outermost map's coordinates, so that
        // deleting or truncating can undo exactly that range.
        container->reservedInOutermost_.push_back({linkStart, count});
    }
}

// Also descends through the slots, since containers nested deeper hold reservations of their own
// that must go with their parent. Clearing the list keeps a second call from releasing a range
// twice.
void PartitionNodeBiosPartitionContainer::releaseReservations() {
    if (outermost_)
        for (const auto& r : reservedInOutermost_) outermost_->collection_.unreserve(r.first, r.second);
    reservedInOutermost_.clear();
    for (PartitionNodePtr& child : slotChildren_) {
        PartitionNodeBiosPartitionContainerPtr c = PartitionNodeBiosPartitionContainerPtr::dynamicCast(child);
        if (c) c->releaseReservations();
    }
}

void PartitionNodeBiosPartitionContainer::loadPartitions(LoadState& state) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "loadPartitions");
    if (!ownRecord_) return;
    const BiosBootRecord& image = ownRecord_->image();
    for (uint32_t i = 0; i < image.getEntryCount(); ++i) {
        if (image.isEntryEmpty(i)) continue;
        PartitionNodePtr node;
        if (BiosPartitionType::isExtendedContainer(image.getType(i))) node = makeContainerFromSlot(i, state);
        // Reached for plain types and also for extended entries whose record couldn't be loaded.
        // If this fails too, the slot has no child although its entry isn't empty, which is why
        // doAddChild() checks both.
        if (!node) node = makePartitionFromSlot(i);
        if (node) slotChildren_[i] = node;
    }
}

// Cuts the new container out of linkDevice_, as links in the chain count from there, and puts its
// record at its block 0. `write` is true for a newly created container, whose empty record must
// reach the disk, and false when loading, where the record was just read.
PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainer::makeAuxiliary(
    uint64_t start, uint64_t count, PartitionNodeBootRecordPtr record, uint32_t slot, const BiosBootRecord& image,
    bool write) {
    BlockDevicePtr device(new BlockDeviceSingleExtent(linkDevice_, start, count));
    PartitionNodeBiosPartitionContainerPtr aux(new PartitionNodeBiosPartitionContainerAuxiliary(
        device, record, slot, level_ + 1, disk_, usesLbaOnly(), outermost_));
    PartitionNodeBootRecordPtr own(new PartitionNodeBootRecord(device, 0, image));
    if (write) own->flush();
    aux->setOwnRecord(own);
    return aux;
}

// Containers and plain partitions take separate paths. For a container below the extended
// partition, `start` counts from the outermost container; for a plain partition it counts from
// this one.
PartitionNodePtr PartitionNodeBiosPartitionContainer::doAddChild(uint64_t start, uint64_t count, int role,
                                                                 int format, const std::string&) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "doAddChild");
    // Start and count are stored as 32-bit entry fields, so larger values are refused here before
    // updateBootRecord() narrows them.
    if (!ownRecord_ || count == 0 || start > 0xFFFFFFFFull || count > 0xFFFFFFFFull) return PartitionNodePtr();
    // 4 stands for "none found"; the loop stops at the lowest free slot.
    uint32_t slot = 4;
    for (uint32_t i = 0; i < 4 && slot == 4; ++i)
        if (!slotChildren_[i] && ownRecord_->image().isEntryEmpty(i)) slot = i;
    if (slot == 4) return PartitionNodePtr();
    // Used just to tell containers from partitions. The type that gets written is chosen by the
    // child, because chooseType() depends on the child's level.
    uint8_t type = BiosPartitionType::typeFor(role, format);
    if (BiosPartitionType::isExtendedContainer(type)) {
        // Containers below an extended partition are placed in the outermost one's blocks.
        PartitionExtentCollection& space =
            (outermost_ && outermost_ != this) ? outermost_->collection_ : collection_;
        // Checked before makeContainer(), which already writes an empty boot record into the
        // range.
        if (level_ + 1 > kMaxLevel || !space.freeEntryFor(start, count)) return PartitionNodePtr();
        PartitionNodeBiosPartitionContainerPtr container = makeContainer(start, count, ownRecord_, slot);
        if (!container) return PartitionNodePtr();
        // Free space was checked above in the map that matters; the position in this map may even
        // lie past its end.
        insertContainer(container, start, count, false);
        slotChildren_[slot] = container;
        // The entry is written last, when the record it links to is already on disk.
        container->updateBootRecord(container->chooseType(role, format, false));
        notifyChanged();
        return container;
    }
    if (!collection_.freeEntryFor(start, count)) return PartitionNodePtr();
    PartitionNodeBiosPartitionPtr partition(new PartitionNodeBiosPartition(
        BlockDevicePtr(new BlockDeviceSingleExtent(device_, start, count)), ownRecord_, slot, level_ + 1, disk_));
    // Taking the range must succeed before the fill below overwrites its blocks.
    if (!collection_.insertNode(partition, start, count, true)) return PartitionNodePtr();
    // Old filesystem signatures must not show through in the new partition. Block 0 and block 6
    // (where a FAT32 volume keeps its backup boot sector) get F6h, the fill of a freshly formatted
    // sector, so that no probe or repair tool takes the old volume, or its backup, for the new one.
    BlockDevicePtr device = partition->getBlockDevice();
    std::vector<uint8_t> fill(device->getBytesPerBlock(), 0xF6);
    device->write(0, 1, fill.data(), false, true);
    // Block 6 exists only from 7 blocks up.
    if (count > 6) device->write(6, 1, fill.data(), false, true);
    slotChildren_[slot] = partition;
    // The entry appears in the table only after the old signatures are overwritten.
    partition->updateBootRecord(partition->chooseType(role, format, false));
    notifyChanged();
    return partition;
}

// Matches by object identity within the slot table, so boot records and reserved nodes never count
// as owned. `slot` is set only when the result is true.
bool PartitionNodeBiosPartitionContainer::ownsInCollection(PartitionNode& child, uint32_t& slot) {
    for (uint32_t i = 0; i < 4; ++i) {
        if (slotChildren_[i].get() == &child) {
            slot = i;
            return true;
        }
    }
    return false;
}

bool PartitionNodeBiosPartitionContainer::canDeleteChild(PartitionNode& child) {
    uint32_t slot;
    return ownsInCollection(child, slot);
}

// Removes the entry on disk first, then the reservations, the slot and the map node. Whatever is
// nested in a deleted container goes with it.
void PartitionNodeBiosPartitionContainer::doDeleteChild(PartitionNode& child) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "doDeleteChild");
    uint32_t slot;
    if (!ownsInCollection(child, slot)) return;
    // Holds a reference so that the node outlives the removal from the slot table and the map.
    PartitionNodePtr keep = slotChildren_[slot];
    PartitionNodeBiosPartitionPtr partition = PartitionNodeBiosPartitionPtr::dynamicCast(keep);
    partition->deleteFromBootRecord();
    // allowRemoval() answers false by default, so the flag is raised before the map is asked to
    // drop the node.
    partition->setAllowRemoval(true);
    PartitionNodeBiosPartitionContainerPtr container = PartitionNodeBiosPartitionContainerPtr::dynamicCast(keep);
    if (container) container->releaseReservations();
    slotChildren_[slot].reset();
    collection_.deleteNode(keep.get());
    notifyChanged();
}

// Shrinks only; the present size is accepted, while zero, growth or a size that would cut into a
// container's used nodes returns false before anything changes.
bool PartitionNodeBiosPartitionContainer::doTruncateChild(PartitionNode& child, uint64_t newCount) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainer", "doTruncateChild");
    uint32_t slot;
    if (!ownsInCollection(child, slot)) return false;
    PartitionNodeBiosPartitionPtr partition = PartitionNodeBiosPartitionPtr::dynamicCast(slotChildren_[slot]);
    BlockDevicePtr device = partition->getBlockDevice();
    uint64_t oldCount = device->getBlockCount();
    if (newCount == 0 || newCount > oldCount || !partition->canResize(newCount)) return false;
    partition->setAllowTruncation(true);
    PartitionNodeBiosPartitionContainerPtr container =
        PartitionNodeBiosPartitionContainerPtr::dynamicCast(slotChildren_[slot]);
    uint64_t start = partition->getEntryStart();
    if (container && !container->reservedInOutermost_.empty() && outermost_) {
        // The first reservation is the container's own. The old range is released before the
        // shorter one is taken, and the stored copy is updated so that a later release matches.
        std::pair<uint64_t, uint64_t>& own = container->reservedInOutermost_.front();
        outermost_->collection_.unreserve(own.first, own.second);
        own.second = newCount;
        outermost_->collection_.reserve(own.first, own.second);
    }
    collection_.truncateChild(&child, newCount);
    // The end is exclusive and counts from the parent device: start 63 with 1000 blocks ends at
    // 1063. This must precede updateBootRecord(), which takes the count from the device.
    device->setExtentEnd(0, start + newCount);
    if (container) container->collection_.setTotal(newCount);
    // Shrinking a partition must not take its boot flag away.
    uint8_t boot = partition->getRecord()->image().getBootIndicator(slot);
    partition->updateBootRecord(partition->getType());
    if (boot) {
        partition->getRecord()->image().setBootIndicator(slot, boot);
        partition->getRecord()->flush();
    }
    partition->setAllowTruncation(false);
    notifyChanged();
    return true;
}

// --- master ---------------------------------------------------------------------------------

PartitionNodeBiosPartitionContainerMaster::PartitionNodeBiosPartitionContainerMaster(BlockDevicePtr disk)
    : PartitionNodeBiosPartitionContainer(disk, disk, PartitionNodeBootRecordPtr(), 0, 0, disk, false, nullptr) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "constructor");
}

// Picks the record to use, adds reserved nodes, loads the partitions and, on an extendable disk,
// adjusts the size last, when the end of the used blocks is known.
PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainerMaster::load(
    BlockDevicePtr disk, PartitionNodeBootRecordPtr record, uint64_t notedCount) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "load");
    PartitionNodeBiosPartitionContainerMaster* master = new PartitionNodeBiosPartitionContainerMaster(disk);
    // Takes ownership at once; the raw pointer remains for reaching members of the derived class.
    PartitionNodeBiosPartitionContainerPtr result(master);
    // Boot indicators are honoured only in a master record, see isActive() and doActivate().
    record->image().setMaster(true);
    master->setOwnRecord(record);
    if (record->image().getType(0) == 0x55 && disk->getBlockCount() > 1) {
        // Type 55h in entry 0 is the mark of disk overlay software, whose loader fills sector 0:
        // the real table is in sector 1. Taken only when sector 1 holds a table.
        std::vector<uint8_t> sector(std::max<uint64_t>(disk->getBytesPerBlock(), BiosBootRecord::kSectorSize));
        try {
            disk->read(1, 1, sector.data(), false);
            if (BiosBootRecord::isPartitionTable(sector.data(), sector.size())) {
                master->replacedRecord_ = record;
                PartitionNodeBootRecordPtr overlay(
                    new PartitionNodeBootRecord(disk, 1, BiosBootRecord(sector.data(), sector.size(), true)));
                // Assigned directly because setOwnRecord() would insert the record at block 0. The
                // first record keeps its place in the map, so sectors 0 and 1 are both occupied.
                master->ownRecord_ = overlay;
                master->collection_.insertNode(overlay, 1, 1, false);
            }
        } catch (const XDiskError&) {
        }
    }
    for (BiosReservedPartitionType* type : BiosReservedPartitionType::registry()) type->insertReservedNodes(*master);
    LoadState state;
    master->loadPartitions(state);
    if (disk->canExtend()) master->adjustBlockCount(notedCount);
    return result;
}

// Leaves the record unflushed; only the in-memory tree is set up.
PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainerMaster::createEmpty(
    BlockDevicePtr disk, PartitionNodeBootRecordPtr record) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "createEmpty");
    PartitionNodeBiosPartitionContainerMaster* master = new PartitionNodeBiosPartitionContainerMaster(disk);
    PartitionNodeBiosPartitionContainerPtr result(master);
    record->image().setMaster(true);
    master->setOwnRecord(record);
    return result;
}

// Changes the disk size only if the map ends in free space, and never below the start of that free
// run. With free space from 5000 on, a noted count of 4000 gives 5000, and 8000 gives 8000.
void PartitionNodeBiosPartitionContainerMaster::adjustBlockCount(uint64_t notedCount) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "adjustBlockCount");
    if (collection_.size() == 0) return;
    const PartitionExtentCollection::Entry& last = collection_.at(collection_.size() - 1);
    if (!last.free) return;
    uint64_t count = std::max(notedCount, last.start);
    collection_.setTotal(count);
    device_->setBlockCount(count);
}

// The node gets blocks but no slot, so canDeleteChild() refuses it.
void PartitionNodeBiosPartitionContainerMaster::insertReservedNode(PartitionNodePtr node, uint64_t start,
                                                                   uint64_t count) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "insertReservedNode");
    collection_.insertNode(node, start, count, false);
}

int PartitionNodeBiosPartitionContainerMaster::getRole() { return BiosRoleMaster; }
int PartitionNodeBiosPartitionContainerMaster::getFormat() { return FormatUnknown; }
std::string PartitionNodeBiosPartitionContainerMaster::getDescription() { return "BIOS partition table"; }

// Taken from the record in use, which is the one in sector 1 when an overlay was found.
std::string PartitionNodeBiosPartitionContainerMaster::getIdentityText() {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(ownRecord_->image().getDiskSignature()));
    return text;
}

bool PartitionNodeBiosPartitionContainerMaster::isPrimary() { return false; }
bool PartitionNodeBiosPartitionContainerMaster::isHidden() { return false; }
bool PartitionNodeBiosPartitionContainerMaster::isActive() { return false; }
// The inherited versions of this method, doHide() and doActivate() work through the parent record,
// which is null for the master, so they must stay overridden.
bool PartitionNodeBiosPartitionContainerMaster::setRoleAndFormat(int, int) { return false; }
bool PartitionNodeBiosPartitionContainerMaster::doHide() { return false; }
bool PartitionNodeBiosPartitionContainerMaster::doActivate() { return false; }
bool PartitionNodeBiosPartitionContainerMaster::canResize(uint64_t) { return false; }
bool PartitionNodeBiosPartitionContainerMaster::usesLbaOnly() { return false; }

PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainerMaster::makeContainer(
    uint64_t start, uint64_t count, PartitionNodeBootRecordPtr record, uint32_t slot) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "makeContainer");
    BlockDevicePtr device(new BlockDeviceSingleExtent(device_, start, count));
    bool lbaOnly = !BiosPartitionType::isChsType(chooseType(BiosRoleExtended, BiosFormatContainer, false));
    PartitionNodeBiosPartitionContainerPtr extended(
        new PartitionNodeBiosPartitionContainerExtended(device, record, slot, disk_, lbaOnly));
    PartitionNodeBootRecordPtr own(new PartitionNodeBootRecord(device, 0, BiosBootRecord(false)));
    // An empty record has to be on disk before doAddChild() writes the entry that links to it.
    own->flush();
    extended->setOwnRecord(own);
    return extended;
}

PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainerMaster::makeContainerFromRecord(
    uint64_t start, uint64_t count, PartitionNodeBootRecordPtr record, uint32_t slot, const uint8_t* sector) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "makeContainerFromRecord");
    BlockDevicePtr device(new BlockDeviceSingleExtent(device_, start, count));
    // The type of the linking entry decides whether the entries inside may fall back to CHS
    // values; auxiliaries further down inherit the answer.
    bool lbaOnly = !BiosPartitionType::isChsType(record->image().getType(slot));
    PartitionNodeBiosPartitionContainerPtr extended(
        new PartitionNodeBiosPartitionContainerExtended(device, record, slot, disk_, lbaOnly));
    extended->setOwnRecord(PartitionNodeBootRecordPtr(
        new PartitionNodeBootRecord(device, 0, BiosBootRecord(sector, BiosBootRecord::kSectorSize, false))));
    return extended;
}

// --- extended and auxiliary -----------------------------------------------------------------

PartitionNodeBiosPartitionContainerChain::PartitionNodeBiosPartitionContainerChain(
    const char* traceClass, BlockDevicePtr device, BlockDevicePtr linkDevice, PartitionNodeBootRecordPtr parentRecord,
    uint32_t slot, uint32_t level, BlockDevicePtr disk, bool lbaOnly, PartitionNodeBiosPartitionContainer* outermost)
    : PartitionNodeBiosPartitionContainer(device, linkDevice, parentRecord, slot, level, disk, lbaOnly, outermost),
      traceClass_(traceClass) {}

PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainerChain::makeContainer(
    uint64_t start, uint64_t count, PartitionNodeBootRecordPtr record, uint32_t slot) {
    VARNO_TRACE(traceClass_, "makeContainer");
    return makeAuxiliary(start, count, record, slot, BiosBootRecord(false), true);
}

PartitionNodeBiosPartitionContainerPtr PartitionNodeBiosPartitionContainerChain::makeContainerFromRecord(
    uint64_t start, uint64_t count, PartitionNodeBootRecordPtr record, uint32_t slot, const uint8_t* sector) {
    VARNO_TRACE(traceClass_, "makeContainerFromRecord");
    return makeAuxiliary(start, count, record, slot, BiosBootRecord(sector, BiosBootRecord::kSectorSize, false),
                         false);
}

// Passes its own device as the link device too, so links anywhere in the chain count from the
// start of the extended partition.
PartitionNodeBiosPartitionContainerExtended::PartitionNodeBiosPartitionContainerExtended(
    BlockDevicePtr device, PartitionNodeBootRecordPtr parentRecord, uint32_t slot, BlockDevicePtr disk, bool lbaOnly)
    : PartitionNodeBiosPartitionContainerChain("PartitionNodeBiosPartitionContainerExtended", device, device,
                                               parentRecord, slot, 1, disk, lbaOnly, nullptr) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerExtended", "constructor");
    // Being its own outermost container makes the `outermost_ != this` tests fail here, so direct
    // children occupy its map by insertion alone, without an extra reservation.
    outermost_ = this;
}

// `outermost` must not be null, as its device is fetched while the base is being built. It must
// also outlive this container, which reserves and releases blocks through it.
PartitionNodeBiosPartitionContainerAuxiliary::PartitionNodeBiosPartitionContainerAuxiliary(
    BlockDevicePtr device, PartitionNodeBootRecordPtr parentRecord, uint32_t slot, uint32_t level,
    BlockDevicePtr disk, bool lbaOnly, PartitionNodeBiosPartitionContainer* outermost)
    : PartitionNodeBiosPartitionContainerChain("PartitionNodeBiosPartitionContainerAuxiliary", device,
                                               outermost->getBlockDevice(), parentRecord, slot, level, disk, lbaOnly,
                                               outermost) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerAuxiliary", "constructor");
}

}  // namespace Disk
}  // namespace Varno
