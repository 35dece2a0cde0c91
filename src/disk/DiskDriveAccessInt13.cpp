/*
 * Reaches disks through the BIOS in two ways: the classic Int 13h calls, which address by
 * cylinder, head and sector, and the extended ones, which take a 64-bit block number in a packet.
 * In both, a factory asks the BIOS about the unit first and returns null if the answer is
 * unusable. Transfers are cut into chunks and copied through conventional memory, because
 * real-mode code cannot reach the caller's buffer. BIOS errors become XDiskError. The classic
 * class also counts nested locks and holds two physical locks from DOS while any are active.
 */
#include "disk/DiskDriveAccessInt13.h"

#include <algorithm>
#include <cstring>

#include "core/ConfigurationServer.h"
#include "core/TraceStack.h"
#include "disk/ConventionalBuffer.h"
#include "disk/ErrorInt13.h"
#include "core/LittleEndian.h"
#include "disk/XDiskError.h"
#include "platform/ConvMemoryAllocation.h"
#include "platform/RealModeRegisters.h"

namespace Varno {
namespace Disk {

namespace {

// Blocks per BIOS call; with 512-byte sectors a chunk is 32 KiB, which stays below the 64 KiB of a
// real-mode segment.
const uint64_t kMaxTransfer = 64;
const uint64_t kMaxAsync = 127;

// EDD drive parameters (function 48h), 74 bytes.
const unsigned kEddSize = 0;            // u16, in: 74
const unsigned kEddFlags = 2;           // u16: bit 1 geometry valid, bit 2 removable
const unsigned kEddCylinders = 4;       // u32
const unsigned kEddHeads = 8;           // u32
const unsigned kEddSectors = 12;        // u32
const unsigned kEddTotalSectors = 16;   // u64
const unsigned kEddBytesPerSector = 24; // u16
const unsigned kEddBufferSize = 74;

// Disk address packet (functions 42h-44h), 16 bytes.
const unsigned kDapSize = 0;    // u8: 16
const unsigned kDapCount = 2;   // u16
const unsigned kDapBuffer = 4;  // u32 segment:offset
const unsigned kDapBlock = 8;   // u64

// True means that the call succeeded. The registers are passed by reference and hold the answer
// afterwards, including the error code in AH.
bool bios(uint8_t number, Hal::RealModeRegisters& r) { return r.interrupt(number); }

}  // namespace

// ---- Int 13h -----------------------------------------------------------------------------------

uint32_t DiskDriveAccessInt13::getDriveCount() {
    Hal::RealModeRegisters r;
    r.setAh(0x08);
    // On input DL selects the class of drives, here hard disks; on return it holds how many there
    // are. A failed call counts as none.
    r.setDl(0x80);
    return bios(0x13, r) ? r.dl() : 0;
}

uint32_t DiskDriveAccessInt13::getFloppyCount() {
    Hal::RealModeRegisters r;
    r.setAh(0x08);
    // Units from 0x00 up are floppy drives, so the same function now counts those.
    r.setDl(0x00);
    return bios(0x13, r) ? r.dl() : 0;
}

// Function 08h returns the highest cylinder and head, both counted from 0, hence the + 1; sectors
// count from 1, so the highest is already the number. CL holds the sector in its low six bits and
// cylinder bits 8 and 9 on top. CH = FF, CL = FF and DH = FE give 1024 cylinders, 255 heads and 63
// sectors.
bool DiskDriveAccessInt13::getGeometry(uint8_t unit, uint64_t& cylinders, uint64_t& heads, uint64_t& sectors) {
    VARNO_TRACE("DiskDriveAccessInt13", "getGeometry");
    Hal::RealModeRegisters r;
    r.setAh(0x08);
    r.setDl(unit);
    if (!bios(0x13, r)) return false;
    cylinders = ((uint64_t(r.cl() & 0xC0) << 2) | r.ch()) + 1;
    heads = uint64_t(r.dh()) + 1;
    sectors = r.cl() & 0x3F;
    // A sector count of 0 is refused because make and transfer divide by it.
    return sectors != 0;
}

Core::CountedPtr<DiskDriveAccessInt13> DiskDriveAccessInt13::make(uint8_t unit, uint32_t unitIndex,
                                                                  uint64_t bytesPerSector, uint64_t knownSize) {
    VARNO_TRACE("DiskDriveAccessInt13", "make");
    uint64_t c = 0, h = 0, s = 0;
    if (!getGeometry(unit, c, h, s)) return Core::CountedPtr<DiskDriveAccessInt13>();
    // The classic calls reach only 1024 cylinders, so a larger disk gets the lower sub-priority.
    // With 255 heads and 63 sectors (16065 per cylinder), a known size of 10000000 sectors gives
    // 622 and thus 10, while 20000000 gives 1244 and thus -10. Without a known size, a reported
    // count of 1022 or more is taken as a sign that the BIOS may have cut it off.
    int sub = knownSize ? (knownSize / (h * s) < 1024 ? 10 : -10) : (c < 1022 ? 10 : -10);
    return Core::CountedPtr<DiskDriveAccessInt13>(
        new DiskDriveAccessInt13(unit, unitIndex, bytesPerSector ? bytesPerSector : 512, c, h, s, sub));
}

DiskDriveAccessInt13::DiskDriveAccessInt13(uint8_t unit, uint32_t unitIndex, uint64_t bytesPerSector, uint64_t c,
                                           uint64_t h, uint64_t s, int subPriority)
    : unit_(unit), unitIndex_(unitIndex), bytesPerSector_(bytesPerSector), cylinders_(c), heads_(h), sectors_(s),
      subPriority_(subPriority) {
    VARNO_TRACE("DiskDriveAccessInt13", "constructor");
}

DiskDriveAccessInt13::~DiskDriveAccessInt13() {
    VARNO_TRACE("DiskDriveAccessInt13", "destructor");
    // Gives back physical locks still held, last one first, and stops at the first failure to
    // avoid looping forever. Exceptions must not leave a destructor.
    try {
        while (held_ > 0 && physicalLock(false, held_ - 1)) --held_;
    } catch (...) {
    }
}

uint64_t DiskDriveAccessInt13::getBlockCount() { return cylinders_ * heads_ * sectors_; }
uint64_t DiskDriveAccessInt13::getBytesPerSector() { return bytesPerSector_; }
uint64_t DiskDriveAccessInt13::getMaxTransferBlocks() { return kMaxTransfer; }
uint64_t DiskDriveAccessInt13::getMaxAsyncBlocks() { return kMaxAsync; }

// Turns each chunk's block number into cylinder, head and sector. With 255 heads and 63 sectors,
// block 20000 is cylinder 1 with 3935 sectors left, so head 62 and sector 30, as sectors start at
// 1. Since an error is thrown per chunk, earlier chunks may already have been transferred.
void DiskDriveAccessInt13::transfer(uint8_t function, uint64_t block, uint64_t count, uint8_t* buffer) {
    if (count == 0) return;
    // Sized for the largest chunk of this request and reused for all of them.
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory =
        conventionalBuffer(static_cast<uint32_t>(std::min(count, kMaxTransfer) * bytesPerSector_));
    while (count > 0) {
        uint64_t chunk = std::min(count, kMaxTransfer);
        uint64_t cylinder = block / (heads_ * sectors_);
        // The registers have ten bits for the cylinder, so larger numbers would wrap round to
        // another place on the disk. They are reported as error 0x01, the BIOS code for an invalid
        // request.
        if (cylinder >= 1024)
            throw XDiskError(Core::SourceLocation{"DiskDriveAccessInt13", 243}, Core::ErrorPtr(new ErrorInt13(0x01)));
        uint64_t head = (block - cylinder * heads_ * sectors_) / sectors_;
        uint64_t sector = block % sectors_ + 1;
        // A write has to fill the low buffer before the call, a read empties it afterwards; a
        // verify does neither.
        if (function == 0x03) std::memcpy(memory->getPointer(), buffer, chunk * bytesPerSector_);
        Hal::RealModeRegisters r;
        r.setAh(function);
        r.setAl(static_cast<uint8_t>(chunk));
        r.setCh(static_cast<uint8_t>(cylinder));
        // Cylinder bits 8 and 9 go to the top of CL, the low eight to CH: cylinder 0x2A5 gives CH
        // = A5 and 0x80 in CL.
        r.setCl(static_cast<uint8_t>(((cylinder >> 2) & 0xC0) | sector));
        r.setDh(static_cast<uint8_t>(head));
        r.setDl(unit_);
        r.setEs(memory->getSegment());
        r.setBx(memory->getOffset());
        // A failed call throws only if its status counts as an error; for other codes the transfer
        // goes on as if it had succeeded.
        if (!bios(0x13, r) && ErrorInt13::isError(r.ah()))
            throw XDiskError(Core::SourceLocation{"DiskDriveAccessInt13", 270}, Core::ErrorPtr(new ErrorInt13(r.ah())));
        if (function == 0x02) std::memcpy(buffer, memory->getPointer(), chunk * bytesPerSector_);
        block += chunk;
        count -= chunk;
        if (buffer) buffer += chunk * bytesPerSector_;
    }
}

void DiskDriveAccessInt13::read(uint64_t block, uint64_t count, void* buffer) {
    VARNO_TRACE("DiskDriveAccessInt13", "read");
    transfer(0x02, block, count, static_cast<uint8_t*>(buffer));
}

void DiskDriveAccessInt13::write(uint64_t block, uint64_t count, const void* buffer) {
    VARNO_TRACE("DiskDriveAccessInt13", "write");
    // The const_cast is sound because transfer only copies out of the buffer for function 03h.
    transfer(0x03, block, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)));
}

