// The geometry requests of a test disk laid out as 255 heads and 63 sectors a track, the layout
// sfdisk and the BIOS use for images of any size. Shared by the tests and the fuzz targets.
#pragma once

#include <cstdint>

#include "disk/IoRequest.h"

namespace Varno {
namespace Disk {
namespace Chs255x63 {

constexpr uint64_t kHeads = 255;
constexpr uint64_t kSectors = 63;

inline bool answer(IoRequestGetChsGeometry& r, uint64_t blocks) {
    r.cylinders = blocks / (kHeads * kSectors);
    r.heads = kHeads;
    r.sectorsPerTrack = kSectors;
    r.valid = true;
    return true;
}

inline bool answer(IoRequestChsToLba& r) {
    r.block = (r.cylinder * kHeads + r.head) * kSectors + r.sector;
    r.valid = true;
    return true;
}

inline bool answer(IoRequestLbaToChs& r) {
    r.cylinder = r.block / (kHeads * kSectors);
    r.head = r.block % (kHeads * kSectors) / kSectors;
    r.sector = r.block % kSectors;
    r.valid = true;
    return true;
}

}  // namespace Chs255x63
}  // namespace Disk
}  // namespace Varno
