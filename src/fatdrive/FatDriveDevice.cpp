/*
 * Serves the FAT engine's block requests from one partition of an emulated disk image. A request
 * enters through handleIoRequest, which has it dispatch itself back to the matching handler here.
 * Block numbers are relative to the volume; reads and writes are bounds-checked, then turned into
 * byte offsets within the image. Disk failures leave as XDiskError exceptions rather than false
 * results.
 */
#include "fatdrive/FatDriveDevice.h"

#include <string>

#include "disk/IoRequest.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Emulation {

void FatDriveDevice::handleIoRequest(Disk::IoRequest& request) { request.dispatch(*this); }

void FatDriveDevice::check(uint64_t block, uint64_t count) const {
    // Subtracting instead of adding keeps a huge count from wrapping: with 100 blocks, block 98
    // and count 3 fail because 3 > 2.
    if (block > v_.count || count > v_.count - block)
        throw Disk::XDiskError(VARNO_HERE, "transfer beyond the end of drive " + std::string(1, v_.letter) + ":");
}

bool FatDriveDevice::handleRead(Disk::IoRequestRead& r) {
    check(r.block, r.count);
    uint64_t bps = v_.disk.bytesPerSector;
    if (DWORD e = emulatedDiskRead(v_.disk, v_.byteOffset() + r.block * bps, r.buffer, r.count * bps))
        throw Disk::XDiskError(VARNO_HERE, "read error " + std::to_string(static_cast<unsigned long>(e)));
    return true;
}

bool FatDriveDevice::handleWrite(Disk::IoRequestWrite& r) {
    check(r.block, r.count);
    uint64_t bps = v_.disk.bytesPerSector;
    // Lives until the handler returns, so the write below counts as the driver's own and leaves
    // its mounted state valid.
    DriverWriteScope own;
    DWORD e = ERROR_SUCCESS;
    // An injected fault fills in e and skips the real write.
    if (!injectFault("FatDriveWrite", v_.disk.image, &e))
        e = emulatedDiskWrite(v_.disk, v_.byteOffset() + r.block * bps, r.buffer, r.count * bps);
    if (e) throw Disk::XDiskError(VARNO_HERE, "write error " + std::to_string(static_cast<unsigned long>(e)));
    return true;
}

bool FatDriveDevice::handleSync(Disk::IoRequestSync& r) {
    DWORD e = ERROR_SUCCESS;
    if (!injectFault("FatDriveSync", v_.disk.image, &e)) e = emulatedDiskSync(v_.disk);
    if (e) throw Disk::XDiskError(VARNO_HERE, "sync error " + std::to_string(static_cast<unsigned long>(e)));
    r.synced = true;
    return true;
}

bool FatDriveDevice::handleVerify(Disk::IoRequestVerify& r) {
    check(r.block, r.count);
    return true;
}

bool FatDriveDevice::handleGetChsGeometry(Disk::IoRequestGetChsGeometry& r) {
    r.valid = v_.disk.heads != 0 && v_.disk.sectors != 0;
    r.heads = v_.disk.heads;
    r.sectorsPerTrack = v_.disk.sectors;
    // Geometry is that of the whole disk, rounded down: 1000000 blocks with 255 heads and 63
    // sectors give 62 cylinders. Zero heads or sectors would divide by zero, hence the valid test.
    r.cylinders = r.valid ? v_.disk.blockCount / (v_.disk.heads * v_.disk.sectors) : 0;
    return true;
}

bool FatDriveDevice::handleGetExtents(Disk::IoRequestGetExtents& r) {
    Disk::DiskExtentInfo info;
    info.isFloppy = 0;
    // Extents are in disk blocks: a volume starting at 63 puts its block 10 at 73.
    info.startBlock = v_.start + r.block;
    info.blockCount = r.count;
    r.extents.push_back(info);
    return true;
}

bool FatDriveDevice::handleAbsoluteLbaBlock(Disk::IoRequestAbsoluteLbaBlock& r) {
    r.block += v_.start;
    return true;
}

bool FatDriveDevice::handleLock(Disk::IoRequestLock& r) {
    r.locked = true;
    return true;
}

bool FatDriveDevice::handleUnlock(Disk::IoRequestUnlock& r) {
    r.unlocked = true;
    return true;
}

}  // namespace Emulation
}  // namespace Varno
