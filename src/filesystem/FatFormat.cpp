#include "filesystem/FatFormat.h"

#include <algorithm>
#include <cstring>

#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"

namespace Varno {
namespace Filesystem {
namespace FatFormat {

bool checkSectorSize(uint64_t bps, FilesystemError& error) {
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0) {
        error.set(FilesystemError::NotSupported);
        return false;
    }
    return true;
}

uint32_t clusterSizeFor(const uint64_t (*table)[2], size_t rows, uint64_t blocks, uint32_t fallback) {
    for (size_t i = 0; i < rows; ++i)
        if (blocks < table[i][0]) return static_cast<uint32_t>(table[i][1]);
    return fallback;
}

void setCommonFields(FatBpb& bpb, const Disk::BlockDevicePtr& device, FatType type, uint32_t sectorsPerCluster,
                     uint32_t reservedSectors, uint32_t media, uint32_t drive, uint32_t volumeId,
                     const WString& label, Utilities::StringConverter& oem) {
    bpb.set16(Bpb::BytesPerSector, static_cast<uint32_t>(device->getBytesPerBlock()));
    bpb.set8(Bpb::SectorsPerCluster, sectorsPerCluster);
    bpb.set16(Bpb::ReservedSectors, reservedSectors);
    bpb.set8(Bpb::FatCount, 2);
    bpb.set8(Bpb::Media, media);
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    device->getChsGeometry(cylinders, heads, sectors);
    bpb.set16(Bpb::SectorsPerTrack, static_cast<uint32_t>(sectors));
    bpb.set16(Bpb::Heads, static_cast<uint32_t>(heads));
    bpb.set32(Bpb::HiddenSectors, static_cast<uint32_t>(device->getAbsoluteLba(0)));
    const bool fat32 = type == FatType::Fat32;
    bpb.set8(fat32 ? Bpb::Drive32 : Bpb::Drive, drive);
    bpb.set8(fat32 ? Bpb::BootSignature32 : Bpb::BootSignature, 0x29);
    bpb.set32(fat32 ? Bpb::VolumeId32 : Bpb::VolumeId, volumeId);
    placeShortName(label, bpb.data() + (fat32 ? Bpb::VolumeLabel32 : Bpb::VolumeLabel), oem);
    uint8_t* id = bpb.data() + (fat32 ? Bpb::FilesystemId32 : Bpb::FilesystemId);
    const char* name = fatTypeName(type);
    std::memset(id, ' ', 8);
    std::memcpy(id, name, std::strlen(name));
}

uint64_t TableSearch::clustersWith(uint64_t spf) const {
    uint64_t used = otherSectors + 2 * spf;
    return blocks > used ? (blocks - used) / sectorsPerCluster : 0;
}

uint64_t TableSearch::capacityOf(uint64_t spf) const { return spf * bytesPerSector * 8 / entryBits - 2; }

uint64_t TableSearch::bestSectorsPerFat() const {
    uint64_t best = 0, bestSpf = 1;
    for (uint64_t spf = 1; spf <= largestSectorsPerFat; ++spf) {
        uint64_t clusters = clustersWith(spf);
        uint64_t capacity = capacityOf(spf);
        uint64_t usable = std::min<uint64_t>(std::min(capacity, clusters), largestClusterCount);
        if (usable > best) {
            best = usable;
            bestSpf = spf;
        }
        if (capacity >= std::min<uint64_t>(clusters, largestClusterCount)) break;
    }
    return bestSpf;
}

}  // namespace FatFormat
}  // namespace Filesystem
}  // namespace Varno
