// Every data partition of every disk, matched with the drive letter the system gives it and
// with what identifies it: the view the volume queries of the service work from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/IdentityAttributeRecord.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

struct UniversalVolume {
    PartitionNodePtr partition;
    std::string volumePath;  // "C:\", or empty when the system shows no letter for it
    IdentityAttributeRecord identity;
    uint32_t driveIndex;     // among the disk manager's fixed drives
};

class UniversalVolumeSet {
public:
    // Loads the partition trees of all fixed disks and matches the volumes of their containers:
    // BIOS partitions and dynamic-disk volumes.
    UniversalVolumeSet();
    const std::vector<UniversalVolume>& volumes() const { return volumes_; }

private:
    static bool diskSignature(uint32_t driveIndex, uint32_t& signature);

    std::vector<UniversalVolume> volumes_;
};

// The set of the running call. On a system that is neither of the NT family nor Windows 9x it
// throws XRuntimeGeneric "Unsupported windows version.".
UniversalVolumeSet& getUniversalVolumeSet();

}  // namespace Disk
}  // namespace Varno
