// A partition described by one entry of a BIOS boot record.
#pragma once

#include <cstdint>

#include "disk/PartitionNode.h"
#include "disk/PartitionNodeBootRecord.h"

namespace Varno {
namespace Disk {

class PartitionNodeBiosPartitionContainer;

class PartitionNodeBiosPartition : public PartitionNode {
public:
    // `device` is an extent of the container's device; `disk` is the whole disk, which decides
    // whether new entries need the LBA types.
    PartitionNodeBiosPartition(BlockDevicePtr device, PartitionNodeBootRecordPtr record, uint32_t slot,
                               uint32_t level, BlockDevicePtr disk);
    ~PartitionNodeBiosPartition() override;

    int getRole() override;
    int getFormat() override;
    bool setRoleAndFormat(int role, int format) override;
    std::string getDescription() override;
    bool isHidden() override;
    bool isActive() override;
    bool isPrimary() override;
    uint64_t getSlot() override;
    BlockDevicePtr getBlockDevice() override;
    // The root path of the drive letter the system gives this partition, or empty.
    std::string getVolumePath() override;
    bool allowTruncation(uint64_t start, uint64_t count) override;
    bool allowRemoval() override;
    bool doHide() override;
    void doUnHide() override;
    bool doActivate() override;
    void doDeActivate() override;

    virtual bool isBiosPartition();
    virtual bool canResize(uint64_t newCount);

    uint8_t getType();
    uint32_t getLevel() const { return level_; }
    // Where the partition starts in the device its entry is relative to.
    uint64_t getEntryStart();
    const PartitionNodeBootRecordPtr& getRecord() const { return record_; }
    bool needsExInt13();
    uint8_t chooseType(int role, int format, bool hidden);
    // Rewrites the whole entry from the device's extent: boot indicator 0, `type`, start, count
    // and the CHS triples; then writes the record.
    void updateBootRecord(uint8_t type);
    void deleteFromBootRecord();
    void switchBootRecord(PartitionNodeBootRecordPtr record, uint32_t slot);
    void setAllowRemoval(bool allow) { allowRemoval_ = allow; }
    void setAllowTruncation(bool allow) { allowTruncation_ = allow; }

protected:
    BlockDevicePtr device_;
    PartitionNodeBootRecordPtr record_;
    uint32_t slot_;
    uint32_t level_;
    BlockDevicePtr disk_;
    bool allowRemoval_ = false;
    bool allowTruncation_ = false;
};

typedef Core::CountedPtr<PartitionNodeBiosPartition> PartitionNodeBiosPartitionPtr;

}  // namespace Disk
}  // namespace Varno
