// FAT32: 28-bit table entries, the root as a cluster chain, the FSInfo sector and the backup
// boot sector.
#pragma once

#include <vector>

#include "filesystem/FatFilesystem.h"

namespace Varno {
namespace Filesystem {

class Fat32Filesystem : public FatFilesystem {
public:
    // `bootSector` is the sector the volume is mounted from: 0 normally, another number when the
    // backup is used.
    Fat32Filesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord,
                    uint32_t bootSector);
    ~Fat32Filesystem() override;

    // Erases whatever the device held. On false, `error` has the reason and nothing was written.
    static bool create(const Disk::PartitionNodePtr& node, const WString& label,
                       const std::vector<uint8_t>& bootTemplate, FilesystemError& error);

    FatType getFatType() const override { return FatType::Fat32; }
    void setChkdskBit(FilesystemError& error) override;
    void diagnosticDisplay(std::ostream& out) override;
    uint64_t getFreeBytes(FilesystemError& error) override;
    // These tests expect values as getFatEntry returns them, with the top four bits removed.
    // 0FFFFFF8h and above end a chain; 0FFFFFF7h, just below, marks a bad cluster.
    bool isEndOfChain(uint32_t value) const override { return value > 0x0FFFFFF7; }
    bool isBadCluster(uint32_t value) const override { return value == 0x0FFFFFF7; }
    uint32_t endOfChain() const override { return 0x0FFFFFFF; }
    uint32_t getFirstFatToTest() override;
    void updateFreeInfo(uint32_t cluster, int64_t allocated) override;
    bool isDirty() override;
    void getFatEntryLocation(uint32_t cluster, uint32_t& sector, uint32_t& offset, uint32_t& count) const override;
    uint32_t getFatEntry(uint32_t cluster, uint32_t offset, int window) override;
    void setFatEntry(uint32_t value, uint32_t cluster, uint32_t offset, int window) override;
    void flushFsInfo() override;

    bool isFsInfoValid();
    uint32_t getBootSectorLocation() const { return bootSectorLocation_; }

protected:
    void writeBootSectors() override;

private:
    uint32_t bootSectorLocation_;
    // Copy of the FSInfo sector, filled by isFsInfoValid; call that before using any field of it.
    uint8_t fsInfo_[512];
    // Set when the copy is newer than the disk, cleared by flushFsInfo.
    bool fsInfoDirty_ = false;
};

}  // namespace Filesystem
}  // namespace Varno
