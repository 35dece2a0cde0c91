// The in-memory copy of a FAT boot sector with its BIOS parameter block.
#pragma once

#include <cstdint>
#include <ostream>

#include "core/CountedPtr.h"
#include "filesystem/FatType.h"
#include "platform/StringConverter.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {
class PartitionNode;
}

namespace Filesystem {

class FatBpb {
public:
    enum { kSize = 512 };
    // Cluster counts that separate the types: below 4085 FAT12, from 65525 FAT32.
    static const uint64_t kFat16MinClusters = 4085;
    static const uint64_t kFat32MinClusters = 0xFFF5;

    // Zero, with the 55h AAh signature.
    FatBpb();
    FatBpb(const Core::CountedPtr<Disk::PartitionNode>& node, uint64_t sector);

    // Sector `sector` of the node's device; blocks smaller than 512 bytes leave it zero.
    void reload(const Core::CountedPtr<Disk::PartitionNode>& node, uint64_t sector);
    void clear();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }

    uint32_t bytesPerSector() const;
    uint32_t sectorsPerCluster() const;
    uint32_t reservedSectorCount() const;
    uint32_t fatCount() const;
    uint32_t rootEntries() const;
    uint32_t sectorCount16() const;
    uint32_t media() const;
    uint32_t sectorsPerFat16() const;
    uint32_t sectorsPerTrack() const;
    uint32_t heads() const;
    uint32_t hiddenSectors() const;
    uint32_t sectorCount32() const;
    uint32_t sectorsPerFat32() const;
    uint32_t extensionFlags() const;
    uint32_t rootCluster() const;
    uint32_t fsInfoSector() const;
    uint32_t backupBootSector() const;

    // Derived quantities; damaged fields give 0 rather than wrapping around.
    uint32_t sectorsPerFat() const;
    uint32_t rootDirSectors() const;
    uint64_t firstDataSector() const;
    uint64_t clusterToSector(uint64_t cluster) const;
    uint32_t totalSectors() const;
    uint64_t dataSectors() const;
    uint64_t dataClusters() const;

    // The type by the cluster-count rule.
    FatType fatType() const;
    static FatType fatTypeForClusters(uint64_t clusters);
    bool isFat(uint64_t maxSectors) const;
    // Why the sector is not a usable FAT boot sector (isFat's rules in order), or null.
    const char* refusal(uint64_t maxSectors) const;
    bool isFat16() const;
    // The version word counts on FAT32 only.
    uint32_t getVersion() const;
    unsigned labelOffset() const;
    unsigned filesystemIdOffset() const;

    // The label field as a name; "NO NAME" reads as empty.
    WString getVolumeLabel(Utilities::StringConverter& oem) const;
    // `label` must have been prepared with prepareLabel.
    void setVolumeLabel(const WString& label, Utilities::StringConverter& oem);
    void setFilesystemId(const char* text);
    // Upper-cases, puts a dot after the 8th character of a long dotless label, and checks it.
    static bool prepareLabel(const WString& name, WString& prepared, Utilities::StringConverter& oem);

    void diagnosticDisplay(std::ostream& out) const;

    void set8(unsigned offset, uint32_t value) { data_[offset] = static_cast<uint8_t>(value); }
    void set16(unsigned offset, uint32_t value);
    void set32(unsigned offset, uint32_t value);
    uint32_t get8(unsigned offset) const { return data_[offset]; }
    uint32_t get16(unsigned offset) const;
    uint32_t get32(unsigned offset) const;

private:
    uint8_t data_[kSize];
};

}  // namespace Filesystem
}  // namespace Varno
