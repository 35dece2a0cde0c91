// The allocation table read ahead in large pieces, for walks over many entries: every entry
// reads as FatFilesystem::getFat reads it, at one device request per piece instead of one per
// table sector (or per window). Valid while the table stays as it was when the reader was made.
#pragma once

#include <cstdint>
#include <vector>

#include "filesystem/FatFilesystem.h"

namespace Varno {
namespace Filesystem {

class FatTableReader {
public:
    // Changes still held in the volume's windows reach the device first.
    explicit FatTableReader(FatFilesystem& fat);

    uint32_t get(uint32_t cluster);

private:
    void load(uint64_t piece);

    FatFilesystem& fat_;
    const FatType type_;
    const uint64_t bytesPerSector_;
    const uint64_t first_;  // the first sector of the table
    const uint64_t end_;    // past its last sector on the device
    std::vector<uint8_t> buffer_;
    uint64_t piece_ = 0;
    bool loaded_ = false;
    bool failed_ = false;
};

}  // namespace Filesystem
}  // namespace Varno
