// The BIOS disk services of a Windows 9x machine's emulated PC, reached as the real-mode
// interrupt library "Int86_32.dll" does (interrupt 13h over the emulated fixed disks, the DOS
// physical-volume locks of interrupt 21h) and through the VWIN32 device, which is registered here.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/BootSignature.h"
#include "core/LittleEndian.h"
#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// The 50-byte real-mode register block.
const unsigned kEbx = 16, kEdx = 20, kEcx = 24, kEax = 28, kFlags = 32;

struct Registers {
    uint8_t* r;
    uint8_t ah() const { return r[kEax + 1]; }
    uint8_t al() const { return r[kEax]; }
    uint8_t dl() const { return r[kEdx]; }
    uint8_t dh() const { return r[kEdx + 1]; }
    uint8_t cl() const { return r[kEcx]; }
    uint8_t ch() const { return r[kEcx + 1]; }
    uint16_t bx() const { return static_cast<uint16_t>(r[kEbx] | r[kEbx + 1] << 8); }
    uint16_t cx() const { return static_cast<uint16_t>(r[kEcx] | r[kEcx + 1] << 8); }
    uint16_t ax() const { return static_cast<uint16_t>(r[kEax] | r[kEax + 1] << 8); }
    void set16(unsigned at, uint16_t v) {
        r[at] = static_cast<uint8_t>(v);
        r[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void done(uint8_t status) {
        r[kEax + 1] = status;
        uint16_t flags = static_cast<uint16_t>(r[kFlags] | r[kFlags + 1] << 8);
        set16(kFlags, static_cast<uint16_t>(status ? (flags | 1) : (flags & ~1)));
    }
};

uint8_t* linear(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

unsigned fixedDiskCount() {
    unsigned n = 0;
    EmulatedDiskConfig d;
    while (n < 8 && findEmulatedDisk(false, n, &d)) ++n;
    return n;
}

bool unitDisk(uint8_t unit, EmulatedDiskConfig* disk) {
    if (unit < 0x80) return findEmulatedDisk(true, unit, disk);
    return findEmulatedDisk(false, unit - 0x80u, disk);
}

// The geometry the BIOS reports: at most 1024 cylinders, 255 heads, 63 sectors.
void biosGeometry(const EmulatedDiskConfig& d, uint64_t& c, uint64_t& h, uint64_t& s) {
    h = d.heads > 255 ? 255 : d.heads;
    s = d.sectors > 63 ? 63 : d.sectors;
    c = d.blockCount / (h * s);
    if (c > 1024) c = 1024;
}

uint8_t statusOf(DWORD error) {
    if (error == ERROR_SUCCESS) return 0x00;
    if (error == ERROR_CRC) return 0x10;
    if (error == ERROR_SECTOR_NOT_FOUND) return 0x04;
    return 0xAA;
}

void int13(Registers r, uint32_t bufferA, uint32_t bufferB) {
    EmulatedDiskConfig d;
    uint8_t function = r.ah();
    if (function == 0xFF || !unitDisk(r.dl(), &d)) {
        r.done(0x01);
        return;
    }
    uint64_t c = 0, h = 0, s = 0;
    biosGeometry(d, c, h, s);
    switch (function) {
    case 0x00:
        r.done(0x00);
        return;
    case 0x08: {
        uint64_t last = c - 1;
        r.r[kEcx + 1] = static_cast<uint8_t>(last);
        r.r[kEcx] = static_cast<uint8_t>(((last >> 2) & 0xC0) | s);
        r.r[kEdx + 1] = static_cast<uint8_t>(h - 1);
        r.r[kEdx] = static_cast<uint8_t>(r.dl() >= 0x80 ? fixedDiskCount() : 1);
        r.done(0x00);
        return;
    }
    case 0x02:
    case 0x03:
    case 0x04: {
        uint64_t cylinder = (uint64_t(r.cl() & 0xC0) << 2) | r.ch();
        uint64_t sector = r.cl() & 0x3F;
        uint64_t head = r.dh();
        uint64_t count = r.al();
        if (sector == 0 || sector > s || head >= h || cylinder >= c || count == 0) {
            r.done(0x04);
            return;
        }
        uint64_t block = (cylinder * h + head) * s + sector - 1;
        DWORD error = ERROR_SUCCESS;
        uint64_t bytes = count * d.bytesPerSector;
        if (function == 0x04) {
            if (block + count > d.blockCount) error = ERROR_SECTOR_NOT_FOUND;
            else if (d.isBad(block, count)) error = ERROR_CRC;
        } else if (!bufferA) {
            error = ERROR_INVALID_PARAMETER;
        } else if (function == 0x02) {
            error = emulatedDiskRead(d, block * d.bytesPerSector, linear(bufferA), bytes);
        } else {
            error = emulatedDiskWrite(d, block * d.bytesPerSector, linear(bufferA), bytes);
        }
        r.done(statusOf(error));
        return;
    }
    case 0x41:
        // Floppy units have no extensions.
        if (r.bx() != 0x55AA || r.dl() < 0x80) {
            r.done(0x01);
            return;
        }
        r.set16(kEbx, 0xAA55);
        r.set16(kEcx, 0x0001);
        r.done(0x00);
        r.r[kEax + 1] = 0x21;
        return;
    case 0x42:
    case 0x43:
    case 0x44: {
        uint8_t* packet = bufferB ? linear(bufferB) : nullptr;
        if (!packet || packet[0] < 16) {
            r.done(0x01);
            return;
        }
        uint64_t count = packet[2] | packet[3] << 8;
        uint64_t block = 0;
        for (int i = 7; i >= 0; --i) block = block << 8 | packet[8 + i];
        uint32_t address = static_cast<uint32_t>(packet[4] | packet[5] << 8 | packet[6] << 16 | uint32_t(packet[7]) << 24);
        DWORD error = ERROR_SUCCESS;
        if (block > d.blockCount || count > d.blockCount - block)
            error = ERROR_SECTOR_NOT_FOUND;
        else if (function == 0x44)
            error = d.isBad(block, count) ? ERROR_CRC : ERROR_SUCCESS;
        else if (!address)
            error = ERROR_INVALID_PARAMETER;
        else if (function == 0x42)
            error = emulatedDiskRead(d, block * d.bytesPerSector, linear(address), count * d.bytesPerSector);
        else
            error = emulatedDiskWrite(d, block * d.bytesPerSector, linear(address), count * d.bytesPerSector);
        r.done(statusOf(error));
        return;
    }
    case 0x48: {
        uint8_t* p = bufferB ? linear(bufferB) : nullptr;
        if (!p) {
            r.done(0x01);
            return;
        }
        uint16_t size = static_cast<uint16_t>(p[0] | p[1] << 8);
        if (size < 26) {
            r.done(0x01);
            return;
        }
        std::memset(p, 0, size < 30 ? size : 30);
        p[0] = 30;
        p[2] = 0x02 | (d.removable ? 0x04 : 0);
        uint64_t values[3] = {d.cylinders, d.heads, d.sectors};
        for (int v = 0; v < 3; ++v)
            for (int i = 0; i < 4; ++i) p[4 + 4 * v + i] = static_cast<uint8_t>(values[v] >> (8 * i));
        for (int i = 0; i < 8; ++i) p[16 + i] = static_cast<uint8_t>(d.blockCount >> (8 * i));
        p[24] = static_cast<uint8_t>(d.bytesPerSector);
        p[25] = static_cast<uint8_t>(d.bytesPerSector >> 8);
        r.done(0x00);
        return;
    }
    default:
        r.done(0x01);
        return;
    }
}

void int21(Registers r) {
    // Lock and unlock physical volume: always granted, nothing else runs here.
    if (r.ax() == 0x440D && (r.cx() == 0x084B || r.cx() == 0x086B)) {
        r.done(0x00);
        r.r[kEax + 1] = 0x44;
        return;
    }
    r.set16(kEax, 0x0001);
    uint16_t flags = static_cast<uint16_t>(r.r[kFlags] | r.r[kFlags + 1] << 8);
    r.set16(kFlags, static_cast<uint16_t>(flags | 1));
}

// ---- DOS services for drive letters on emulated disks ------------------------------------------

typedef PartitionVolume Volume;

bool volumeOf(unsigned driveNumber, Volume* v) {  // 1 = A
    if (driveNumber < 1 || driveNumber > 26) return false;
    return partitionVolumeOf(static_cast<char>('A' + driveNumber - 1), v);
}

bool isFat32(const Volume& v) {
    uint8_t boot[512] = {0};
    if (emulatedDiskRead(v.disk, v.start * v.disk.bytesPerSector, boot, 512) != ERROR_SUCCESS) return false;
    return boot[22] == 0 && boot[23] == 0 && hasBootSignature(boot);
}

// VWIN32 register block.
const unsigned kVEbx = 0, kVEdx = 4, kVEcx = 8, kVEax = 12, kVEsi = 20, kVFlags = 24;

uint32_t vget(const uint8_t* b, unsigned at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void vset(uint8_t* b, unsigned at, uint32_t v) { putLe32(b + at, v); }
void vcarry(uint8_t* b, bool carry) { vset(b, kVFlags, carry ? (vget(b, kVFlags) | 1) : (vget(b, kVFlags) & ~1u)); }
void vfail(uint8_t* b, uint16_t ax) {
    vset(b, kVEax, (vget(b, kVEax) & 0xFFFF0000u) | ax);
    vcarry(b, true);
}

void dosIoctl(uint8_t* b) {
    uint16_t ax = static_cast<uint16_t>(vget(b, kVEax));
    uint16_t cx = static_cast<uint16_t>(vget(b, kVEcx));
    uint8_t bl = static_cast<uint8_t>(vget(b, kVEbx));
    Volume v;
    bool ours = volumeOf(bl, &v);
    uint8_t* p = linear(vget(b, kVEdx));
    switch (ax) {
    case 0x4408:  // is removable: 1 = fixed
        vset(b, kVEax, 1);
        vcarry(b, false);
        return;
    case 0x4409:  // is remote: local
        vset(b, kVEdx, 0);
        vcarry(b, false);
        return;
    case 0x440E:  // one letter per drive
        vset(b, kVEax, 0);
        vcarry(b, false);
        return;
    case 0x440D:
        break;
    default:
        vfail(b, 0x0001);
        return;
    }
    if (!ours) {
        vfail(b, 0x000F);
        return;
    }
    switch (cx & ~0x4000) {
    case 0x0860: {  // device parameters
        std::memset(p, 0, 32);
        p[1] = 5;
        putLe16(p + 4, static_cast<uint32_t>(v.count / (v.disk.heads * v.disk.sectors)));
        putLe16(p + 7, static_cast<uint32_t>(v.disk.bytesPerSector));
        putLe16(p + 15, v.count <= 0xFFFF ? static_cast<uint32_t>(v.count) : 0);
        p[17] = 0xF8;
        putLe16(p + 20, static_cast<uint32_t>(v.disk.sectors));
        putLe16(p + 22, static_cast<uint32_t>(v.disk.heads));
        putLe32(p + 24, static_cast<uint32_t>(v.start));
        putLe32(p + 28, static_cast<uint32_t>(v.count));
        break;
    }
    case 0x0866:  // media id
        std::memset(p, 0, 25);
        std::memcpy(p + 17, isFat32(v) ? "FAT32   " : "FAT16   ", 8);
        break;
    case 0x086F:  // drive map
        std::memset(p + 1, 0, 15);
        p[1] = 16;
        p[3] = static_cast<uint8_t>(0x80 + v.disk.index);
        putLe64(p + 8, v.start);
        break;
    case 0x084A:  // lock logical volume, level in BH
    case 0x086A: {  // unlock logical volume
        PartitionFilesystemDriver* driver = isPartitionDrive(v.letter) ? partitionFilesystemDriver() : nullptr;
        if (driver) {
            int level = static_cast<int>((vget(b, kVEbx) >> 8) & 0xFF);
            DWORD e = (cx & 0xFF) == 0x4A ? driver->lockLogicalVolume(v, level) : driver->unlockLogicalVolume(v);
            if (e) {
                vfail(b, e == ERROR_INVALID_PARAMETER ? 0x0057 : 0x009E);
                return;
            }
        }
        break;
    }
    case 0x086C: {  // lock flag state: what happened on the volume since the level-1 lock
        PartitionFilesystemDriver* driver = isPartitionDrive(v.letter) ? partitionFilesystemDriver() : nullptr;
        vset(b, kVEax, (vget(b, kVEax) & 0xFFFF0000u) | (driver ? driver->lockFlagState(v) : 0));
        break;
    }
    case 0x084B: case 0x086B:  // physical volume locks: granted
        break;
    default:
        vfail(b, 0x0001);
        return;
    }
    vcarry(b, false);
}

void absoluteDisk(uint8_t* b, bool write, unsigned driveNumber, bool extended) {
    Volume v;
    const uint8_t* packet = linear(vget(b, kVEbx));
    if (!packet || !volumeOf(driveNumber, &v)) {
        vfail(b, extended ? 0x000F : 0x0201);
        return;
    }
    uint32_t start = static_cast<uint32_t>(packet[0] | packet[1] << 8 | packet[2] << 16 | uint32_t(packet[3]) << 24);
    uint32_t count = static_cast<uint32_t>(packet[4] | packet[5] << 8);
    uint8_t* data = linear(static_cast<uint32_t>(packet[6] | packet[7] << 8 | packet[8] << 16 | uint32_t(packet[9]) << 24));
    if (start > v.count || count > v.count - start || !data) {
        vfail(b, extended ? 0x001B : 0x0408);
        return;
    }
    uint64_t offset = (v.start + start) * v.disk.bytesPerSector, bytes = uint64_t(count) * v.disk.bytesPerSector;
    DWORD error = write ? emulatedDiskWrite(v.disk, offset, data, bytes) : emulatedDiskRead(v.disk, offset, data, bytes);
    if (error) {
        vfail(b, extended ? 0x001B : (error == ERROR_CRC ? 0x1004 : 0x0408));
        return;
    }
    vcarry(b, false);
}

// Interrupt 21h function 710Dh: the drive (DL, 1 = A) is checked, and the filesystem driver of
// a partition drive writes out and forgets what it holds of it.
void resetDrive(uint8_t* b) {
    Volume v;
    if (!volumeOf(vget(b, kVEdx) & 0xFF, &v)) {
        vfail(b, 0x000F);
        return;
    }
    if (PartitionFilesystemDriver* driver = isPartitionDrive(v.letter) ? partitionFilesystemDriver() : nullptr)
        driver->resetVolume(v);
    vcarry(b, false);
}

void biosThroughVWin32(uint8_t* b) {
    // The VWIN32 block carries the general registers; ES:BX comes as a flat pointer in EBX.
    uint8_t r[50] = {0};
    putLe32(r + kEax, vget(b, kVEax));
    putLe32(r + kEbx, vget(b, kVEbx));
    putLe32(r + kEcx, vget(b, kVEcx));
    putLe32(r + kEdx, vget(b, kVEdx));
    int13(Registers{r}, vget(b, kVEbx), 0);
    vset(b, kVEax, vget(r, kEax));
    vset(b, kVEcx, vget(r, kEcx));
    vset(b, kVEdx, vget(r, kEdx));
    vcarry(b, (r[kFlags] & 1) != 0);
}

// The BIOS and DOS services that the VWIN32 device carries (control codes 1 to 6 with the
// 28-byte register block), over the emulated disks and [volume X] drive letters. A machine
// without emulated disks answers ERROR_INVALID_FUNCTION, as before any BIOS was there.
DWORD vwin32Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    *returned = 0;
    // A machine without emulated disks has no BIOS behind the device.
    if (emulatedDisks().empty()) return ERROR_INVALID_FUNCTION;
    if (!in || !out || inSize < 28 || outSize < 28) return ERROR_INVALID_PARAMETER;
    uint8_t* b = static_cast<uint8_t*>(out);
    if (b != in) std::memcpy(b, in, 28);
    switch (code) {
    case 1:
        dosIoctl(b);
        break;
    case 2:
    case 3:
        absoluteDisk(b, code == 3, (vget(b, kVEax) & 0xFF) + 1, false);
        break;
    case 4:
        biosThroughVWin32(b);
        break;
    case 6:
        if ((vget(b, kVEax) & 0xFFFF) == 0x710D) {
            resetDrive(b);
            break;
        }
        if ((vget(b, kVEax) & 0xFFFF) != 0x7305) {
            vfail(b, 0x0001);
            break;
        }
        absoluteDisk(b, (vget(b, kVEsi) & 1) != 0, vget(b, kVEdx) & 0xFF, true);
        break;
    default:
        return ERROR_INVALID_FUNCTION;
    }
    *returned = 28;
    return ERROR_SUCCESS;
}

// The 9x virtual device driver door "\\.\VWIN32"; its services are the emulated BIOS and DOS.
class VWin32Device : public IoObject {
public:
    DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
        return vwin32Control(code, in, inSize, out, outSize, returned);
    }
};

std::shared_ptr<IoObject> openVWin32(const std::string& name, DWORD, DWORD* error) {
    if (!equalsNoCase(name, "VWIN32")) return nullptr;
    if (!machine().is9x()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return std::make_shared<VWin32Device>();
}

DeviceRegistration g_vwin32(openVWin32);

// The host drive of a compressed drive (`compressed_host` of its section), or 0.
char compressedHost(char letter) {
    std::string host = machineSectionValue(std::string("drive ") + static_cast<char>(letter - 'A' + 'a'), "compressed_host");
    return host.empty() ? 0 : static_cast<char>(host[0] & ~0x20);
}

// Interrupt 2Fh function 4A11h of disk compression software: BX 0 is the installation check
// (AX 0 and the signature in BX), BX 1 the drive map of drive DL (0 = A) in BL: bit 7 set for
// a compressed drive, the host drive's number below it.
void diskCompression(Registers r) {
    if (asciiLower(machineSectionValue("machine", "disk_compression")) != "yes") return;
    if (r.bx() == 0) {
        unsigned first = 0, count = 0;
        for (const auto& d : machine().drives)
            if (compressedHost(d.letter) && count++ == 0) first = static_cast<unsigned>(d.letter - 'A');
        r.set16(kEax, 0);
        r.set16(kEbx, 0x444D);
        r.r[kEcx] = static_cast<uint8_t>(first);
        r.r[kEcx + 1] = static_cast<uint8_t>(count);
        r.set16(kEdx, 0x0206);
    } else if (r.bx() == 1) {
        uint8_t drive = r.dl();
        if (drive >= 26) return;
        char host = compressedHost(static_cast<char>('A' + drive));
        r.set16(kEax, 0);
        r.r[kEbx] = host ? static_cast<uint8_t>(0x80 | (host - 'A')) : drive;
    }
}

DWORD WINAPI W32Int86(DWORD number, void* registers, DWORD bufferA, DWORD bufferB) {
    if (!registers) return 0;
    Registers r{static_cast<uint8_t*>(registers)};
    if (number == 0x13) {
        int13(r, bufferA, bufferB);
    } else if (number == 0x21) {
        int21(r);
    } else if (number == 0x2F) {
        // No CD-ROM extension; disk compression only where the machine file puts it.
        if (r.ax() == 0x4A11) diskCompression(r);
        uint16_t flags = static_cast<uint16_t>(r.r[kFlags] | r.r[kFlags + 1] << 8);
        r.set16(kFlags, static_cast<uint16_t>(flags & ~1));
    } else {
        r.done(0x01);
    }
    return 0;
}

// The interrupt library comes with the emulated BIOS, so only machines that describe disks have it.
bool on9x(const Machine& m) { return m.is9x() && !emulatedDisks().empty(); }

const ModuleExport kExports[] = {
    {"_W32Int86@16", procAddress(&W32Int86)},
};

const ModuleDefinition kInt86 = {"Int86_32.dll", on9x, nullptr, kExports, 1, false};
ModuleRegistration g_registration(&kInt86);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
