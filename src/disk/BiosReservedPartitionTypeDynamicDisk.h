// Shows the areas of a dynamic disk's volume manager as reserved nodes of its master container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk/BiosReservedPartitionType.h"
#include "disk/BlockDevice.h"

namespace Varno {
namespace Disk {

class BiosReservedPartitionTypeDynamicDisk : public BiosReservedPartitionType {
public:
    void insertReservedNodes(PartitionNodeBiosPartitionContainerMaster& master) override;

    // Whether any entry of the sector 0 image has type 42h; no other check is made.
    static bool hasDynamicEntry(const uint8_t* sector, size_t size);
    // Whether any fixed disk of the disk manager has such an entry in sector 0. Read errors
    // propagate.
    static bool detectDynamicDisk();
};

}  // namespace Disk
}  // namespace Varno
