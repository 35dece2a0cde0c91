/*
 * Works out what layout a disk carries by trying the registered formats from highest to lowest
 * priority, and wraps the device in the root node of its partition tree. A format that does not
 * recognise the disk, or meets a disk error while reading it, answers null and control passes to
 * the next one. Two of the formats can also write a fresh layout, which overwrites block 0. The
 * format objects are static locals shared by all callers, so the pointers handed out must not be
 * deleted.
 */
#include "disk/DiskFormat.h"

#include <algorithm>
#include <vector>

#include "core/TraceStack.h"
#include "disk/BiosBootRecord.h"
#include "disk/BlockDeviceHostFile.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/PartitionNodeBootRecord.h"
#include "disk/PartitionNodeGeneric.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

DiskFormat::~DiskFormat() {}
bool DiskFormat::canCreate() const { return false; }
PartitionNodePtr DiskFormat::create(BlockDevicePtr) { return PartitionNodePtr(); }

const std::vector<DiskFormat*>& DiskFormat::registry() {
    static DiskFormatBios bios;
    static DiskFormatUnformatted unformatted;
    static DiskFormatUnknown unknown;
    static const std::vector<DiskFormat*> formats = [] {
        std::vector<DiskFormat*> list{&unknown, &unformatted, &bios};
        // The sort, not the order of the list above, decides who is tried first: priorities 12, 1
        // and 0 give BIOS, unformatted, unknown. A new format needs a priority above 0, because
        // the unknown one accepts the device and ends the search.
        std::stable_sort(list.begin(), list.end(), GreaterDiskFormatPriority());
        return list;
    }();
    return formats;
}

PartitionNodePtr DiskFormat::loadRoot(BlockDevicePtr device) {
    VARNO_TRACE("DiskFormat", "loadRoot");
    for (DiskFormat* format : registry()) {
        PartitionNodePtr root = format->load(device);
        if (root) return root;
    }
    return PartitionNodePtr();
}

const char* DiskFormatBios::substituteSectorPath() { return "C:\\MBR.BIN"; }

namespace {

// The device that stands for sector 0: "C:\MBR.BIN" on the first fixed disk when it holds one block.
BlockDevicePtr sectorZeroDevice(BlockDevicePtr device) {
    std::vector<DiskExtentInfo> extents = device->getExtents();
    // The substitute applies to a device that is a single extent on a numbered drive whose
    // secondary number is 0; other devices keep their own sector 0.
    if (extents.size() != 1 || !extents[0].hasDriveNumber || extents[0].secondaryDriveNumber != 0) return device;
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    device->getChsGeometry(cylinders, heads, sectors);
    BlockDevicePtr file(BlockDeviceHostFile::make(DiskFormatBios::substituteSectorPath(),
                                                  device->getBytesPerBlock(), heads, sectors, 0, 0));
    if (file && file->getBlockCount() == 1) return file;
    return device;
}

}  // namespace

PartitionNodePtr DiskFormatBios::load(BlockDevicePtr device) {
    VARNO_TRACE("PartitionNodeBiosPartitionContainerMaster", "load");
    try {
        uint64_t blockSize = device->getBytesPerBlock();
        if (blockSize < BiosBootRecord::kSectorSize || device->getBlockCount() == 0) return PartitionNodePtr();
        BlockDevicePtr zero = sectorZeroDevice(device);
        std::vector<uint8_t> sector(blockSize);
        try {
            zero->read(0, 1, sector.data(), false);
        } catch (const XDiskError&) {
            // A substitute that cannot be read must not hide the disk's own table.
            if (zero == device) throw;
            zero = device;
            zero->read(0, 1, sector.data(), false);
        }
        BootRecordKind kind = BiosBootRecord::classify(sector.data(), sector.size());
        if (kind == BootRecordPartitionTable) {
            // Taken before extendToMaximum, which may change the count, so that the container also
            // learns the size the disk had until then.
            uint64_t noted = device->getBlockCount();
            device->extendToMaximum();
            // The record is bound to the device its sector came from, which may be the substitute
            // file, while the container is given the disk itself.
            PartitionNodeBootRecordPtr record(
                new PartitionNodeBootRecord(zero, 0, BiosBootRecord(sector.data(), sector.size(), true)));
            return PartitionNodeBiosPartitionContainerMaster::load(device, record, noted);
        }
        // The whole disk becomes one data area here. The remaining kinds fall through to null and
        // leave the disk to the formats of lower priority.
        if (kind == BootRecordOther) return PartitionNodePtr(new PartitionNodeGeneric(device, RoleData, FormatUnknown, ""));
    } catch (const XDiskError&) {
    }
    return PartitionNodePtr();
}

bool DiskFormatBios::canCreate() const { return true; }

PartitionNodePtr DiskFormatBios::create(BlockDevicePtr device) {
    VARNO_TRACE("DiskFormatBios", "create");
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    device->getChsGeometry(cylinders, heads, sectors);
    uint64_t blockSize = device->getBytesPerBlock();
    if (blockSize < BiosBootRecord::kSectorSize) throw XDiskError(VARNO_HERE, "Block size too small for a partition table");
    // A geometry of 0 sectors still clears one block, and a device shorter than a track is not
    // overrun. With 63 sectors and 512-byte blocks, 63 blocks or 32256 bytes are cleared.
    uint64_t track = std::min<uint64_t>(std::max<uint64_t>(sectors, 1), device->getBlockCount());
    std::vector<uint8_t> zeros(track * blockSize, 0);
    // Must come before the flush: the new record belongs in block 0, inside the cleared track.
    device->write(0, track, zeros.data(), false, true);
    PartitionNodeBootRecordPtr record(new PartitionNodeBootRecord(device, 0, BiosBootRecord(true)));
    record->flush();
    return PartitionNodeBiosPartitionContainerMaster::createEmpty(device, record);
}

PartitionNodePtr DiskFormatUnformatted::load(BlockDevicePtr device) {
    VARNO_TRACE("DiskFormatUnformatted", "load");
    try {
        uint64_t blockSize = device->getBytesPerBlock();
        if (blockSize == 0 || device->getBlockCount() == 0) return PartitionNodePtr();
        std::vector<uint8_t> sector(blockSize);
        device->read(0, 1, sector.data(), false);
        // The fill byte need not be zero: a block full of 0xF6 counts as well. Nothing beyond
        // block 0 is examined.
        if (std::all_of(sector.begin(), sector.end(), [&](uint8_t b) { return b == sector[0]; }))
            return PartitionNodePtr(new PartitionNodeGeneric(device, RoleUnformatted, FormatUnformatted, ""));
    } catch (const XDiskError&) {
    }
    return PartitionNodePtr();
}

bool DiskFormatUnformatted::canCreate() const { return true; }

PartitionNodePtr DiskFormatUnformatted::create(BlockDevicePtr device) {
    VARNO_TRACE("DiskFormatUnformatted", "create");
    std::vector<uint8_t> zeros(device->getBytesPerBlock(), 0);
    // Clears block 0 alone, which is enough for load to see one repeated byte; later blocks keep
    // their contents.
    device->write(0, 1, zeros.data(), false, true);
    return PartitionNodePtr(new PartitionNodeGeneric(device, RoleUnformatted, FormatUnformatted, ""));
}

// Does no reading, so even a disk whose block 0 is unreadable gets a root node.
PartitionNodePtr DiskFormatUnknown::load(BlockDevicePtr device) {
    VARNO_TRACE("DiskFormatUnknown", "load");
    return PartitionNodePtr(new PartitionNodeGeneric(device, RoleUnknown, FormatUnknown, ""));
}

}  // namespace Disk
}  // namespace Varno
