// Partitions that hold a boot record of their own: the master container at the root of a BIOS
// disk, the extended partition of the master table and the further records of its chain.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "disk/BiosBootRecord.h"
#include "disk/PartitionExtentCollection.h"
#include "disk/PartitionNodeBiosPartition.h"

namespace Varno {
namespace Disk {

class PartitionNodeBiosPartitionContainer;
typedef Core::CountedPtr<PartitionNodeBiosPartitionContainer> PartitionNodeBiosPartitionContainerPtr;

class PartitionNodeBiosPartitionContainer : public PartitionNodeBiosPartition {
public:
    ~PartitionNodeBiosPartitionContainer() override;

    uint32_t getChildCount() override;
    PartitionNodePtr getChild(uint32_t index) override;
    bool canResize(uint64_t newCount) override;
    PartitionNodePtr doAddChild(uint64_t start, uint64_t count, int role, int format,
                                const std::string& description) override;
    bool canDeleteChild(PartitionNode& child) override;
    void doDeleteChild(PartitionNode& child) override;
    bool doTruncateChild(PartitionNode& child, uint64_t newCount) override;
    void callbackOnMetaDataBlocks(BlockCallback& callback) override;

    virtual PartitionNodeBootRecordPtr getBootRecord();
    virtual uint32_t getSlotCount();
    virtual PartitionNodePtr getSlotChild(uint32_t index);
    // A new, empty container at (start, count) of this container's blocks; its record is written.
    virtual PartitionNodeBiosPartitionContainerPtr makeContainer(uint64_t start, uint64_t count,
                                                                 PartitionNodeBootRecordPtr record, uint32_t slot) = 0;
    // A container over a range of the link device whose first block holds `sector`.
    virtual PartitionNodeBiosPartitionContainerPtr makeContainerFromRecord(uint64_t start, uint64_t count,
                                                                           PartitionNodeBootRecordPtr record,
                                                                           uint32_t slot, const uint8_t* sector) = 0;
    virtual void setSlotChild(PartitionNodePtr node, uint32_t index);
    virtual bool usesLbaOnly();

    const PartitionExtentCollection& getCollection() const { return collection_; }

    // The records already seen while loading the chain, so a loop in it ends.
    struct LoadState {
        std::set<uint64_t> seenRecords;
    };
    // Building the tree: the container's own record becomes its first child, then its slots
    // are read.
    void setOwnRecord(PartitionNodeBootRecordPtr record);
    void loadPartitions(LoadState& state);

protected:
    // `device`: this container's blocks; `linkDevice`: what the records' container entries are
    // relative to (the disk for the master table, the outermost extended partition below it).
    PartitionNodeBiosPartitionContainer(BlockDevicePtr device, BlockDevicePtr linkDevice,
                                        PartitionNodeBootRecordPtr parentRecord, uint32_t slot, uint32_t level,
                                        BlockDevicePtr disk, bool lbaOnly,
                                        PartitionNodeBiosPartitionContainer* outermost);

    bool getSlotBlockRange(const BiosBootRecord& record, uint32_t slot, BlockDevice& base,
                           uint64_t& start, uint64_t& count);
    PartitionNodePtr makePartitionFromSlot(uint32_t slot);
    PartitionNodeBiosPartitionContainerPtr makeContainerFromSlot(uint32_t slot, LoadState& state);
    // Places a child container that lies at `linkStart` of the link device.
    void insertContainer(PartitionNodeBiosPartitionContainerPtr container, uint64_t linkStart, uint64_t count,
                         bool requireFree);
    bool ownsInCollection(PartitionNode& child, uint32_t& slot);
    void releaseReservations();
    PartitionNodeBiosPartitionContainerPtr makeAuxiliary(uint64_t start, uint64_t count,
                                                         PartitionNodeBootRecordPtr record, uint32_t slot,
                                                         const BiosBootRecord& image, bool write);

    static const uint32_t kMaxLevel = 256;

