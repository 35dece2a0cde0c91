// What the FAT12/16 and FAT32 formats share: the sector-size check, the label and the volume id,
// the boot code, the cluster size from a table of volume sizes, the boot-sector fields every type
// has, and the search for the size of the two tables.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/BlockDevice.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FatType.h"
#include "filesystem/FilesystemError.h"
#include "platform/StringConverter.h"

namespace Varno {
namespace Filesystem {

class FatFilesystem;

namespace FatFormat {

// False (code NotSupported) unless the sector is 512 to 4096 bytes and a power of two.
bool checkSectorSize(uint64_t bytesPerSector, FilesystemError& error);

// The label a format writes: the prepared name, or "NO NAME" when none is given; false (code
// InvalidName) when the name cannot be a label.
bool prepareLabel(const WString& label, WString& prepared, FilesystemError& error);

// The volume id from the current time.
uint32_t makeVolumeId();

// The jump and OEM name of `bootTemplate`, and its code from `codeStart` up to the signature;
// without a template (shorter than a sector) code that hands the start back to the BIOS.
void copyBootTemplate(FatBpb& bpb, const std::vector<uint8_t>& bootTemplate, unsigned codeStart);

// Creates the label entry of a freshly formatted `volume`; errors are not reported.
void createLabelEntry(FatFilesystem& volume, const WString& label);

// The sectors per cluster of the first row whose bound exceeds `blocks`; `fallback` past the last.
uint32_t clusterSizeFor(const uint64_t (*table)[2], size_t rows, uint64_t blocks, uint32_t fallback);

// The fields every type has: geometry, two tables, the media byte, and the extended fields at the
// type's own offsets (drive, 29h, the volume id, the label and the type's name).
void setCommonFields(FatBpb& bpb, const Disk::BlockDevicePtr& device, FatType type, uint32_t sectorsPerCluster,
                     uint32_t reservedSectors, uint32_t media, uint32_t drive, uint32_t volumeId,
                     const WString& label, Utilities::StringConverter& oem);

// The volume's sectors around the two tables, and the limits of one table.
struct TableSearch {
    uint64_t blocks;
    uint64_t bytesPerSector;
    uint64_t sectorsPerCluster;
    uint64_t otherSectors;  // reserved sectors and the fixed root: all but the tables and the data
    unsigned entryBits;
    uint64_t largestSectorsPerFat;
    uint64_t largestClusterCount;

    // Data clusters when each table has `sectorsPerFat` sectors.
    uint64_t clustersWith(uint64_t sectorsPerFat) const;
    // Data clusters a table of `sectorsPerFat` sectors can describe.
    uint64_t capacityOf(uint64_t sectorsPerFat) const;
    // The table size that leaves the most usable clusters: the first of equal results.
    uint64_t bestSectorsPerFat() const;
};

}  // namespace FatFormat
}  // namespace Filesystem
}  // namespace Varno
