/*
 * Turns the on-disk database of a dynamic disk into lists of typed entities. The newest table of
 * contents is picked first, because it alone gives the start and size of the configuration region.
 * The region's header then yields the record size and range, the records are read in runs, and the
 * parts of each complete group are joined and parsed into one entity. Entities refer to each other
 * by numeric id, and nothing here checks that a referenced volume, component or disk exists. The
 * private header helpers stand apart and work on a sector the caller supplies.
 */
#include "disk/DynamicDiskDatabase.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/TraceStack.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

namespace {

// Table of contents.
const unsigned kTocChecksum = 8;
const unsigned kTocSequence = 12;   // u64
const unsigned kTocEntries = 36;
const unsigned kTocEntrySize = 34;  // name 8, flags 2, start u64, size u64, flags 8
// 36 + 34, so a sector of this size has room for one entry.
const unsigned kTocMinimumSize = 70;

// Database header at block 0 of the configuration region.
const unsigned kVmdbLastSequence = 4;  // u32
const unsigned kVmdbRecordSize = 8;    // u32
const unsigned kVmdbFirstRecord = 12;  // u32, byte offset of the first record from the region's start
const unsigned kVmdbMinimumSize = 16;

// Record header.
const unsigned kVblkSequence = 4;      // u32
const unsigned kVblkGroup = 8;         // u32
const unsigned kVblkIndex = 12;        // u16
const unsigned kVblkGroupCount = 14;   // u16
// Also the number of bytes cut from the front of each part before the parts are joined.
const unsigned kVblkHeader = 16;
// In a joined record (after the record headers): type at 3, then variable-length fields at 8.
const unsigned kJoinedFlags = 2;
const unsigned kJoinedType = 3;
const uint8_t kFlagColumn = 0x08;  // partition: a column index follows
const uint8_t kFlagStripe = 0x10;  // component: stripe size and column count follow
const unsigned kJoinedFields = 8;

// Real databases hold records of 128 bytes in a region of about a megabyte, and two tables of
// contents near the area's start; these limits only keep a corrupt header from costing memory
// or reading a whole disk.
const uint64_t kMaxRecordSize = 64 * 1024;
// With 128-byte records this allows 524288 of them.
const uint64_t kMaxRecordBytes = 64 * 1024 * 1024;
const uint64_t kMaxTocBlocks = 64;

uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Variable-length numbers and texts: a length byte and that many bytes.
class FieldReader {
public:
    // Keeps a reference, so the vector must outlive the reader.
    FieldReader(const std::vector<uint8_t>& data, size_t at) : data_(data), at_(at) {}
    // Big-endian, 0 to 8 bytes: 02 01 00 gives 256 and moves on three bytes, and a length byte of
    // 0 gives 0. A longer number would not fit in 64 bits and is refused. On failure neither the
    // position nor `value` changes.
    bool number(uint64_t& value) {
        if (at_ >= data_.size()) return false;
        size_t length = data_[at_];
        if (length > 8 || at_ + 1 + length > data_.size()) return false;
        value = 0;
        for (size_t i = 0; i < length; ++i) value = value << 8 | data_[at_ + 1 + i];
        at_ += 1 + length;
        return true;
    }
    bool text(std::string& value) {
        if (at_ >= data_.size()) return false;
        size_t length = data_[at_];
        if (at_ + 1 + length > data_.size()) return false;
        value.assign(reinterpret_cast<const char*>(data_.data() + at_ + 1), length);
        at_ += 1 + length;
        return true;
    }
    // Takes n bytes that have no length byte; a null `value` skips them. With a `value`, n must
    // not exceed 8, or the leading bytes are shifted out.
    bool fixed(size_t n, uint64_t* value) {
        if (at_ + n > data_.size()) return false;
        if (value) {
            *value = 0;
            for (size_t i = 0; i < n; ++i) *value = *value << 8 | data_[at_ + i];
        }
        at_ += n;
        return true;
    }

private:
    const std::vector<uint8_t>& data_;
    size_t at_;
};

// Newer disk records hold the identifier as 16 bytes; older ones as its text.
bool readDiskGuid(FieldReader& fields, bool binary, std::string& guid) {
    if (!binary) return fields.text(guid);
    // The bytes go to a local array first, so a record that ends too early leaves `guid` as it
    // was.
    uint8_t raw[16];
    for (uint8_t& b : raw) {
        uint64_t v = 0;
        if (!fields.fixed(1, &v)) return false;
        b = static_cast<uint8_t>(v);
    }
    static const char digits[] = "0123456789abcdef";
    guid.clear();
    for (int i = 0; i < 16; ++i) {
        // Gives the 8-4-4-4-12 form, with the bytes in stored order.
        if (i == 4 || i == 6 || i == 8 || i == 10) guid += '-';
        guid += digits[raw[i] >> 4];
        guid += digits[raw[i] & 15];
    }
    return true;
}

// A block past the end and an unreadable one look the same to the caller, so one bad table of
// contents does not stop the search for others. The buffer becomes exactly one block long, so
// callers must test its size before reading fields at fixed offsets.
bool readBlock(BlockDevice& device, uint64_t block, std::vector<uint8_t>& buffer) {
    if (block >= device.getBlockCount()) return false;
    buffer.assign(device.getBytesPerBlock(), 0);
    try {
        device.read(block, 1, buffer.data(), false);
    } catch (const XDiskError&) {
        return false;
    }
    return true;
}

// The size test must come first, since the checksum is read at a fixed offset. The sum covers the
// whole block, not just the entries in use.
bool isToc(const std::vector<uint8_t>& s) {
    return s.size() >= kTocMinimumSize && std::memcmp(s.data(), "TOCBLOCK", 8) == 0 &&
           readBe32(s.data() + kTocChecksum) == dynamicDiskChecksum(s.data(), s.size(), kTocChecksum);
}

}  // namespace

