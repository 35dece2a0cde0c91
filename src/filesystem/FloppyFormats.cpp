/*
 * Finds a diskette format by exact size in a constant table; the result points into that table, so
 * callers must not free it.
 */
#include "filesystem/FloppyFormats.h"

namespace Varno {
namespace Filesystem {

namespace {

// In each row sectors is twice kilobytes and a whole number of tracks: 2880 / (18 * 2) = 80
// cylinders.
const FloppyFormat kFormats[] = {
    {160, 320, 8, 1, 0xFE, 64, 1},    {180, 360, 9, 1, 0xFC, 64, 1},     {320, 640, 8, 2, 0xFF, 112, 2},
    {360, 720, 9, 2, 0xFD, 112, 2},   {720, 1440, 9, 2, 0xF9, 112, 2},   {1200, 2400, 15, 2, 0xF9, 224, 1},
    {1440, 2880, 18, 2, 0xF0, 224, 1}, {2880, 5760, 36, 2, 0xF0, 240, 2},
};

}  // namespace

const FloppyFormat* floppyFormatForSectors(uint64_t sectors) {
    for (const FloppyFormat& f : kFormats)
        if (f.sectors == sectors) return &f;
    return nullptr;
}

const FloppyFormat* floppyFormatForKilobytes(uint64_t kilobytes) {
    for (const FloppyFormat& f : kFormats)
        if (f.kilobytes == kilobytes) return &f;
    return nullptr;
}

}  // namespace Filesystem
}  // namespace Varno
