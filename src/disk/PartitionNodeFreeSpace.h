// An unused range of a container: what can be given to a new partition.
#pragma once

#include <cstdint>

#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

// Describes one unused range by the device it lies in, a start and a count, and answers the
// PartitionNode queries about it, including whether a child may be placed there. The inline
// getters return both numbers exactly as stored.
class PartitionNodeFreeSpace : public PartitionNode {
public:
    PartitionNodeFreeSpace(IoRequestReceiverPtr parentDevice, uint64_t start, uint64_t count);
    ~PartitionNodeFreeSpace() override;

    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    BlockDevicePtr getBlockDevice() override;
    PartitionNodePtr createCopy() override;
    bool canCreateChildren() override;
    bool allowTruncation(uint64_t start, uint64_t count) override;
    bool allowRemoval() override;
    bool allowChild(uint64_t start, uint64_t count, int role) override;
    bool acceptsNode(PartitionNode& node) override;

    uint64_t getStart() const { return start_; }
    uint64_t getCount() const { return count_; }

private:
    IoRequestReceiverPtr parent_;
    // Start and length, not start and end: 63 with a count of 100 covers 63 to 162.
    uint64_t start_;
    uint64_t count_;
    BlockDevicePtr device_;
};

}  // namespace Disk
}  // namespace Varno
