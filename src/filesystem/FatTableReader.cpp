#include "filesystem/FatTableReader.h"

#include <algorithm>

#include "core/LittleEndian.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Filesystem {

namespace {

// A multiple of three sectors, so that no 12-bit entry straddles two pieces.
const uint64_t kPieceSectors = 192;

}  // namespace

FatTableReader::FatTableReader(FatFilesystem& fat)
    : fat_(fat),
      type_(fat.getFatType()),
      bytesPerSector_(fat.bytesPerSector()),
      first_(fat.bpb().reservedSectorCount()),
      end_(std::max(first_, std::min<uint64_t>(first_ + fat.bpb().sectorsPerFat(), fat.device()->getBlockCount()))) {
    fat.flushFatWindows();
}

uint32_t FatTableReader::get(uint32_t cluster) {
    // Where the volume's windows find the entry: its first byte in the first table.
    const uint64_t byte = type_ == FatType::Fat12 ? cluster + cluster / 2 : uint64_t(cluster) * (fatBits(type_) / 8);
    const uint64_t pieceBytes = kPieceSectors * bytesPerSector_;
    // An entry that is not wholly inside the table on the device reads the volume's own way.
    if (!fat_.isUsable() || byte + (type_ == FatType::Fat32 ? 4 : 2) > (end_ - first_) * bytesPerSector_)
        return fat_.getFat(cluster);
    const uint64_t piece = byte / pieceBytes;
    if (!loaded_ || piece != piece_) load(piece);
    if (failed_) return fat_.getFat(cluster);
    const uint8_t* p = buffer_.data() + (byte - piece * pieceBytes);
    if (type_ == FatType::Fat32) return le32(p) & 0x0FFFFFFF;
    const uint32_t word = le16(p);
    if (type_ == FatType::Fat16) return word;
    return (cluster & 1) ? (word >> 4) : (word & 0xFFF);
}

void FatTableReader::load(uint64_t piece) {
    loaded_ = true;
    piece_ = piece;
    failed_ = false;
    const uint64_t start = first_ + piece * kPieceSectors;
    const uint64_t sectors = std::min(kPieceSectors, end_ - start);
    // One spare byte: a 12-bit entry is read as a 16-bit word.
    buffer_.assign(static_cast<size_t>(kPieceSectors * bytesPerSector_ + 1), 0);
    try {
        fat_.readSectors(start, sectors, buffer_.data(), true);
    } catch (const Disk::XDiskError&) {
        // A sector of the piece that cannot be read fails only a walk that needs that sector:
        // the piece's entries are read one window at a time.
        failed_ = true;
    }
}

}  // namespace Filesystem
}  // namespace Varno
