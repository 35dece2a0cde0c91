/*
 * Reads and writes the sectors of a DOS drive letter through real-mode interrupts. make first asks
 * DOS for the file-system type and the drive's parameters, which fix the sector size, the size and
 * geometry, and which of two interrupt interfaces transfer uses. Read, write and verify all go
 * through transfer, which passes the data in chunks through conventional memory that DOS can
 * address. Locks and parameter queries share one IOCTL helper. Two free functions at the end query
 * drive mapping and classify a drive letter without needing a device object.
 */
#include "disk/BlockDeviceDosDrive.h"

#include <algorithm>
#include <cstring>

#include "core/TraceStack.h"
#include "disk/ConventionalBuffer.h"
#include "disk/ErrorDosDisk.h"
#include "disk/IoRequest.h"
#include "core/LittleEndian.h"
#include "disk/XDiskError.h"
#include "platform/ConvMemoryAllocation.h"
#include "platform/RealModeRegisters.h"

namespace Varno {
namespace Disk {

namespace {

// Device parameters (440Dh, CX = 0860h / 4860h), from the BPB at offset 7.
const unsigned kParamsBytesPerSector = 7;   // u16
// Zero when the count does not fit in 16 bits; the 32-bit field at 28 then holds it.
const unsigned kParamsTotal16 = 15;         // u16
const unsigned kParamsSectorsPerTrack = 20; // u16
const unsigned kParamsHeads = 22;           // u16
const unsigned kParamsHidden = 24;          // u32
const unsigned kParamsTotal32 = 28;         // u32
const unsigned kParamsSize = 256;
// Media id (440Dh, CX = 0866h): file-system type, 8 characters at 17.
const unsigned kMediaFsType = 17;
// Just enough to reach the end of the type field: 17 + 8.
const unsigned kMediaSize = 25;
// The absolute-disk request packet (start sector u32, count u16, buffer u32) sits at the
// start of the transfer memory, the data 16 bytes further.
const uint64_t kMaxTransfer = 64;

// Issues a generic IOCTL call and returns whether DOS accepted it. With a buffer, DS:DX points to
// it and `dx` is ignored; without one, DX carries the plain value.
bool ioctl440D(uint8_t bl, uint16_t cx, Hal::ConvMemoryAllocation* buffer, uint16_t dx = 0) {
    Hal::RealModeRegisters r;
    r.setAx(0x440D);
    r.setBl(bl);
    r.setCx(cx);
    if (buffer) {
        r.setDs(buffer->getSegment());
        r.setDx(buffer->getOffset());
    } else {
        r.setDx(dx);
    }
    return r.interrupt(0x21);
}

}  // namespace

// A device is returned only if its sector size and sector count are known and not zero; otherwise
// the pointer is null.
Core::CountedPtr<BlockDeviceDosDrive> BlockDeviceDosDrive::make(uint32_t drive) {
    VARNO_TRACE("BlockDeviceDosDrive", "make");
    Core::CountedPtr<BlockDeviceDosDrive> device(new BlockDeviceDosDrive(drive));
    if (!device->loadParameters()) return Core::CountedPtr<BlockDeviceDosDrive>();
    return device;
}

bool BlockDeviceDosDrive::loadParameters() {
    // IOCTL calls number drives from 1, while drive_ counts from 0: A: is 0 here and 1 in BL.
    uint8_t bl = static_cast<uint8_t>(drive_ + 1);
    Core::CountedPtr<Hal::ConvMemoryAllocation> media = conventionalBuffer(kMediaSize);
    // A failure here is not fatal: extended_ keeps its value and the parameters are still asked
    // for.
    if (ioctl440D(bl, 0x0866, media.get())) {
        const char* fs = static_cast<const char*>(media->getPointer()) + kMediaFsType;
        extended_ = std::memcmp(fs, "FAT32   ", 8) == 0;
    }
    Core::CountedPtr<Hal::ConvMemoryAllocation> params = conventionalBuffer(kParamsSize);
    // FAT32 drives need the 48h category of the call, so the file-system type has to be known
    // first.
    if (!ioctl440D(bl, extended_ ? 0x4860 : 0x0860, params.get())) return false;
    const uint8_t* p = static_cast<const uint8_t*>(params->getPointer());
    bytesPerSector_ = le16(p + kParamsBytesPerSector);
    sectorCount_ = le16(p + kParamsTotal16) ? le16(p + kParamsTotal16) : le32(p + kParamsTotal32);
    sectorsPerTrack_ = le16(p + kParamsSectorsPerTrack);
    heads_ = le16(p + kParamsHeads);
    hiddenSectors_ = le32(p + kParamsHidden);
    return bytesPerSector_ != 0 && sectorCount_ != 0;
}

BlockDeviceDosDrive::BlockDeviceDosDrive(uint32_t drive) : drive_(drive) {
    VARNO_TRACE("BlockDeviceDosDrive", "constructor");
}

BlockDeviceDosDrive::~BlockDeviceDosDrive() { VARNO_TRACE("BlockDeviceDosDrive", "destructor"); }

uint64_t BlockDeviceDosDrive::getBytesPerBlock() { return bytesPerSector_; }
uint64_t BlockDeviceDosDrive::getBlockCount() { return sectorCount_; }
std::string BlockDeviceDosDrive::getVolumePath() { return std::string(1, static_cast<char>('A' + drive_)) + ":\\"; }

// Moves at most 64 sectors per interrupt, so 150 sectors go as 64, 64 and 22. A failure throws at
// once; chunks before it have already been transferred.
void BlockDeviceDosDrive::transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer) {
    if (count == 0) return;
    // Comparing with the remainder avoids block + count, which could overflow and pass the test.
    if (block > sectorCount_ || count > sectorCount_ - block)
        throw XDiskError(VARNO_HERE, "Sector outside the drive");
    // The first chunk is the largest, so memory sized for it serves all the others.
    uint64_t first = std::min(count, kMaxTransfer);
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory =
        conventionalBuffer(static_cast<uint32_t>(16 + first * bytesPerSector_));
    uint8_t* packet = static_cast<uint8_t*>(memory->getPointer());
    uint8_t* data = packet + 16;
    uint32_t dataPointer = Hal::makePointer(memory->getSegment(), static_cast<uint16_t>(memory->getOffset() + 16));
    while (count > 0) {
        uint64_t chunk = std::min(count, kMaxTransfer);
        // The packet is filled byte by byte in little-endian order and anew for each chunk,
        // because the start sector and perhaps the count have changed.
        for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(block >> (8 * i));
        packet[4] = static_cast<uint8_t>(chunk);
        packet[5] = static_cast<uint8_t>(chunk >> 8);
        for (int i = 0; i < 4; ++i) packet[6 + i] = static_cast<uint8_t>(dataPointer >> (8 * i));
        if (write) std::memcpy(data, buffer, chunk * bytesPerSector_);
        Hal::RealModeRegisters r;
        r.setDs(memory->getSegment());
        r.setBx(memory->getOffset());
        bool ok;
        if (extended_) {
            // The FAT32 call numbers drives from 1 and takes the direction from bit 0 of SI.
            r.setAx(0x7305);
            r.setEcx(0xFFFFFFFFu);
            r.setDl(static_cast<uint8_t>(drive_ + 1));
            r.setSi(write ? 0x6001 : 0x0000);
            ok = r.interrupt(0x21);
            if (!ok) throw XDiskError(VARNO_HERE, Core::ErrorPtr(new ErrorDosDisk(r.ax(), 0)));
        } else {
            // The older interrupts number drives from 0 and have one interrupt for each direction;
            // CX = FFFFh tells them that DS:BX points to a packet.
            r.setAl(static_cast<uint8_t>(drive_));
            r.setCx(0xFFFF);
            ok = r.interrupt(write ? 0x26 : 0x25);
            if (!ok) throw XDiskError(VARNO_HERE, Core::ErrorPtr(new ErrorDosDisk(r.al(), r.ah())));
        }
        // Copied only after success, so a failed chunk leaves its part of the caller's buffer
        // untouched.
        if (!write) std::memcpy(buffer, data, chunk * bytesPerSector_);
        block += chunk;
        count -= chunk;
        buffer += chunk * bytesPerSector_;
    }
}

bool BlockDeviceDosDrive::handleRead(IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceDosDrive", "readNormal");
    transfer(false, request.block, request.count, request.buffer);
    return true;
}

bool BlockDeviceDosDrive::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceDosDrive", "writeNormal");
    // transfer has one pointer type for both directions; when writing it only reads from the
    // buffer, so casting const away changes nothing.
    transfer(true, request.block, request.count, const_cast<uint8_t*>(request.buffer));
    return true;
}

