// A node around a whole device it does not interpret, with a fixed role and format.
#pragma once

#include <string>

#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

class PartitionNodeGeneric : public PartitionNode {
public:
    PartitionNodeGeneric(BlockDevicePtr device, int role, int format, std::string description);
    ~PartitionNodeGeneric() override;

    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    BlockDevicePtr getBlockDevice() override;
    void setBlockDevice(BlockDevicePtr device) override;

private:
    BlockDevicePtr device_;
    int role_;
    int format_;
    std::string description_;
};

}  // namespace Disk
}  // namespace Varno
