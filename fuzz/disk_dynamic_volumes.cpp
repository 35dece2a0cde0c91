// Arbitrary database records on a pair of dynamic disks whose headers and tables of contents
// are sound: the volumes they describe must build, size, read and write without hanging or
// crashing, whatever their layouts, stripe sizes, columns and extents claim.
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

Core::CountedPtr<Disk> makeDisk(char id, const uint8_t* records, size_t size) {
    Core::CountedPtr<Disk> disk(new Disk);
    uint8_t* d = disk->data.data();
    d[446 + 4] = 0x42;
    d[446 + 8] = 1;
    be32(d + 446 + 12, 0);
    d[446 + 12] = static_cast<uint8_t>((kBlocks - 1) & 0xFF);
    d[446 + 13] = static_cast<uint8_t>((kBlocks - 1) >> 8);
    d[510] = 0x55;
    d[511] = 0xAA;
    uint8_t* h = d + 6 * 512;
    std::memcpy(h, "PRIVHEAD", 8);
    std::memset(h + 48, id, 36);
    be32(h + 271, 1);
    be64(h + 283, kDataStart);
    be64(h + 291, kDataSize);
    be64(h + 299, kDbStart);
    be64(h + 307, kDbSize);
    be64(h + 315, 1);
    be32(h + 8, dynamicDiskChecksum(h, 512, 8));
    uint8_t* toc = d + (kDbStart + 1) * 512;
    std::memcpy(toc, "TOCBLOCK", 8);
    be64(toc + 12, 1);
    std::memcpy(toc + 36, "config", 6);
    be64(toc + 36 + 10, kConfig);
    be64(toc + 36 + 18, kDbSize - kConfig);
    be32(toc + 8, dynamicDiskChecksum(toc, 512, 8));
    uint8_t* config = d + (kDbStart + kConfig) * 512;
    std::memcpy(config, "VMDB", 4);
    size_t count = size / kRecordSize < kMaxRecords ? size / kRecordSize : kMaxRecords;
    be32(config + 4, static_cast<uint32_t>(kFirstRecord + count));
    be32(config + 8, kRecordSize);
    be32(config + 12, kFirstRecord);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* r = config + (kFirstRecord + i) * kRecordSize;
        std::memcpy(r, records + i * kRecordSize, kRecordSize);
        // Keep the records acceptable, so what they say is what gets tried.
        std::memcpy(r, "VBLK", 4);
        be32(r + 4, static_cast<uint32_t>(kFirstRecord + i));
    }
    return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<PartitionNodePtr> roots;
    for (char id : {'a', 'b'}) roots.push_back(DiskFormat::loadRoot(makeDisk(id, data, size)));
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
