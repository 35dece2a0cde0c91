/*
 * Holds one 512-byte boot record as raw bytes and reads or writes the fields of its four partition
 * entries in place, so data() shows each change at once. entry() masks the slot with 3, so slot 5
 * reaches entry 1 and no access leaves the table. classify() judges a caller's sector without
 * building an object.
 */
#include "disk/BiosBootRecord.h"

#include <algorithm>
#include <cstring>

#include "core/BootSignature.h"
#include "core/LittleEndian.h"

namespace Varno {
namespace Disk {

BiosBootRecord::BiosBootRecord(bool master) : bytes_(kSectorSize, 0), master_(master) {
    putBootSignature(bytes_.data());
}

// Takes the bytes as they are and adds no signature; null data leaves a zeroed sector, which
// classify() reports as BootRecordNone.
BiosBootRecord::BiosBootRecord(const uint8_t* data, size_t size, bool master)
    : bytes_(kSectorSize, 0), master_(master) {
    if (data) std::memcpy(bytes_.data(), data, std::min<size_t>(size, kSectorSize));
}

BootRecordKind BiosBootRecord::classify(const uint8_t* sector, size_t size) {
    if (!sector || size < kSectorSize) return BootRecordNone;
    if (!hasBootSignature(sector)) return BootRecordNone;
    for (unsigned i = 0; i < kEntryCount; ++i) {
        const uint8_t* e = sector + kEntries + kEntrySize * i;
        uint8_t boot = e[kEntryBoot];
        // One bad entry settles the answer for the whole sector: a first byte of 0xEB gives
        // BootRecordOther, while 0x80 passes.
        if (boot != 0 && (boot < 0x80 || boot > 0x8F)) return BootRecordOther;
        const uint8_t* first = e + kEntryStartChs;
        const uint8_t* last = e + kEntryEndChs;
        bool chsZero = !(first[0] | first[1] | first[2] | last[0] | last[1] | last[2]);
        // Stored sector numbers start at 1, so 0 is accepted only when all six CHS bytes are zero.
        // A signed sector with an empty table thus counts as a partition table.
        if (!chsZero && ((first[1] & 0x3F) == 0 || (last[1] & 0x3F) == 0)) return BootRecordOther;
    }
    return BootRecordPartitionTable;
}

uint32_t BiosBootRecord::getDiskSignature() const { return le32(bytes_.data() + kDiskSignature); }

bool BiosBootRecord::isEntryEmpty(unsigned slot) const {
    const uint8_t* e = entry(slot);
    return std::all_of(e, e + kEntrySize, [](uint8_t b) { return b == 0; });
}

uint8_t BiosBootRecord::getBootIndicator(unsigned slot) const { return entry(slot)[kEntryBoot]; }
void BiosBootRecord::setBootIndicator(unsigned slot, uint8_t value) { entry(slot)[kEntryBoot] = value; }
uint8_t BiosBootRecord::getType(unsigned slot) const { return entry(slot)[kEntryType]; }
void BiosBootRecord::setType(unsigned slot, uint8_t type) { entry(slot)[kEntryType] = type; }
uint32_t BiosBootRecord::getStart(unsigned slot) const { return le32(entry(slot) + kEntryStart); }
uint32_t BiosBootRecord::getCount(unsigned slot) const { return le32(entry(slot) + kEntryCount_); }
BiosChs BiosBootRecord::getStartChs(unsigned slot) const { return decodeChs(entry(slot) + kEntryStartChs); }
BiosChs BiosBootRecord::getEndChs(unsigned slot) const { return decodeChs(entry(slot) + kEntryEndChs); }

void BiosBootRecord::setEntry(unsigned slot, uint8_t boot, uint8_t type, uint32_t start,
                              uint32_t count, const BiosChs& first, const BiosChs& last) {
    uint8_t* e = entry(slot);
    e[kEntryBoot] = boot;
    encodeChs(e + kEntryStartChs, first);
    e[kEntryType] = type;
    encodeChs(e + kEntryEndChs, last);
    putLe32(e + kEntryStart, start);
    putLe32(e + kEntryCount_, count);
}

void BiosBootRecord::clearEntry(unsigned slot) { std::memset(entry(slot), 0, kEntrySize); }
void BiosBootRecord::copyEntry(unsigned slot, uint8_t out[16]) const { std::memcpy(out, entry(slot), kEntrySize); }
// The start sector is copied unchanged, so an entry moved to a record with another container needs
// its start adjusted.
void BiosBootRecord::putEntry(unsigned slot, const uint8_t in[16]) { std::memcpy(entry(slot), in, kEntrySize); }

// The top two bits of the second byte are cylinder bits 8 and 9: FE FF FF gives head 254, sector
// 62, cylinder 1023.
BiosChs BiosBootRecord::decodeChs(const uint8_t* p) {
    BiosChs chs;
    chs.head = p[0];
    chs.sector = int64_t(p[1] & 0x3F) - 1;
    chs.cylinder = int64_t(p[1] & 0xC0) << 2 | p[2];
    return chs;
}

// Reverses decodeChs() for cylinders 0 to 1023, heads 0 to 255 and sectors -1 to 62. Larger values
// wrap, cylinder 1024 being stored as 0, so callers must limit them first.
void BiosBootRecord::encodeChs(uint8_t* p, const BiosChs& chs) {
    uint64_t cylinder = static_cast<uint64_t>(chs.cylinder);
    p[0] = static_cast<uint8_t>(chs.head);
    p[1] = static_cast<uint8_t>(((chs.sector + 1) & 0x3F) | ((cylinder >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(cylinder);
}

}  // namespace Disk
}  // namespace Varno
