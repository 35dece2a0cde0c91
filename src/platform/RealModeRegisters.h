// Real-mode software interrupts on Windows 9x, and the register blocks they use.
#pragma once

#include <cstdint>

#include "os/win32api.h"

namespace Varno {
namespace Hal {

// A real-mode far pointer as an ordinary 32-bit address: segment in the high word.
inline uint32_t makePointer(uint16_t segment, uint16_t offset) {
    return (static_cast<uint32_t>(segment) << 16) | offset;
}
inline void splitPointer(uint32_t address, uint16_t& segment, uint16_t& offset) {
    segment = static_cast<uint16_t>(address >> 16);
    offset = static_cast<uint16_t>(address);
}

// The 50-byte real-mode call structure, read and written in place by the interrupt service.
class RealModeRegisters {
public:
    enum Offset {
        kEdi = 0,        // 4
        kEsi = 4,        // 4
        kEbp = 8,        // 4
        kReserved = 12,  // 4
        kEbx = 16,       // 4: BX at 16
        kEdx = 20,       // 4: DX, DL at 20, DH at 21
        kEcx = 24,       // 4: CX, CL at 24, CH at 25
        kEax = 28,       // 4: AX, AL at 28, AH at 29
        kFlags = 32,     // 2: bit 0 = carry
        kEs = 34,        // 2
        kDs = 36,        // 2
        kFs = 38,        // 2
        kGs = 40,        // 2
        kIp = 42,        // 2
        kCs = 44,        // 2
        kSp = 46,        // 2
        kSs = 48,        // 2
        kSize = 50
    };

    RealModeRegisters();

    uint32_t edi() const { return get32(kEdi); }
    uint32_t esi() const { return get32(kEsi); }
    uint32_t ebp() const { return get32(kEbp); }
    uint32_t ebx() const { return get32(kEbx); }
    uint32_t edx() const { return get32(kEdx); }
    uint32_t ecx() const { return get32(kEcx); }
    uint32_t eax() const { return get32(kEax); }
    void setEdi(uint32_t v) { set32(kEdi, v); }
    void setEsi(uint32_t v) { set32(kEsi, v); }
    void setEbp(uint32_t v) { set32(kEbp, v); }
    void setEbx(uint32_t v) { set32(kEbx, v); }
    void setEdx(uint32_t v) { set32(kEdx, v); }
    void setEcx(uint32_t v) { set32(kEcx, v); }
    void setEax(uint32_t v) { set32(kEax, v); }

    uint16_t di() const { return get16(kEdi); }
    uint16_t si() const { return get16(kEsi); }
    uint16_t bx() const { return get16(kEbx); }
    uint16_t dx() const { return get16(kEdx); }
    uint16_t cx() const { return get16(kEcx); }
    uint16_t ax() const { return get16(kEax); }
    void setDi(uint16_t v) { set16(kEdi, v); }
    void setSi(uint16_t v) { set16(kEsi, v); }
    void setBx(uint16_t v) { set16(kEbx, v); }
    void setDx(uint16_t v) { set16(kEdx, v); }
    void setCx(uint16_t v) { set16(kEcx, v); }
    void setAx(uint16_t v) { set16(kEax, v); }

    uint8_t al() const { return bytes_[kEax]; }
    uint8_t ah() const { return bytes_[kEax + 1]; }
    uint8_t bl() const { return bytes_[kEbx]; }
    uint8_t bh() const { return bytes_[kEbx + 1]; }
    uint8_t cl() const { return bytes_[kEcx]; }
    uint8_t ch() const { return bytes_[kEcx + 1]; }
    uint8_t dl() const { return bytes_[kEdx]; }
    uint8_t dh() const { return bytes_[kEdx + 1]; }
    void setAl(uint8_t v) { bytes_[kEax] = v; }
    void setAh(uint8_t v) { bytes_[kEax + 1] = v; }
    void setBl(uint8_t v) { bytes_[kEbx] = v; }
    void setBh(uint8_t v) { bytes_[kEbx + 1] = v; }
    void setCl(uint8_t v) { bytes_[kEcx] = v; }
    void setCh(uint8_t v) { bytes_[kEcx + 1] = v; }
    void setDl(uint8_t v) { bytes_[kEdx] = v; }
    void setDh(uint8_t v) { bytes_[kEdx + 1] = v; }

