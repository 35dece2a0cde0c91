// The standard diskette formats: the geometry, media byte, root size and cluster size that DOS
// gives each size (the values every diskette formatter writes).
#pragma once

#include <cstdint>

namespace Varno {
namespace Filesystem {

struct FloppyFormat {
    uint32_t kilobytes;
    uint32_t sectors;  // of 512 bytes
    uint32_t sectorsPerTrack;
    uint32_t heads;
    uint32_t media;
    uint32_t rootEntries;
    uint32_t sectorsPerCluster;
};

// Null when no standard diskette has that many 512-byte sectors (or kilobytes).
const FloppyFormat* floppyFormatForSectors(uint64_t sectors);
const FloppyFormat* floppyFormatForKilobytes(uint64_t kilobytes);

}  // namespace Filesystem
}  // namespace Varno
