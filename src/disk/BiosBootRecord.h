// The image of one BIOS boot record sector (the master boot record or an extended boot record)
// with its four partition entries, and the classification of a sector 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Varno {
namespace Disk {

// A cylinder/head/sector triple as the program counts it: sectors from 0, so a stored sector
// field of 0 decodes as -1.
struct BiosChs {
    int64_t cylinder = 0;
    int64_t head = 0;
    int64_t sector = 0;
};

enum BootRecordKind {
    BootRecordNone = 0,           // no AA55h signature
    BootRecordPartitionTable = 1,
    BootRecordOther = 2,          // signed, but not a partition table
};

class BiosBootRecord {
public:
    static const unsigned kSectorSize = 512;
    static const unsigned kEntryCount = 4;

    // Sector layout.
    static const unsigned kDiskSignature = 440;  // u32
    static const unsigned kEntries = 446;        // 4 x 16 bytes
    static const unsigned kEntrySize = 16;
    static const unsigned kSignature = 510;      // u16, AA55h

    // Entry layout.
    static const unsigned kEntryBoot = 0;        // u8, 80h = active
    static const unsigned kEntryStartChs = 1;    // 3 bytes
    static const unsigned kEntryType = 4;        // u8
    static const unsigned kEntryEndChs = 5;      // 3 bytes
    static const unsigned kEntryStart = 8;       // u32, relative to the record's container
    static const unsigned kEntryCount_ = 12;     // u32

    // A fresh image: zeros and the signature.
    explicit BiosBootRecord(bool master);
    // From sector data; shorter data is zero-padded, longer cut to one sector.
    BiosBootRecord(const uint8_t* data, size_t size, bool master);

    static BootRecordKind classify(const uint8_t* sector, size_t size);
    static bool isPartitionTable(const uint8_t* sector, size_t size) {
        return classify(sector, size) == BootRecordPartitionTable;
    }

    bool isMaster() const { return master_; }
    void setMaster(bool master) { master_ = master; }
    unsigned getEntryCount() const { return kEntryCount; }
    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }

    uint32_t getDiskSignature() const;
    bool isEntryEmpty(unsigned slot) const;
    uint8_t getBootIndicator(unsigned slot) const;
    void setBootIndicator(unsigned slot, uint8_t value);
    uint8_t getType(unsigned slot) const;
    void setType(unsigned slot, uint8_t type);
    uint32_t getStart(unsigned slot) const;
    uint32_t getCount(unsigned slot) const;
    BiosChs getStartChs(unsigned slot) const;
    BiosChs getEndChs(unsigned slot) const;
    // Writes every field of the entry; the triples count sectors from 0.
    void setEntry(unsigned slot, uint8_t boot, uint8_t type, uint32_t start, uint32_t count,
                  const BiosChs& first, const BiosChs& last);
    void clearEntry(unsigned slot);
    // The entry's 16 bytes, for moving an entry between records.
    void copyEntry(unsigned slot, uint8_t out[16]) const;
    void putEntry(unsigned slot, const uint8_t in[16]);

    static BiosChs decodeChs(const uint8_t* p);
    static void encodeChs(uint8_t* p, const BiosChs& chs);

private:
    const uint8_t* entry(unsigned slot) const { return bytes_.data() + kEntries + kEntrySize * (slot & 3); }
    uint8_t* entry(unsigned slot) { return bytes_.data() + kEntries + kEntrySize * (slot & 3); }

    std::vector<uint8_t> bytes_;
    bool master_;
};

}  // namespace Disk
}  // namespace Varno
