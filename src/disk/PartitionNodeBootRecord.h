// A node for one boot record sector of a partition tree: it owns the sector's image and writes
// it back on flush.
#pragma once

#include <cstdint>

#include "disk/BiosBootRecord.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

class PartitionNodeBootRecord : public PartitionNode {
public:
    // The record lies at `block` of `device`.
    PartitionNodeBootRecord(IoRequestReceiverPtr device, uint64_t block, const BiosBootRecord& image);
    ~PartitionNodeBootRecord() override;

    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    BlockDevicePtr getBlockDevice() override;
    void callbackOnMetaDataBlocks(BlockCallback& callback) override;

    BiosBootRecord& image() { return image_; }
    // Writes the image, zero-padded to the block size.
    void flush();

private:
    BlockDevicePtr device_;
    BiosBootRecord image_;
};

typedef Core::CountedPtr<PartitionNodeBootRecord> PartitionNodeBootRecordPtr;

}  // namespace Disk
}  // namespace Varno
