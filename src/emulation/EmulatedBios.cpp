// The BIOS disk services of a Windows 9x machine's emulated PC, reached as the real-mode
// interrupt library "Int86_32.dll" does: interrupt 13h over the emulated fixed disks, and the
// DOS physical-volume locks of interrupt 21h.
#include <cstring>

#include "emulation/EmulatedDisk.h"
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
        if (r.bx() != 0x55AA) {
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

DWORD WINAPI W32Int86(DWORD number, void* registers, DWORD bufferA, DWORD bufferB) {
    if (!registers) return 0;
    Registers r{static_cast<uint8_t*>(registers)};
    if (number == 0x13)
        int13(r, bufferA, bufferB);
    else if (number == 0x21)
        int21(r);
    else
        r.done(0x01);
    return 0;
}

bool on9x(const Machine& m) { return m.is9x(); }

const ModuleExport kExports[] = {
    {"_W32Int86@16", procAddress(&W32Int86)},
};

const ModuleDefinition kInt86 = {"Int86_32.dll", on9x, nullptr, kExports, 1, false};
ModuleRegistration g_registration(&kInt86);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
