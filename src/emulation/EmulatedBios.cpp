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

// One interrupt 13h call on a unit that exists, with the geometry the BIOS reports for it.
struct DiskCall {
    Registers r;
    EmulatedDiskConfig disk;
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    uint32_t bufferA = 0, bufferB = 0;  // ES:BX, and DS:SI for the extended functions
};

// 00h: reset.
void resetDisk(DiskCall& call) {
    call.r.done(0x00);
}

// 08h: drive parameters.
void driveParameters(DiskCall& call) {
    Registers& r = call.r;
    uint64_t last = call.cylinders - 1;
    r.r[kEcx + 1] = static_cast<uint8_t>(last);
    r.r[kEcx] = static_cast<uint8_t>(((last >> 2) & 0xC0) | call.sectors);
    r.r[kEdx + 1] = static_cast<uint8_t>(call.heads - 1);
    r.r[kEdx] = static_cast<uint8_t>(r.dl() >= 0x80 ? fixedDiskCount() : 1);
    r.done(0x00);
}

// 02h read, 03h write, 04h verify: AL sectors from the cylinder, head and sector of CX and DH.
void chsTransfer(DiskCall& call) {
    Registers& r = call.r;
    const EmulatedDiskConfig& d = call.disk;
    uint8_t function = r.ah();
    uint64_t cylinder = (uint64_t(r.cl() & 0xC0) << 2) | r.ch();
    uint64_t sector = r.cl() & 0x3F;
    uint64_t head = r.dh();
    uint64_t count = r.al();
    if (sector == 0 || sector > call.sectors || head >= call.heads || cylinder >= call.cylinders || count == 0) {
        r.done(0x04);
        return;
    }
    uint64_t block = (cylinder * call.heads + head) * call.sectors + sector - 1;
    DWORD error = ERROR_SUCCESS;
    uint64_t bytes = count * d.bytesPerSector;
    if (function == 0x04) {
        if (block + count > d.blockCount) error = ERROR_SECTOR_NOT_FOUND;
        else if (d.isBad(block, count)) error = ERROR_CRC;
    } else if (!call.bufferA) {
        error = ERROR_INVALID_PARAMETER;
    } else if (function == 0x02) {
        error = emulatedDiskRead(d, block * d.bytesPerSector, linear(call.bufferA), bytes);
    } else {
        error = emulatedDiskWrite(d, block * d.bytesPerSector, linear(call.bufferA), bytes);
    }
    r.done(statusOf(error));
}

// 41h: extensions installation check (fixed disks only; floppy units have no extensions).
void extensionsCheck(DiskCall& call) {
    Registers& r = call.r;
    if (r.bx() != 0x55AA || r.dl() < 0x80) {
        r.done(0x01);
        return;
    }
    r.set16(kEbx, 0xAA55);
    r.set16(kEcx, 0x0001);
    r.done(0x00);
    r.r[kEax + 1] = 0x21;
}

// 42h read, 43h write, 44h verify: the disk address packet at DS:SI.
void extendedTransfer(DiskCall& call) {
    Registers& r = call.r;
    const EmulatedDiskConfig& d = call.disk;
    uint8_t function = r.ah();
    uint8_t* packet = call.bufferB ? linear(call.bufferB) : nullptr;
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
}

// 48h: extended drive parameters, into the result buffer at DS:SI.
void extendedParameters(DiskCall& call) {
    Registers& r = call.r;
    const EmulatedDiskConfig& d = call.disk;
    uint8_t* p = call.bufferB ? linear(call.bufferB) : nullptr;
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
}

const struct {
    uint8_t function;  // AH
    void (*serve)(DiskCall& call);
} kDiskServices[] = {
    {0x00, resetDisk},        {0x02, chsTransfer},      {0x03, chsTransfer},      {0x04, chsTransfer},
    {0x08, driveParameters},  {0x41, extensionsCheck},  {0x42, extendedTransfer}, {0x43, extendedTransfer},
    {0x44, extendedTransfer}, {0x48, extendedParameters},
};