    BlockDevicePtr linkDevice_;
    PartitionNodeBootRecordPtr ownRecord_;
    PartitionExtentCollection collection_;
    PartitionNodePtr slotChildren_[4];
    bool lbaOnly_;
    PartitionNodeBiosPartitionContainer* outermost_;
    std::vector<std::pair<uint64_t, uint64_t>> reservedInOutermost_;
};

// The root of a BIOS-partitioned disk.
class PartitionNodeBiosPartitionContainerMaster : public PartitionNodeBiosPartitionContainer {
public:
    // Loads the tree from the record already read from sector 0; `notedCount` is the disk's
    // size before it was extended to its maximum.
    static PartitionNodeBiosPartitionContainerPtr load(BlockDevicePtr disk, PartitionNodeBootRecordPtr record,
                                                       uint64_t notedCount);
    // An empty table over `disk` with `record`, which is already written.
    static PartitionNodeBiosPartitionContainerPtr createEmpty(BlockDevicePtr disk, PartitionNodeBootRecordPtr record);

    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    std::string getIdentityText() override;
    bool isPrimary() override;
    bool isHidden() override;
    bool isActive() override;
    bool setRoleAndFormat(int role, int format) override;
    bool doHide() override;
    bool doActivate() override;
    bool canResize(uint64_t newCount) override;
    bool usesLbaOnly() override;
    PartitionNodeBiosPartitionContainerPtr makeContainer(uint64_t start, uint64_t count,
                                                         PartitionNodeBootRecordPtr record, uint32_t slot) override;
    PartitionNodeBiosPartitionContainerPtr makeContainerFromRecord(uint64_t start, uint64_t count,
                                                                   PartitionNodeBootRecordPtr record, uint32_t slot,
                                                                   const uint8_t* sector) override;

    // For the reserved partition types: a node over [start, start + count) of the disk.
    void insertReservedNode(PartitionNodePtr node, uint64_t start, uint64_t count);
    // The sector-0 record replaced by the one in sector 1 on an overlay disk, or null.
    PartitionNodeBootRecordPtr getReplacedRecord() const { return replacedRecord_; }

private:
    PartitionNodeBiosPartitionContainerMaster(BlockDevicePtr disk);
    void adjustBlockCount(uint64_t notedCount);

    PartitionNodeBootRecordPtr replacedRecord_;
};

// The containers of an extended chain, its first record and every one after it: a container
// made in either is an auxiliary record of the chain.
class PartitionNodeBiosPartitionContainerChain : public PartitionNodeBiosPartitionContainer {
public:
    PartitionNodeBiosPartitionContainerPtr makeContainer(uint64_t start, uint64_t count,
                                                         PartitionNodeBootRecordPtr record, uint32_t slot) override;
    PartitionNodeBiosPartitionContainerPtr makeContainerFromRecord(uint64_t start, uint64_t count,
                                                                   PartitionNodeBootRecordPtr record, uint32_t slot,
                                                                   const uint8_t* sector) override;

protected:
    // `traceClass`: the class name the trace points of the concrete class open.
    PartitionNodeBiosPartitionContainerChain(const char* traceClass, BlockDevicePtr device,
                                             BlockDevicePtr linkDevice, PartitionNodeBootRecordPtr parentRecord,
                                             uint32_t slot, uint32_t level, BlockDevicePtr disk, bool lbaOnly,
                                             PartitionNodeBiosPartitionContainer* outermost);

private:
    const char* traceClass_;
};

class PartitionNodeBiosPartitionContainerExtended : public PartitionNodeBiosPartitionContainerChain {
public:
    PartitionNodeBiosPartitionContainerExtended(BlockDevicePtr device, PartitionNodeBootRecordPtr parentRecord,
                                                uint32_t slot, BlockDevicePtr disk, bool lbaOnly);
};

// Every record of an extended chain after the first; an extent of the outermost extended
// partition's blocks.
class PartitionNodeBiosPartitionContainerAuxiliary : public PartitionNodeBiosPartitionContainerChain {
public:
    PartitionNodeBiosPartitionContainerAuxiliary(BlockDevicePtr device, PartitionNodeBootRecordPtr parentRecord,
                                                 uint32_t slot, uint32_t level, BlockDevicePtr disk, bool lbaOnly,
                                                 PartitionNodeBiosPartitionContainer* outermost);
};

}  // namespace Disk
}  // namespace Varno
