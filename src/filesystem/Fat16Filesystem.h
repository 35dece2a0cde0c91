// FAT16: 16-bit table entries; FAT[1] carries the clean-shutdown and check-request bits.
#pragma once

#include "filesystem/Fat1xFilesystem.h"

namespace Varno {
namespace Filesystem {

// Supplies the FAT16 entry format and marker values to the shared Fat1x code. The location and
// entry accessors form a set: the offset from the first is what the other two expect.
class Fat16Filesystem : public Fat1xFilesystem {
public:
    Fat16Filesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord);

    static bool create(const Disk::PartitionNodePtr& node, const WString& label,
                       const std::vector<uint8_t>& bootTemplate, FilesystemError& error);

    FatType getFatType() const override { return FatType::Fat16; }
    void setChkdskBit(FilesystemError& error) override;
    // Any value from 0xFFF8 up ends a chain, not just the 0xFFFF that endOfChain gives. 0xFFF7 is
    // left out because it marks a bad cluster.
    bool isEndOfChain(uint32_t value) const override { return value > 0xFFF7; }
    bool isBadCluster(uint32_t value) const override { return value == 0xFFF7; }
    uint32_t endOfChain() const override { return 0xFFFF; }
    bool isDirty() override;
    void getFatEntryLocation(uint32_t cluster, uint32_t& sector, uint32_t& offset, uint32_t& count) const override;
    uint32_t getFatEntry(uint32_t cluster, uint32_t offset, int window) override;
    void setFatEntry(uint32_t value, uint32_t cluster, uint32_t offset, int window) override;
};

}  // namespace Filesystem
}  // namespace Varno