// The casts come before the shifts: a byte of 0x80 or more, promoted to int, would not fit when
// shifted left by 24.
uint32_t readBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t readBe64(const uint8_t* p) { return uint64_t(readBe32(p)) << 32 | readBe32(p + 4); }

// With `field` 8, bytes 8 to 11 are left out. A 512-byte sector then sums to at most 508 * 255 =
// 129540, far from wrapping.
uint32_t dynamicDiskChecksum(const uint8_t* sector, size_t size, unsigned field) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        if (i < field || i >= field + 4) sum += sector[i];
    return sum;
}

// The getters below read fixed offsets without checks, so this must succeed first; the minimum
// size covers the offsets they use. The zero tests reject a header that describes no data area, no
// database or no tables to search.
bool DynamicDiskPrivateHeader::isValid(const uint8_t* s, size_t size) {
    if (!s || size < kMinimumSize || std::memcmp(s + kMagic, "PRIVHEAD", 8) != 0) return false;
    if (readBe32(s + kChecksum) != dynamicDiskChecksum(s, size, kChecksum)) return false;
    return readBe32(s + kRequired) != 0 && dataSize(s) != 0 && databaseSize(s) != 0 && tocCount(s) != 0;
}

uint64_t DynamicDiskPrivateHeader::dataStart(const uint8_t* s) { return readBe64(s + kDataStart); }
uint64_t DynamicDiskPrivateHeader::dataSize(const uint8_t* s) { return readBe64(s + kDataSize); }
uint64_t DynamicDiskPrivateHeader::databaseStart(const uint8_t* s) { return readBe64(s + kDatabaseStart); }
uint64_t DynamicDiskPrivateHeader::databaseSize(const uint8_t* s) { return readBe64(s + kDatabaseSize); }
uint64_t DynamicDiskPrivateHeader::tocCount(const uint8_t* s) { return readBe64(s + kTocCount); }