void DiskDriveAccessInt13::verify(uint64_t block, uint64_t count) {
    VARNO_TRACE("DiskDriveAccessInt13", "verify");
    std::vector<uint8_t> scratch(std::min(count, kMaxTransfer) * bytesPerSector_);
    // Verify transfers nothing; the scratch only gives ES:BX a place to point at.
    while (count > 0) {
        uint64_t chunk = std::min(count, kMaxTransfer);
        // Function 04h makes transfer copy in neither direction, so the scratch contents do not
        // matter. Chunks of at most 64 keep the pointer inside the scratch, which is only that
        // large.
        transfer(0x04, block, chunk, scratch.data());
        block += chunk;
        count -= chunk;
    }
}

void DiskDriveAccessInt13::reset() {
    VARNO_TRACE("DiskDriveAccessInt13", "reset");
    Hal::RealModeRegisters r;
    r.setAh(0x00);
    r.setDl(unit_);
    bios(0x13, r);
}

// Uses the DOS device control call, Int 21h function 440Dh, not the disk BIOS: 084Bh locks the
// physical drive and 086Bh unlocks it. Only the second lock passes 4 in DX; releasing ignores the
// pass number.
bool DiskDriveAccessInt13::physicalLock(bool take, unsigned pass) {
    Hal::RealModeRegisters r;
    r.setAx(0x440D);
    r.setCx(take ? 0x084B : 0x086B);
    r.setBl(unit_);
    r.setBh(0);
    r.setDx(take && pass == 1 ? 4 : 0);
    return bios(0x21, r);
}