// Verifies by reading the range and dropping the data. Each round overwrites the same scratch
// memory, and an unreadable sector shows as the exception from transfer.
bool BlockDeviceDosDrive::handleVerify(IoRequestVerify& request) {
    std::vector<uint8_t> scratch(std::min<uint64_t>(request.count, kMaxTransfer) * bytesPerSector_);
    for (uint64_t done = 0; done < request.count;) {
        uint64_t n = std::min<uint64_t>(request.count - done, kMaxTransfer);
        transfer(false, request.block + done, n, scratch.data());
        done += n;
    }
    return true;
}

bool BlockDeviceDosDrive::handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) { return true; }

bool BlockDeviceDosDrive::handleGetChsGeometry(IoRequestGetChsGeometry& request) {
    if (!heads_ || !sectorsPerTrack_) return false;
    request.heads = heads_;
    request.sectorsPerTrack = sectorsPerTrack_;
    // The hidden sectors before the volume count too, so this covers the disk up to the volume's
    // end. With 16 heads and 63 sectors, 100737 + 63 sectors make 100 cylinders; a partial
    // cylinder is dropped.
    request.cylinders = (sectorCount_ + hiddenSectors_) / (heads_ * sectorsPerTrack_);
    request.valid = true;
    return true;
}

bool BlockDeviceDosDrive::handleChsToLba(IoRequestChsToLba& request) {
    if (!heads_ || !sectorsPerTrack_) return false;
    request.block = (request.cylinder * heads_ + request.head) * sectorsPerTrack_ + request.sector;
    request.valid = true;
    return true;
}

