// Arbitrary database records on a pair of dynamic disks: the volumes they describe must build,
// size, read and write without hanging or crashing, whatever their layouts, stripe sizes,
// columns and extents claim. The input's whole records of 128 bytes are the records; the bytes
// left over, when there are any, change the fields of the header, the tables of contents and
// the database header (the areas' places and sizes, the search count, the record size, the
// first record's offset, the last sequence), so those are tried too: an inconsistent database
// must be unreadable, never an allocation or a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/DiskFormat.h"
#include "disk/DynamicDiskDatabase.h"
#include "disk/IoRequest.h"
#include "disk/IoRequestHandler.h"
#include "disk/PartitionNodeDynamicDiskVolume.h"
#include "disk/VolumeContainer.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

const uint64_t kBlocks = 2048, kDataStart = 63, kDataSize = 1500, kDbStart = 1600, kDbSize = 400, kConfig = 8;
const unsigned kRecordSize = 128, kFirstRecord = 4, kMaxRecords = 64;

class Disk : public BlockDevice, public IoRequestHandler {
public:
    std::vector<uint8_t> data = std::vector<uint8_t>(kBlocks * 512, 0);
    uint64_t getBytesPerBlock() override { return 512; }
    uint64_t getBlockCount() override { return kBlocks; }
    bool handleRead(IoRequestRead& r) override {
        check(r.block, r.count);
        std::memcpy(r.buffer, data.data() + r.block * 512, r.count * 512);
        return true;
    }
    bool handleWrite(IoRequestWrite& r) override {
        check(r.block, r.count);
        std::memcpy(data.data() + r.block * 512, r.buffer, r.count * 512);
        return true;
    }
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) override { return true; }

private:
    void check(uint64_t block, uint64_t count) {
        if (block > kBlocks || count > kBlocks - block) throw XDiskError(VARNO_HERE, "outside the disk");
    }
};