bool DiskDriveAccessInt13::supportsLocking() { return true; }

bool DiskDriveAccessInt13::lock(int level) {
    VARNO_TRACE("DiskDriveAccessInt13", "lock");
    // Only level 3 needs anything from DOS; other levels succeed without being counted, and unlock
    // ignores them in the same way.
    if (level != 3) return true;
    unsigned taken = 0;
    // held_ counts the physical locks (0 to 2), nested_ the successful lock calls. A nested call
    // finds held_ at 2, skips the loop and just raises nested_.
    while (held_ < 2) {
        if (!physicalLock(true, held_)) {
            // Undoes only what this call took. If the second lock fails after the first was
            // granted, one release brings held_ back to 0 and nested_ is unchanged.
            while (taken > 0 && physicalLock(false, held_ - 1)) {
                --held_;
                --taken;
            }
            return false;
        }
        ++held_;
        ++taken;
    }
    ++nested_;
    return true;
}

bool DiskDriveAccessInt13::unlock(int level) {
    VARNO_TRACE("DiskDriveAccessInt13", "unlock");
    if (level != 3) return true;
    if (nested_ > 0) --nested_;
    // Both physical locks stay until the outermost unlock: nested_ going from 2 to 1 releases
    // nothing, from 1 to 0 releases both. If a release fails, held_ keeps the true number and the
    // result is false; a further unlock tries again.
    unsigned target = nested_ > 0 ? 2 : 0;
    while (held_ > target && physicalLock(false, held_ - 1)) --held_;
    return held_ == target;
}

bool DiskDriveAccessInt13::hasGeometry() { return true; }
uint64_t DiskDriveAccessInt13::getSectorsPerTrack() { return sectors_; }
uint64_t DiskDriveAccessInt13::getCylinders() { return cylinders_; }
uint64_t DiskDriveAccessInt13::getHeads() { return heads_; }
bool DiskDriveAccessInt13::isBiosMapped() { return true; }
bool DiskDriveAccessInt13::hasId(int kind) { return kind == IdBiosUnit; }
std::string DiskDriveAccessInt13::getAsciiId(int) { return std::string(); }
uint32_t DiskDriveAccessInt13::getNumericId(int kind) { return kind == IdBiosUnit ? unit_ : 0; }
bool DiskDriveAccessInt13::hasDriveNumber() { return true; }
uint32_t DiskDriveAccessInt13::getDriveNumber() { return unit_; }
uint32_t DiskDriveAccessInt13::getSecondaryDriveNumber() { return unitIndex_; }
int DiskDriveAccessInt13::getSubPriority() { return subPriority_; }
int DiskDriveAccessInt13::getPriority() { return 0; }
// BIOS numbering puts floppy drives below 0x80 and hard disks from there on.
bool DiskDriveAccessInt13::isRemovable() { return unit_ < 0x80; }
std::string DiskDriveAccessInt13::getName() { return "Int 13h"; }

