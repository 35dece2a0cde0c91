// What identifies a partition to the imaging tool: the known values of its disk and its offset,
// and the attribute string made of them.
#pragma once

#include <cstdint>
#include <string>

#include "disk/DiskExtentInfo.h"

namespace Varno {
namespace Disk {

class PartitionNode;

class IdentityAttributeRecord {
public:
    enum Bit {
        BiosId = 2,
        ModelNumber = 4,
        PartitionOffset = 16,
        DiskKnown = 32,
        VolumeKnown = 64,
        Signature9x = 128,
        SignatureNt = 256,
    };

    uint32_t mask() const { return mask_; }
    bool has(Bit bit) const { return (mask_ & bit) != 0; }

    void setModelNumber(const std::string& model);
    void setSerialNumber(const std::string& serial);
    void setBiosId(uint32_t unit);
    void setSignature9x(uint32_t signature);
    void setSignatureNt(uint32_t signature);
    void setPartitionOffset(uint64_t offset);

    // The disk values of the drive behind `extent` and the extent's start as the offset.
    void collect(const DiskExtentInfo& extent);
    // From the first extent of the node's device; the disk signature from `diskSignature` when
    // `hasSignature` (both families read the one at offset 440 of sector 0).
    void collect(PartitionNode& node, bool hasSignature, uint32_t diskSignature);

    // "<Volume=<Disk=<...>,PartitionOffset=N>>"; quotes and backslashes inside the model and
    // serial are escaped.
    std::string toAttributeString() const;

    static const uint32_t SerialNumber = 8;

private:
    uint32_t mask_ = 0;
    std::string model_, serial_;
    uint32_t biosId_ = 0, signature9x_ = 0, signatureNt_ = 0;
    uint64_t partitionOffset_ = 0;
};

}  // namespace Disk
}  // namespace Varno