bool BlockDeviceDosDrive::handleLbaToChs(IoRequestLbaToChs& request) {
    if (!heads_ || !sectorsPerTrack_) return false;
    // Relative to the start of the volume, without the hidden sectors. With 16 heads and 63
    // sectors, block 2000 is cylinder 1, head 15, sector 47, and handleChsToLba turns that back
    // into 2000.
    request.cylinder = request.block / (heads_ * sectorsPerTrack_);
    request.head = request.block % (heads_ * sectorsPerTrack_) / sectorsPerTrack_;
    request.sector = request.block % sectorsPerTrack_;
    request.valid = true;
    return true;
}

bool BlockDeviceDosDrive::handleGetExtents(IoRequestGetExtents& request) {
    DiskExtentInfo info;
    // Extents are given in disk positions, so volume block 0 behind 63 hidden sectors is reported
    // as 63.
    info.startBlock = request.block + hiddenSectors_;
    info.blockCount = request.count;
    request.extents.push_back(info);
    return true;
}

bool BlockDeviceDosDrive::handleLock(IoRequestLock& request) {
    VARNO_TRACE("BlockDeviceDosDrive", "lock");
    request.locked = ioctl440D(static_cast<uint8_t>(drive_ + 1), 0x084A, nullptr, request.levelFlag ? 4 : 0);
    // Any refusal is reported as the drive being in use, whatever DOS gave as the reason.
    request.inUse = !request.locked;
    return true;
}

bool BlockDeviceDosDrive::handleUnlock(IoRequestUnlock& request) {
    VARNO_TRACE("BlockDeviceDosDrive", "unlock");
    request.unlocked = ioctl440D(static_cast<uint8_t>(drive_ + 1), 0x086A, nullptr);
    return true;
}

bool getDriveMapInfo(char letter, uint8_t buffer[16]) {
    VARNO_TRACE("getDriveMapInfo");
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory = conventionalBuffer(16);
    uint8_t* p = static_cast<uint8_t*>(memory->getPointer());
    // Gives 1 for 'A' (41h); the letter must be upper case.
    uint8_t bl = static_cast<uint8_t>(letter - 0x40);
    bool ok = false;
    // The FAT32 form is tried first and the older form only if DOS rejects it.
    for (uint16_t cx : {uint16_t(0x486F), uint16_t(0x086F)}) {
        // The first byte tells DOS the buffer size, and a failed attempt may have altered the
        // memory, so it is prepared again each time.
        std::memset(p, 0, 16);
        p[0] = 16;
        if (ioctl440D(bl, cx, memory.get())) {
            ok = true;
            break;
        }
    }
    // Copied on failure as well, so callers must go by the return value and not by the contents.
    std::memcpy(buffer, p, 16);
    return ok;
}

// Returns a code from 0 to 7, decided by the first test that applies. The order matters: a
// substituted drive is recognised before the remote and removable tests, and CD-ROM drives, which
// DOS shows as remote, are told from network drives inside the remote branch.
int getDriveType(uint32_t drive) {
    VARNO_TRACE("getDriveType");
    uint8_t bl = static_cast<uint8_t>(drive + 1);
    Hal::RealModeRegisters mapped;
    mapped.setAx(0x440E);
    mapped.setBl(bl);
    // AL is zero when the drive has just one letter; otherwise it is the letter last used. A
    // different letter there means that this one is currently an alias.
    if (mapped.interrupt(0x21) && mapped.al() != 0 && mapped.al() != bl) return 7;
    Hal::RealModeRegisters remote;
    remote.setAx(0x4409);
    remote.setBl(bl);
    if (!remote.interrupt(0x21)) return 0;
    if (remote.dx() & 0x8000) return 6;
    if (remote.dx() & 0x1000) {
        Hal::RealModeRegisters cd;
        cd.setAx(0x150B);
        cd.setCx(static_cast<uint16_t>(drive));
        cd.interrupt(0x2F);
        // BX = ADADh shows that the CD-ROM extension answered, and a nonzero AX that the drive is
        // one of its own.
        return (cd.bx() == 0xADAD && cd.ax() != 0) ? 4 : 5;
    }
    Hal::RealModeRegisters removable;
    removable.setAx(0x4408);
    removable.setBl(bl);
    if (removable.interrupt(0x21) && removable.ax() == 0) return 1;
    Core::CountedPtr<Hal::ConvMemoryAllocation> params = conventionalBuffer(kParamsSize);
    if (!ioctl440D(bl, 0x0860, params.get())) return 3;
    // Device type 5 is a fixed disk.
    return static_cast<const uint8_t*>(params->getPointer())[1] == 5 ? 2 : 3;
}

}  // namespace Disk
}  // namespace Varno