    uint16_t flags() const { return get16(kFlags); }
    uint16_t es() const { return get16(kEs); }
    uint16_t ds() const { return get16(kDs); }
    uint16_t fs() const { return get16(kFs); }
    uint16_t gs() const { return get16(kGs); }
    uint16_t ip() const { return get16(kIp); }
    uint16_t cs() const { return get16(kCs); }
    uint16_t sp() const { return get16(kSp); }
    uint16_t ss() const { return get16(kSs); }
    void setFlags(uint16_t v) { set16(kFlags, v); }
    void setEs(uint16_t v) { set16(kEs, v); }
    void setDs(uint16_t v) { set16(kDs, v); }
    void setFs(uint16_t v) { set16(kFs, v); }
    void setGs(uint16_t v) { set16(kGs, v); }
    void setIp(uint16_t v) { set16(kIp, v); }
    void setCs(uint16_t v) { set16(kCs, v); }
    void setSp(uint16_t v) { set16(kSp, v); }
    void setSs(uint16_t v) { set16(kSs, v); }

    bool carry() const { return (flags() & 1) != 0; }

    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }

    // Runs the real-mode interrupt `number` with these registers, through the VWIN32 device on
    // Windows 9x where it carries the call, otherwise through the outside interrupt library.
    // True when the carry flag comes back clear. A missing interrupt library throws
    // XSharedLibraryException.
    bool interrupt(uint8_t number);

private:
    uint32_t get32(int at) const;
    uint16_t get16(int at) const;
    void set32(int at, uint32_t v);
    void set16(int at, uint16_t v);

    uint8_t bytes_[kSize];
};

// The 28-byte I/O-control block of the VWIN32 device.
class VWin32Registers {
public:
    enum Offset {
        kEbx = 0,     // 4
        kEdx = 4,     // 4
        kEcx = 8,     // 4
        kEax = 12,    // 4
        kEdi = 16,    // 4
        kEsi = 20,    // 4
        kFlags = 24,  // 4: bit 0 = carry
        kSize = 28
    };

    VWin32Registers();
    uint32_t get(Offset at) const;
    void set(Offset at, uint32_t value);
    uint8_t* data() { return bytes_; }

private:
    uint8_t bytes_[kSize];
};

// The I/O-control code under which the VWIN32 device takes interrupt `number` with these
// registers (the block filled, pointers translated, carry preset), or false when it does not.
bool prepareVWin32Call(const RealModeRegisters& registers, uint8_t number, DWORD& code, VWin32Registers& block);
// Copies the device's answer back into the register block.
void finishVWin32Call(RealModeRegisters& registers, uint8_t number, const VWin32Registers& block);

// The buffers that the outside interrupt function maps for interrupt `number`; clears the
// flags, SP and SS of the block as that function wants them.
void prepareOutsideCall(RealModeRegisters& registers, uint8_t number, uint32_t& bufferA, uint32_t& bufferB);
// After the call: the answer of interrupt 13h AH FFh is fetched from the process-wide area.
void finishOutsideCall(RealModeRegisters& registers, uint8_t number, uint8_t functionAh);

// Where the interrupt service sends its calls; tests replace it to watch the translation.
struct InterruptCarriers {
    bool (*useVWin32)();
    BOOL (*vwin32IoControl)(DWORD code, VWin32Registers& block);
    void (*outsideInterrupt)(uint32_t number, RealModeRegisters& registers, uint32_t bufferA, uint32_t bufferB);
};
// Installs `carriers` (null restores the system's) and returns the previous ones.
InterruptCarriers setInterruptCarriers(const InterruptCarriers* carriers);

}  // namespace Hal
}  // namespace Varno