// ---- extended Int 13h --------------------------------------------------------------------------

uint16_t DiskDriveAccessExInt13::getSupportedSubsets(uint8_t unit) {
    Hal::RealModeRegisters r;
    r.setAh(0x41);
    // The BIOS proves that it has the extensions by returning this signature with its bytes
    // swapped. Without that check, CX could hold leftovers from a BIOS that does not know the
    // function.
    r.setBx(0x55AA);
    r.setDl(unit);
    if (!bios(0x13, r) || r.bx() != 0xAA55) return 0;
    return r.cx();
}

Core::CountedPtr<DiskDriveAccessExInt13> DiskDriveAccessExInt13::make(uint8_t unit, uint32_t unitIndex, bool* absent) {
    VARNO_TRACE("DiskDriveAccessExInt13", "make");
    Core::CountedPtr<DiskDriveAccessExInt13> none;
    // Set before the first return, so true can only mean that the BIOS knows the unit but finds no
    // usable medium, not that the extensions are disabled or missing.
    if (absent) *absent = false;
    if (Core::ConfigurationServer::instance().getBool("DiskDriveAccessExInt13::disable", false)) return none;
    // Bit 0 stands for the packet functions, which include 42h to 44h and 48h used here.
    if (!(getSupportedSubsets(unit) & 1)) return none;
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory = conventionalBuffer(kEddBufferSize);
    uint8_t* p = static_cast<uint8_t*>(memory->getPointer());
    std::memset(p, 0, kEddBufferSize);
    // The BIOS reads this field to learn how much it may write. One byte is enough, as 74 is below
    // 256 and the rest is zeroed.
    p[kEddSize] = kEddBufferSize;
    Hal::RealModeRegisters r;
    r.setAh(0x48);
    r.setDl(unit);
    r.setDs(memory->getSegment());
    r.setSi(memory->getOffset());
    // The sector size occupies bytes 24 and 25, so an answer must be at least 26 bytes long to
    // contain it.
    if (!bios(0x13, r) || le16(p + kEddSize) <= 25) return none;
    uint16_t flags = le16(p + kEddFlags);
    // For a removable drive, flag 0x40 says that no medium is present and the geometry is only a
    // maximum, so the numbers describe no real disk.
    if (le64(p + kEddTotalSectors) == 0 || ((flags & 0x04) && (flags & 0x40))) {
        if (absent) *absent = true;
        return none;
    }
    // The constructor copies the fields out of p at once; the conventional memory behind it
    // belongs to this function.
    return Core::CountedPtr<DiskDriveAccessExInt13>(new DiskDriveAccessExInt13(unit, unitIndex, p));
}

// A sector size reported as 0 is replaced by 512, which keeps the buffer sizes in transfer
// meaningful.
DiskDriveAccessExInt13::DiskDriveAccessExInt13(uint8_t unit, uint32_t unitIndex, const uint8_t* p)
    : unit_(unit), unitIndex_(unitIndex), infoFlags_(le16(p + kEddFlags)), cylinders_(le32(p + kEddCylinders)),
      heads_(le32(p + kEddHeads)), sectors_(le32(p + kEddSectors)), totalSectors_(le64(p + kEddTotalSectors)),
      bytesPerSector_(le16(p + kEddBytesPerSector) ? le16(p + kEddBytesPerSector) : 512) {
    VARNO_TRACE("DiskDriveAccessExInt13", "constructor");
}

DiskDriveAccessExInt13::~DiskDriveAccessExInt13() { VARNO_TRACE("DiskDriveAccessExInt13", "destructor"); }

uint64_t DiskDriveAccessExInt13::getBlockCount() { return totalSectors_; }
uint64_t DiskDriveAccessExInt13::getBytesPerSector() { return bytesPerSector_; }
uint64_t DiskDriveAccessExInt13::getMaxTransferBlocks() { return kMaxTransfer; }
uint64_t DiskDriveAccessExInt13::getMaxAsyncBlocks() { return kMaxAsync; }

