// Dynamic disks in memory for tests: a disk-group database of records built field by field,
// on disks whose header, table of contents and data area are sound.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryBlockDevice.h"
#include "disk/DynamicDiskDatabase.h"

namespace Varno {
namespace DiskTest {

typedef Core::CountedPtr<DiskTest::MemoryBlockDevice> MemDisk;

const uint64_t kBlocks = 4096, kDataStart = 63, kDataSize = 3000, kDbStart = 3100, kDbSize = 900;
const uint64_t kConfig = 10, kRecordSize = 128;
// The first record lies behind the database header: 512 bytes, four records' room.
const uint64_t kFirstRecordOffset = 512;
const char kGroupGuid[] = "99999999-8888-7777-6666-555555555555";

inline void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void be64(uint8_t* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}
inline void seal(uint8_t* sector) { be32(sector + 8, Disk::dynamicDiskChecksum(sector, 512, 8)); }

// The body of one record: status, flags, type, size, then the variable fields.
class Body {
public:
    Body(uint8_t type, uint8_t flags, uint64_t id, const std::string& name) {
        bytes_ = std::string("\0\0", 2) + char(flags) + char(type) + std::string(4, '\0');
        number(id);
        text(name);
    }
    Body& number(uint64_t v) {
        std::string digits;
        do {
            digits.insert(digits.begin(), char(v & 0xFF));
            v >>= 8;
        } while (v);
        bytes_ += char(digits.size()) + digits;
        return *this;
    }
    Body& text(const std::string& t) {
        bytes_ += char(t.size()) + t;
        return *this;
    }
    Body& raw(const std::string& t) {
        bytes_ += t;
        return *this;
    }
    Body& zeros(size_t n) {
        bytes_ += std::string(n, '\0');
        return *this;
    }
    Body& be(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes_ += char(v >> (8 * (n - 1 - i)));
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

inline Body volume(uint64_t id, const std::string& name, const std::string& kind, uint64_t size, uint8_t type,
            uint64_t children = 1) {
    Body b(0x51, 0, id, name);
    std::string state("ACTIVE");
    state.resize(14, '\0');
    // The byte after the state: 3 for a plain volume, 4 for RAID-5.
    b.text(kind).zeros(1).raw(state).be(kind == "raid5" ? 4 : 3, 1).zeros(6).number(children).zeros(16).number(size);
    b.zeros(4).be(type, 1).zeros(16);
    return b;
}
inline Body component(uint64_t id, uint64_t volumeId, uint8_t layout, uint64_t children, uint64_t stripe = 0,
               uint64_t columns = 0) {
    Body b(0x32, stripe ? 0x10 : 0, id, "c" + std::to_string(id));
    b.text("ACTIVE").be(layout, 1).zeros(4).number(children).zeros(16).number(volumeId);
    if (stripe) b.zeros(1).number(stripe).number(columns);
    return b;
}
inline Body partition(uint64_t id, uint64_t componentId, uint64_t diskId, uint64_t start, uint64_t offset, uint64_t size,
               int column = -1) {
    Body b(0x33, column >= 0 ? 0x08 : 0, id, "p" + std::to_string(id));
    b.zeros(4).zeros(8).be(start, 8).be(offset, 8).number(size).number(componentId).number(diskId);
    if (column >= 0) b.number(static_cast<uint64_t>(column));
    return b;
}

inline std::string guid(char c) { return std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" +
                                  std::string(4, c) + "-" + std::string(12, c); }

// The group's database: disks 1 ('a'), 2 ('b') and 3 ('c', in the newer binary form); with
// `flawed`, two volumes whose partitions lie on no disk of the group or beyond its data area.
inline std::vector<Body> groupRecords(bool flawed = true) {
    std::vector<Body> r;
    r.push_back(Body(0x35, 0, 9, "grp"));
    r.push_back(Body(0x34, 0, 1, "Disk1").text(guid('a')));
    r.push_back(Body(0x34, 0, 2, "Disk2").text(guid('b')));
    r.push_back(Body(0x44, 0, 3, "Disk3").be(0xCCCCCCCCCCCCCCCCull, 8).be(0xCCCCCCCCCCCCCCCCull, 8));
    r.push_back(volume(100, "Simple1", "gen", 100, 0x07));
    r.push_back(component(101, 100, 2, 1));
    r.push_back(partition(102, 101, 1, 0, 0, 100));
    r.push_back(volume(110, "Spanned1", "gen", 120, 0x07));
    r.push_back(component(111, 110, 2, 2));
    r.push_back(partition(113, 111, 2, 0, 50, 70));  // listed before the part that comes first
    r.push_back(partition(112, 111, 1, 100, 0, 50));
    r.push_back(volume(120, "Striped1", "gen", 128, 0x07));
    r.push_back(component(121, 120, 1, 2, 16, 2));
    r.push_back(partition(122, 121, 2, 100, 0, 64, 1));
    r.push_back(partition(123, 121, 1, 200, 0, 64, 0));
    r.push_back(volume(130, "Mirror1", "gen", 40, 0x07, 2));
    r.push_back(component(131, 130, 2, 1));
    r.push_back(partition(132, 131, 1, 300, 0, 40));
    r.push_back(component(133, 130, 2, 1));
    r.push_back(partition(134, 133, 2, 300, 0, 40));
    r.push_back(volume(140, "Raid1", "raid5", 128, 0x07));
    r.push_back(component(141, 140, 3, 3, 16, 3));
    for (int c = 0; c < 3; ++c) r.push_back(partition(142 + c, 141, 1 + c, 400, 0, 64, c));
    if (!flawed) return r;
    // A partition on a disk the group does not know, and one past the end of its data area.
    r.push_back(volume(150, "Lost1", "gen", 10, 0x07));
    r.push_back(component(151, 150, 2, 1));
    r.push_back(partition(152, 151, 77, 0, 0, 10));
    r.push_back(volume(160, "Beyond1", "gen", 100, 0x07));
    r.push_back(component(161, 160, 2, 1));
    r.push_back(partition(162, 161, 1, kDataSize - 50, 0, 100));
    return r;
}

// Where the records lie in the configuration region, as its database header says.
struct RecordLayout {
    uint32_t recordSize = kRecordSize;
    uint32_t firstOffset = kFirstRecordOffset;
};

inline MemDisk dynamicDisk(char id, uint64_t tocSequence, const std::vector<Body>& records,
                           RecordLayout layout = RecordLayout()) {
    MemDisk disk(new DiskTest::MemoryBlockDevice(kBlocks));
    std::fill(disk->data.begin(), disk->data.end(), 0);
    uint8_t* mbr = disk->data.data();
    mbr[446 + 4] = 0x42;
    mbr[446 + 8] = 1;
    be32(mbr + 446 + 12, 0);
    mbr[446 + 12] = static_cast<uint8_t>(kBlocks - 1);
    mbr[446 + 13] = static_cast<uint8_t>((kBlocks - 1) >> 8);
    mbr[440] = static_cast<uint8_t>(id);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // The header as Windows writes it (version 2.12, the group's identifier and name), so
    // that other readers of dynamic disks accept the image too.
    uint8_t* h = disk->data.data() + 6 * 512;
    std::memcpy(h, "PRIVHEAD", 8);
    h[13] = 2;
    h[15] = 12;
    std::string text = guid(id);
    std::memcpy(h + 48, text.data(), text.size());
    std::string host = guid('f');
    std::memcpy(h + 112, host.data(), host.size());
    std::memcpy(h + 176, kGroupGuid, sizeof kGroupGuid - 1);
    std::memcpy(h + 240, "grp", 3);
    be32(h + 271, 1);
    be64(h + 283, kDataStart);
    be64(h + 291, kDataSize);
    be64(h + 299, kDbStart);
    be64(h + 307, kDbSize);
    be64(h + 315, 2);
    seal(h);
    // The pair of tables of contents at blocks 1 and 2 of the area.
    for (int copy = 1; copy <= 2; ++copy) {
        uint8_t* toc = disk->data.data() + (kDbStart + copy) * 512;
        std::memcpy(toc, "TOCBLOCK", 8);
        be64(toc + 12, tocSequence);
        std::memcpy(toc + 36, "config", 6);
        be64(toc + 36 + 10, kConfig);
        be64(toc + 36 + 18, 200);
        std::memcpy(toc + 70, "log", 3);
        be64(toc + 70 + 10, kConfig + 200);
        be64(toc + 70 + 18, 20);
        seal(toc);
    }
    const uint32_t first = layout.firstOffset / layout.recordSize;
    uint8_t* config = disk->data.data() + (kDbStart + kConfig) * 512;
    std::memcpy(config, "VMDB", 4);
    be32(config + 4, static_cast<uint32_t>(first + records.size() - 1));
    be32(config + 8, layout.recordSize);
    be32(config + 12, layout.firstOffset);
    // The committed volume, component, partition and disk records, which other readers check.
    const uint8_t counted[4][2] = {{0x51, 0x51}, {0x32, 0x32}, {0x33, 0x33}, {0x34, 0x44}};
    for (int kind = 0; kind < 4; ++kind) {
        uint32_t n = 0;
        for (const Body& b : records) n += b.bytes()[3] == char(counted[kind][0]) || b.bytes()[3] == char(counted[kind][1]);
        be32(config + 0x85 + 4 * kind, n);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t* r = config + layout.firstOffset + i * layout.recordSize;
        std::memcpy(r, "VBLK", 4);
        be32(r + 4, static_cast<uint32_t>(first + i));
        be32(r + 8, static_cast<uint32_t>(1 + i));
        r[15] = 1;  // one record in the group
        EXPECT_LE(records[i].bytes().size(), layout.recordSize - 16u);
        std::memcpy(r + 16, records[i].bytes().data(), records[i].bytes().size());
    }
    return disk;
}

inline void writeImage(const MemDisk& disk, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk->data.data()), static_cast<std::streamsize>(disk->data.size()));
}

// The group of groupRecords() on three disks d0.img, d1.img, d2.img in `dir`, as machine-file
// sections.
inline std::string writeDynamicGroup(const std::string& dir, bool flawed = true) {
    std::string sections;
    const char ids[] = {'a', 'b', 'c'};
    for (int i = 0; i < 3; ++i) {
        std::string name = "d" + std::to_string(i) + ".img";
        writeImage(dynamicDisk(ids[i], 3, groupRecords(flawed)), dir + "/" + name);
        sections += "[disk " + std::to_string(i) + "]\nimage = " + name + "\n";
    }
    return sections;
}

}  // namespace DiskTest
}  // namespace Varno