// Interrupt 13h on the unit in DL; functions it does not know fail with status 01h.
void int13(Registers r, uint32_t bufferA, uint32_t bufferB) {
    DiskCall call{r, EmulatedDiskConfig(), 0, 0, 0, bufferA, bufferB};
    uint8_t function = r.ah();
    if (function == 0xFF || !unitDisk(r.dl(), &call.disk)) {
        r.done(0x01);
        return;
    }
    biosGeometry(call.disk, call.cylinders, call.heads, call.sectors);
    for (const auto& service : kDiskServices) {
        if (service.function == function) {
            service.serve(call);
            return;
        }
    }
    r.done(0x01);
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

// Interrupt 21h 440Dh minor codes (CL, with CH 08h) on a volume of the emulated disks. Each
// fills what it answers through DS:DX (`p`) and returns false when it has set the failure itself.
bool deviceParameters(uint8_t*, const Volume& v, uint8_t* p, uint16_t) {  // 60h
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
    return true;
}

bool mediaId(uint8_t*, const Volume& v, uint8_t* p, uint16_t) {  // 66h
    std::memset(p, 0, 25);
    std::memcpy(p + 17, isFat32(v) ? "FAT32   " : "FAT16   ", 8);
    return true;
}

bool driveMap(uint8_t*, const Volume& v, uint8_t* p, uint16_t) {  // 6Fh
    std::memset(p + 1, 0, 15);
    p[1] = 16;
    p[3] = static_cast<uint8_t>(0x80 + v.disk.index);
    putLe64(p + 8, v.start);
    return true;
}

PartitionFilesystemDriver* driverOf(const Volume& v) {
    return isPartitionDrive(v.letter) ? partitionFilesystemDriver() : nullptr;
}

// 4Ah lock logical volume (level in BH), 6Ah unlock it.
bool logicalVolumeLock(uint8_t* b, const Volume& v, uint8_t*, uint16_t minor) {
    if (PartitionFilesystemDriver* driver = driverOf(v)) {
        int level = static_cast<int>((vget(b, kVEbx) >> 8) & 0xFF);
        DWORD e = (minor & 0xFF) == 0x4A ? driver->lockLogicalVolume(v, level) : driver->unlockLogicalVolume(v);
        if (e) {
            vfail(b, e == ERROR_INVALID_PARAMETER ? 0x0057 : 0x009E);
            return false;
        }
    }
    return true;
}

// 6Ch lock flag state: what happened on the volume since the level-1 lock.
bool lockFlagState(uint8_t* b, const Volume& v, uint8_t*, uint16_t) {
    PartitionFilesystemDriver* driver = driverOf(v);
    vset(b, kVEax, (vget(b, kVEax) & 0xFFFF0000u) | (driver ? driver->lockFlagState(v) : 0));
    return true;
}

// 4Bh and 6Bh physical volume locks: granted.
bool physicalVolumeLock(uint8_t*, const Volume&, uint8_t*, uint16_t) {
    return true;
}

const struct {
    uint16_t minor;  // CX without the FAT32 bit
    bool (*serve)(uint8_t* b, const Volume& v, uint8_t* p, uint16_t minor);
} kBlockDeviceRequests[] = {
    {0x0860, deviceParameters},  {0x0866, mediaId},       {0x086F, driveMap},
    {0x084A, logicalVolumeLock}, {0x086A, logicalVolumeLock}, {0x086C, lockFlagState},
    {0x084B, physicalVolumeLock}, {0x086B, physicalVolumeLock},
};

// 440Dh: a block device request on the drive in BL (1 = A).
void blockDeviceRequest(uint8_t* b) {
    Volume v;
    if (!volumeOf(static_cast<uint8_t>(vget(b, kVEbx)), &v)) {
        vfail(b, 0x000F);
        return;
    }
    uint16_t minor = static_cast<uint16_t>(vget(b, kVEcx)) & ~0x4000;
    for (const auto& request : kBlockDeviceRequests) {
        if (request.minor == minor) {
            if (request.serve(b, v, linear(vget(b, kVEdx)), minor)) vcarry(b, false);
            return;
        }
    }
    vfail(b, 0x0001);
}

// VWIN32 control 1: the IOCTL functions of interrupt 21h (AX 44xxh).
void dosIoctl(uint8_t* b) {
    switch (static_cast<uint16_t>(vget(b, kVEax))) {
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
        blockDeviceRequest(b);
        return;
    default:
        vfail(b, 0x0001);
        return;
    }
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

// VWIN32 control 4: interrupt 13h.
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

// VWIN32 controls 2 and 3: interrupts 25h and 26h on the drive in AL (0 = A).
void absoluteRead(uint8_t* b) {
    absoluteDisk(b, false, (vget(b, kVEax) & 0xFF) + 1, false);
}

void absoluteWrite(uint8_t* b) {
    absoluteDisk(b, true, (vget(b, kVEax) & 0xFF) + 1, false);
}

// VWIN32 control 6: interrupt 21h 7305h (extended absolute disk transfer, writing when bit 0 of
// SI is set, on the drive in DL, 1 = A) and 710Dh (reset drive).
void dosDriveService(uint8_t* b) {
    uint16_t ax = vget(b, kVEax) & 0xFFFF;
    if (ax == 0x710D)
        resetDrive(b);
    else if (ax == 0x7305)
        absoluteDisk(b, (vget(b, kVEsi) & 1) != 0, vget(b, kVEdx) & 0xFF, true);
    else
        vfail(b, 0x0001);
}

const struct {
    DWORD code;
    void (*serve)(uint8_t* b);
} kVWin32Services[] = {
    {1, dosIoctl}, {2, absoluteRead}, {3, absoluteWrite}, {4, biosThroughVWin32}, {6, dosDriveService},
};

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
    for (const auto& service : kVWin32Services) {
        if (service.code == code) {
            service.serve(b);
            *returned = 28;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_FUNCTION;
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