void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void be64(uint8_t* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}
uint64_t readBe(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The fields the leftover bytes change, big-endian one after the other, each starting from the
// value of a sound disk.
struct Fields {
    uint64_t tocCount = 2, dbStart = kDbStart, dbSize = kDbSize, dataStart = kDataStart, dataSize = kDataSize;
    uint64_t configStart = kConfig, configSize = kDbSize - kConfig, tocSequence = 1;
    uint32_t recordSize = kRecordSize, firstOffset = kFirstRecord * kRecordSize, lastSequence = 0;
};
const int kFieldBytes = 8 * 8 + 3 * 4;

Fields fields(const uint8_t* changes, size_t n, uint32_t records) {
    Fields f;
    f.lastSequence = kFirstRecord + records - 1;
    uint8_t bytes[kFieldBytes];
    uint64_t* wide[] = {&f.tocCount, &f.dbStart, &f.dbSize, &f.dataStart, &f.dataSize, &f.configStart, &f.configSize,
                        &f.tocSequence};
    uint32_t* narrow[] = {&f.recordSize, &f.firstOffset, &f.lastSequence};
    for (int i = 0; i < 8; ++i) be64(bytes + 8 * i, *wide[i]);
    for (int i = 0; i < 3; ++i) be32(bytes + 64 + 4 * i, *narrow[i]);
    for (size_t i = 0; i < n && i < sizeof bytes; ++i) bytes[i] ^= changes[i];
    for (int i = 0; i < 8; ++i) *wide[i] = readBe(bytes + 8 * i, 8);
    for (int i = 0; i < 3; ++i) *narrow[i] = static_cast<uint32_t>(readBe(bytes + 64 + 4 * i, 4));
    return f;
}

// The block `at` blocks on from `base`, when the sum lies inside the disk.
uint8_t* blockAt(Disk& disk, uint64_t base, uint64_t at) {
    if (base >= kBlocks || at >= kBlocks - base) return nullptr;
    return disk.data.data() + (base + at) * 512;
}

Core::CountedPtr<Disk> makeDisk(char id, const uint8_t* records, size_t count, const Fields& f) {
    Core::CountedPtr<Disk> disk(new Disk);
    uint8_t* d = disk->data.data();
    // The records first, where the database header says they are, so the structures win.
    uint64_t region = f.dbStart + f.configStart;
    if (region >= f.dbStart && f.recordSize >= 16) {
        for (size_t i = 0; i < count; ++i) {
            uint64_t from = f.firstOffset + i * uint64_t(f.recordSize);
            uint8_t* block = blockAt(*disk, region, from / 512);
            if (!block || from + f.recordSize > (kBlocks - region) * 512) break;
            uint8_t* r = block + from % 512;
            std::memcpy(r, records + i * kRecordSize, std::min<size_t>(f.recordSize, kRecordSize));
            // Keep the records acceptable, so what they say is what gets tried.
            std::memcpy(r, "VBLK", 4);
            be32(r + 4, static_cast<uint32_t>(from / f.recordSize));
        }
    }
    d[446 + 4] = 0x42;
    d[446 + 8] = 1;
    be32(d + 446 + 12, 0);
    d[446 + 12] = static_cast<uint8_t>((kBlocks - 1) & 0xFF);
    d[446 + 13] = static_cast<uint8_t>((kBlocks - 1) >> 8);
    d[510] = 0x55;
    d[511] = 0xAA;
    uint8_t* h = d + 6 * 512;
    std::memset(h, 0, 512);
    std::memcpy(h, "PRIVHEAD", 8);
    std::memset(h + 48, id, 36);
    be32(h + 271, 1);
    be64(h + 283, f.dataStart);
    be64(h + 291, f.dataSize);
    be64(h + 299, f.dbStart);
    be64(h + 307, f.dbSize);
    be64(h + 315, f.tocCount);
    be32(h + 8, dynamicDiskChecksum(h, 512, 8));
    for (uint64_t copy = 1; copy <= 2; ++copy) {
        uint8_t* toc = blockAt(*disk, f.dbStart, copy);
        if (!toc) break;
        std::memset(toc, 0, 512);
        std::memcpy(toc, "TOCBLOCK", 8);
        be64(toc + 12, f.tocSequence);
        std::memcpy(toc + 36, "config", 6);
        be64(toc + 36 + 10, f.configStart);
        be64(toc + 36 + 18, f.configSize);
        be32(toc + 8, dynamicDiskChecksum(toc, 512, 8));
    }
    if (uint8_t* config = region >= f.dbStart ? blockAt(*disk, region, 0) : nullptr) {
        std::memset(config, 0, 16);
        std::memcpy(config, "VMDB", 4);
        be32(config + 4, f.lastSequence);
        be32(config + 8, f.recordSize);
        be32(config + 12, f.firstOffset);
    }
    return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t count = std::min<size_t>(size / kRecordSize, kMaxRecords);
    Fields f = fields(data + size / kRecordSize * kRecordSize, size % kRecordSize, static_cast<uint32_t>(count));
    std::vector<PartitionNodePtr> roots;
    for (char id : {'a', 'b'}) roots.push_back(DiskFormat::loadRoot(makeDisk(id, data, count, f)));
    VolumeContainerManager containers(roots);
    std::vector<uint8_t> buffer(4 * 512);
    for (uint32_t c = 0; c < containers.getVolumeContainerCount(); ++c) {
        for (const ContainedVolume& v : containers.getVolumeContainer(c)->volumes()) {
            v.node->getDescription();
            BlockDevicePtr device = v.node->getBlockDevice();
            if (!device) continue;
            uint64_t blocks = device->getBlockCount();
            try {
                device->getExtents();
                if (blocks == 0) continue;
                uint64_t n = blocks < 4 ? blocks : 4;
                device->read(0, n, buffer.data(), false);
                device->write(blocks - n, n, buffer.data());
                device->read(blocks / 2, 1, buffer.data(), false);
            } catch (const XDiskError&) {
            }
        }
    }
    return 0;
}
