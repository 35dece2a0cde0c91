// What FAT12 and FAT16 share: the free hint in memory and their format (which lays out the fixed root).
#pragma once

#include <vector>

#include "filesystem/FatFilesystem.h"

namespace Varno {
namespace Filesystem {

class Fat1xFilesystem : public FatFilesystem {
public:
    Fat1xFilesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord,
                    int windowSectors);

    uint32_t getFirstFatToTest() override { return nextFreeHint_; }
    void updateFreeInfo(uint32_t cluster, int64_t allocated) override;

    struct FormatParameters {
        FatType type;
        uint32_t largestClusterCount;
        uint32_t largestSectorsPerFat;
        const uint64_t (*sectorsPerClusterTable)[2];  // (blocks below, sectors per cluster) rows
        size_t sectorsPerClusterRows;
    };

protected:
    static bool createCommon(const Disk::PartitionNodePtr& node, const WString& label,
                             const std::vector<uint8_t>& bootTemplate, FilesystemError& error,
                             const FormatParameters& parameters);

    uint32_t nextFreeHint_ = 2;
};

}  // namespace Filesystem
}  // namespace Varno