// The text need not end in a zero byte: a full field gives 64 characters.
std::string DynamicDiskPrivateHeader::diskId(const uint8_t* s) {
    size_t length = 0;
    while (length < 64 && s[kDiskId + length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(s + kDiskId), length);
}

DynamicDiskDatabaseEntity::~DynamicDiskDatabaseEntity() {}

DynamicDiskDatabasePtr DynamicDiskDatabase::load(BlockDevicePtr area, uint64_t tocCount) {
    VARNO_TRACE("DynamicDiskDatabase", "load");
    DynamicDiskDatabasePtr database(new DynamicDiskDatabase);
    if (!database->loadTableOfContents(*area, tocCount)) return DynamicDiskDatabasePtr();
    if (!database->loadVolumeManagerDatabase(area)) return DynamicDiskDatabasePtr();
    return database;
}

bool DynamicDiskDatabase::loadTableOfContents(BlockDevice& area, uint64_t tocCount) {
    VARNO_TRACE("DynamicDiskDatabase", "loadTableOfContents");
    // The search starts at block 1, so an empty area, where this becomes 0, skips the loop.
    uint64_t last = std::min<uint64_t>({tocCount, area.getBlockCount() ? area.getBlockCount() - 1 : 0, kMaxTocBlocks});
    bool found = false;
    std::vector<uint8_t> sector, best;
    for (uint64_t block = 1; block <= last; ++block) {
        if (!readBlock(area, block, sector) || !isToc(sector)) continue;
        uint64_t sequence = readBe64(sector.data() + kTocSequence);
        // Strictly greater, so the first of several copies with the same sequence wins. `found`
        // lets a table with sequence 0 be accepted.
        if (!found || sequence > tocSequence) {
            found = true;
            tocSequence = sequence;
            best = sector;
        }
    }
    if (!found) return false;
    // A name starting with a zero byte ends the list. Only the newest table is consulted: without
    // a "config" entry there, loading fails even if an older table has one.
    for (size_t at = kTocEntries; at + kTocEntrySize <= best.size() && best[at] != 0; at += kTocEntrySize) {
        if (std::memcmp(best.data() + at, "config", 6) == 0 && (at + 6 >= best.size() || best[at + 6] == 0)) {
            configStart = readBe64(best.data() + at + 10);
            configSize = readBe64(best.data() + at + 18);
            return true;
        }
    }
    return false;
}

bool DynamicDiskDatabase::loadVolumeManagerDatabase(BlockDevicePtr area) {
    VARNO_TRACE("DynamicDiskDatabase", "loadVolumeManagerDatabase");
    uint64_t total = area->getBlockCount();
    // Subtracting avoids an overflow in configStart + configSize, and the test before it keeps the
    // difference from going below zero.
    if (configSize == 0 || configStart >= total || configSize > total - configStart) return false;
    BlockDeviceSingleExtent config(area, configStart, configSize);
    std::vector<uint8_t> header;
    if (!readBlock(config, 0, header) || header.size() < kVmdbMinimumSize ||
        std::memcmp(header.data(), "VMDB", 4) != 0)
        return false;
    // The header must describe records that lie inside the region; anything else is a database
    // that cannot be read, not something to allocate or search for.
    uint64_t regionBytes = configSize * config.getBytesPerBlock();
    uint64_t recordSize = readBe32(header.data() + kVmdbRecordSize);
    uint64_t firstOffset = readBe32(header.data() + kVmdbFirstRecord);
    uint64_t lastSequence = readBe32(header.data() + kVmdbLastSequence);
    // At least 24 bytes, so that even a single part has the flags and type bytes that addEntity
    // looks at.
    if (recordSize < kVblkHeader + kJoinedFields || recordSize > kMaxRecordSize || recordSize > regionBytes)
        return false;
    if (firstOffset >= regionBytes) return false;
    // Sequence numbers count record slots from the region's start. With 128-byte records, a first
    // offset of 512 and a last sequence of 1003, the first is 4 and the count 1000, which needs
    // 128000 bytes after the offset. A last sequence below the first leaves the count at 0 and
    // loads an empty database.
    uint64_t firstSequence = firstOffset / recordSize;
    uint64_t count = 0;
    if (lastSequence >= firstSequence) {
        count = lastSequence - firstSequence + 1;
        if (count > (regionBytes - firstOffset) / recordSize) return false;
    }
    // Records beyond the limit are left out without an error.
    count = std::min(count, kMaxRecordBytes / recordSize);
    loadRecords(config, static_cast<uint32_t>(recordSize), firstOffset, count);
    return true;
}

// Bad records are skipped one by one, so damage costs only the entities it touches. The caller
// must have checked that all `count` records lie inside the region, because the copying relies on
// it.
void DynamicDiskDatabase::loadRecords(BlockDevice& config, uint32_t recordSize, uint64_t firstOffset,
                                      uint64_t count) {
    VARNO_TRACE("DynamicDiskDatabase", "loadRecords");
    uint64_t blockSize = config.getBytesPerBlock();
    uint64_t blocks = config.getBlockCount();
    uint64_t run = config.getPreferredBlockCount();
    if (run == 0 || run > 256) run = 64;
    // The run last read, or that failed to read: its records are skipped, not read again.
    std::vector<uint8_t> buffer;
    uint64_t bufferStart = 0, bufferBlocks = 0;
    bool bufferValid = false;
    // group -> (index -> record data after its header), with the group's record count
    std::map<uint32_t, std::pair<uint16_t, std::map<uint16_t, std::vector<uint8_t>>>> groups;
    std::vector<uint8_t> record(recordSize);
    uint64_t firstSequence = firstOffset / recordSize;
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t from = firstOffset + k * recordSize, to = from + recordSize;
        bool ok = true;
        // A record may cross a block or run boundary, so it is copied in pieces.
        for (uint64_t byte = from; byte < to;) {
            uint64_t block = byte / blockSize;
            if (bufferBlocks == 0 || block < bufferStart || block >= bufferStart + bufferBlocks) {
                // Runs start at multiples of `run`: with 64, block 70 loads from block 64. The
                // last run is cut at the region's end.
                bufferStart = block - block % run;
                bufferBlocks = std::min(run, blocks - bufferStart);
                buffer.assign(bufferBlocks * blockSize, 0);
                try {
                    config.read(bufferStart, bufferBlocks, buffer.data(), false);
                    bufferValid = true;
                } catch (const XDiskError&) {
                    bufferValid = false;
                }
            }
            if (!bufferValid) {
                // One piece in an unreadable run loses the whole record, and with it its group.
                ok = false;
                break;
            }
            uint64_t inBuffer = byte - bufferStart * blockSize;
            uint64_t n = std::min<uint64_t>(to - byte, buffer.size() - inBuffer);
            std::memcpy(record.data() + (byte - from), buffer.data() + inBuffer, n);
            byte += n;
        }
        if (!ok) continue;
        if (std::memcmp(record.data(), "VBLK", 4) != 0) continue;
        // The record must carry the number of the slot it sits in: with a first sequence of 4, the
        // record at k = 2 must say 6.
        if (readBe32(record.data() + kVblkSequence) != firstSequence + k) continue;
        uint16_t parts = readBe16(record.data() + kVblkGroupCount);
        uint16_t position = readBe16(record.data() + kVblkIndex);
        if (parts == 0 || position >= parts) continue;
        auto& group = groups[readBe32(record.data() + kVblkGroup)];
        // The first part seen fixes the group's size, and parts that disagree are ignored. A
        // repeated index replaces the earlier data.
        if (group.first != 0 && group.first != parts) continue;
        group.first = parts;
        group.second[position].assign(record.begin() + kVblkHeader, record.end());
    }
    for (auto& group : groups) {
        // A group with missing parts is dropped, since its fields would run on into the wrong
        // bytes.
        if (group.second.second.size() != group.second.first) continue;
        std::vector<uint8_t> joined;
        // The map is ordered by index, so parts join correctly whatever their order on disk. Two
        // 128-byte records give 224 bytes.
        for (auto& part : group.second.second) joined.insert(joined.end(), part.second.begin(), part.second.end());
        addEntity(joined);
    }
}

