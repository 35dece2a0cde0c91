// Partition types whose areas carry structures of their own (a dynamic disk's database); each
// registered type adds nodes for those areas to a master container while it loads.
#pragma once

#include <vector>

namespace Varno {
namespace Disk {

class PartitionNodeBiosPartitionContainerMaster;

class BiosReservedPartitionType {
public:
    virtual ~BiosReservedPartitionType();
    virtual void insertReservedNodes(PartitionNodeBiosPartitionContainerMaster& master) = 0;

    // The registered types, process-wide.
    static const std::vector<BiosReservedPartitionType*>& registry();
};

}  // namespace Disk
}  // namespace Varno
