// Recognition of NTFS from its boot sector and a few system records of the master file table.
// NTFS is recognised only: never mounted or formatted.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/PartitionNode.h"
#include "filesystem/FilesystemType.h"

namespace Varno {
namespace Filesystem {

// The fix-up array of a multi-sector record.
class NTFSUpdateSequenceArray {
public:
    explicit NTFSUpdateSequenceArray(std::vector<uint8_t>& record);
    ~NTFSUpdateSequenceArray();
    void resetHeader();
    // Checks and undoes the fix-ups; false on a torn or damaged record.
    bool unpack();
    uint32_t getSignature() const;

private:
    std::vector<uint8_t>& record_;
    uint32_t offset_ = 0;
    uint32_t count_ = 0;
};

class NTFSFilesystemCursoryDetect {
public:
    explicit NTFSFilesystemCursoryDetect(const Disk::PartitionNodePtr& node);

    bool isBootSectorNtfs(const uint8_t* sector);
    // False when the record cannot be read.
    bool getSystemMFTRecord(uint64_t number, std::vector<uint8_t>& record);
    bool looksLikeNTFS();
    bool getVolumeVersion(uint32_t& version, bool& bigBoot);
    int getFilesystemFormat();
    bool getVolumeLabel(WString& label);

private:
    bool readSectors(uint64_t sector, uint64_t count, std::vector<uint8_t>& buffer);
    bool loadRecord(uint64_t number, std::vector<uint8_t>& record);
    // Offset of the first attribute of `type`, or 0.
    uint32_t findAttribute(const std::vector<uint8_t>& record, uint32_t type);

    Disk::PartitionNodePtr node_;
    Disk::BlockDevicePtr device_;
    std::vector<uint8_t> boot_;
    bool bootRead_ = false;
};

class NTFSRecogniseFacet : public FilesystemRecogniseFacet {
public:
    FilesystemRecognitionPtr recognise(const Disk::PartitionNodePtr& node) override;
};

}  // namespace Filesystem
}  // namespace Varno