// Unknown types are ignored. A known type is added to its list even when its fields cannot all be
// read; the unread ones keep their defaults.
void DynamicDiskDatabase::addEntity(const std::vector<uint8_t>& joined) {
    if (joined.size() <= kJoinedType) return;
    uint8_t type = joined[kJoinedType];
    FieldReader fields(joined, kJoinedFields);
    uint64_t id = 0;
    std::string name;
    bool named = fields.number(id) && fields.text(name);
    auto fill = [&](DynamicDiskDatabaseEntity& e) {
        e.record = joined;
        e.type = type;
        e.id = id;
        e.name = name;
    };
    switch (type) {
    case 0x32: {
        Core::CountedPtr<DynamicDiskComponent> c(new DynamicDiskComponent);
        fill(*c);
        std::string state;
        uint64_t layout = 0;
        // The && chain reads the fields in stored order and stops at the first failure, as each
        // position depends on the lengths before it. Stripe size and columns are read only when
        // the flag says they are present.
        if (named && fields.text(state) && fields.fixed(1, &layout) && fields.fixed(4, nullptr) &&
            fields.number(c->childCount) && fields.fixed(16, nullptr) && fields.number(c->volumeId) &&
            (joined[kJoinedFlags] & kFlagStripe) && fields.fixed(1, nullptr) && fields.number(c->stripeBlocks))
            fields.number(c->columns);
        c->layout = static_cast<uint8_t>(layout);
        components.push_back(c);
        break;
    }
    case 0x33: {
        Core::CountedPtr<DynamicDiskPartition> p(new DynamicDiskPartition);
        fill(*p);
        // As above, fields read before a failure stay set; the column stays 0 without its flag.
        if (named && fields.fixed(4, nullptr) && fields.fixed(8, nullptr) && fields.fixed(8, &p->start) &&
            fields.fixed(8, &p->volumeOffset) && fields.number(p->size) && fields.number(p->componentId) &&
            fields.number(p->diskId) && (joined[kJoinedFlags] & kFlagColumn))
            fields.number(p->column);
        partitions.push_back(p);
        break;
    }
    case 0x34: case 0x44: {
        Core::CountedPtr<DynamicDiskDisk> d(new DynamicDiskDisk);
        fill(*d);
        if (named) readDiskGuid(fields, type == 0x44, d->guid);
        disks.push_back(d);
        break;
    }
    case 0x35: case 0x45: {
        Core::CountedPtr<DynamicDiskDiskGroup> g(new DynamicDiskDiskGroup);
        fill(*g);
        diskGroups.push_back(g);
        break;
    }
    case 0x51: {
        Core::CountedPtr<DynamicDiskVolume> v(new DynamicDiskVolume);
        fill(*v);
        uint64_t children = 0, size = 0, partitionType = 0;
        // kind, a zero byte, state (14), type, a byte, number, 3 zero bytes, flags (7 in all),
        // children, commit id (8), id (8), size, 4 zero bytes, partition type
        if (named && fields.text(v->kind) && fields.fixed(1, nullptr) && fields.fixed(14, nullptr) &&
            fields.fixed(7, nullptr) && fields.number(children) && fields.fixed(16, nullptr) &&
            fields.number(size) && fields.fixed(4, nullptr) && fields.fixed(1, &partitionType)) {
            // Stored only when the whole chain succeeded, so these three are either all read or
            // all left at 0.
            v->childCount = children;
            v->size = size;
            v->partitionType = static_cast<uint8_t>(partitionType);
        }
        volumes.push_back(v);
        break;
    }
    default:
        break;
    }
}

}  // namespace Disk
}  // namespace Varno