// The block number goes into the packet as it is, so there is no cylinder limit here. A request
// for 100 sectors runs as chunks of 64 and 36.
void DiskDriveAccessExInt13::transfer(uint8_t function, uint64_t block, uint64_t count, uint8_t* buffer) {
    if (count == 0) return;
    uint64_t first = std::min(count, kMaxTransfer);
    // One allocation holds the 16-byte packet and the data right behind it; 64 sectors of 512
    // bytes need 32784 bytes.
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory = conventionalBuffer(static_cast<uint32_t>(16 + first * bytesPerSector_));
    uint8_t* packet = static_cast<uint8_t*>(memory->getPointer());
    uint8_t* data = packet + 16;
    // The BIOS needs the data address as segment and offset, so the 16 bytes are added to the
    // offset while the segment stays that of the packet.
    uint32_t dataPointer = Hal::makePointer(memory->getSegment(), static_cast<uint16_t>(memory->getOffset() + 16));
    while (count > 0) {
        uint64_t chunk = std::min(count, kMaxTransfer);
        // Rebuilt for every chunk, because block and count change and the BIOS may store the
        // number of blocks done in the count field.
        std::memset(packet, 0, 16);
        packet[kDapSize] = 16;
        packet[kDapCount] = static_cast<uint8_t>(chunk);
        packet[kDapCount + 1] = static_cast<uint8_t>(chunk >> 8);
        for (int i = 0; i < 4; ++i) packet[kDapBuffer + i] = static_cast<uint8_t>(dataPointer >> (8 * i));
        for (int i = 0; i < 8; ++i) packet[kDapBlock + i] = static_cast<uint8_t>(block >> (8 * i));
        if (function == 0x43) std::memcpy(data, buffer, chunk * bytesPerSector_);
        Hal::RealModeRegisters r;
        r.setAh(function);
        // For function 43h, AL = 0 asks for a write without verification.
        r.setAl(0);
        r.setDl(unit_);
        r.setDs(memory->getSegment());
        r.setSi(memory->getOffset());
        if (!bios(0x13, r) && ErrorInt13::isError(r.ah()))
            throw XDiskError(Core::SourceLocation{"DiskDriveAccessExInt13", 300}, Core::ErrorPtr(new ErrorInt13(r.ah())));
        if (function == 0x42) std::memcpy(buffer, data, chunk * bytesPerSector_);
        block += chunk;
        count -= chunk;
        // The buffer is null for verify, where there is nothing to advance.
        if (buffer) buffer += chunk * bytesPerSector_;
    }
}

void DiskDriveAccessExInt13::read(uint64_t block, uint64_t count, void* buffer) {
    VARNO_TRACE("DiskDriveAccessExInt13", "read");
    transfer(0x42, block, count, static_cast<uint8_t*>(buffer));
}

void DiskDriveAccessExInt13::write(uint64_t block, uint64_t count, const void* buffer) {
    VARNO_TRACE("DiskDriveAccessExInt13", "write");
    transfer(0x43, block, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)));
}

void DiskDriveAccessExInt13::verify(uint64_t block, uint64_t count) {
    VARNO_TRACE("DiskDriveAccessExInt13", "verify");
    // Null is allowed because transfer touches the buffer only for functions 42h and 43h; the
    // packet still points at its own data area.
    transfer(0x44, block, count, nullptr);
}

// Cylinders, heads and sectors are valid only if this flag is set; the getters return the BIOS
// values either way.
bool DiskDriveAccessExInt13::hasGeometry() { return (infoFlags_ & 0x02) != 0; }
uint64_t DiskDriveAccessExInt13::getSectorsPerTrack() { return sectors_; }
uint64_t DiskDriveAccessExInt13::getCylinders() { return cylinders_; }
uint64_t DiskDriveAccessExInt13::getHeads() { return heads_; }
bool DiskDriveAccessExInt13::hasId(int kind) { return kind == IdBiosUnit; }
std::string DiskDriveAccessExInt13::getAsciiId(int) { return std::string(); }
uint32_t DiskDriveAccessExInt13::getNumericId(int kind) { return kind == IdBiosUnit ? unit_ : 0; }
bool DiskDriveAccessExInt13::hasDriveNumber() { return true; }
uint32_t DiskDriveAccessExInt13::getDriveNumber() { return unit_; }
uint32_t DiskDriveAccessExInt13::getSecondaryDriveNumber() { return unitIndex_; }
int DiskDriveAccessExInt13::getSubPriority() { return 5; }
bool DiskDriveAccessExInt13::isFavoured() {
    return Core::ConfigurationServer::instance().getBool("DiskDriveAccessExInt13::favour", false);
}
bool DiskDriveAccessExInt13::isRemovable() { return (infoFlags_ & 0x04) != 0; }
std::string DiskDriveAccessExInt13::getName() { return "Extended Int 13h"; }

}  // namespace Disk
}  // namespace Varno
