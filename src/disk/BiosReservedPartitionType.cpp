#include "disk/BiosReservedPartitionType.h"

#include "disk/BiosReservedPartitionTypeDynamicDisk.h"

namespace Varno {
namespace Disk {

BiosReservedPartitionType::~BiosReservedPartitionType() {}

// Listed here rather than registered from each unit, so that linking a static library never
// drops one.
const std::vector<BiosReservedPartitionType*>& BiosReservedPartitionType::registry() {
    static BiosReservedPartitionTypeDynamicDisk dynamicDisk;
    static const std::vector<BiosReservedPartitionType*> types{&dynamicDisk};
    return types;
}

}  // namespace Disk
}  // namespace Varno
