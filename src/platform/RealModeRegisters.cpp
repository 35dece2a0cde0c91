/*
 * Carries a real-mode interrupt over one of two routes and brings the answer back into the
 * caller's 50-byte register block. RealModeRegisters::interrupt() first offers the call to the
 * VWIN32 route, where prepareVWin32Call() fills a separate 28-byte block and finishVWin32Call()
 * copies it back. If that route is off or declines, prepareOutsideCall() picks up to two buffer
 * addresses and the library function works on the register block directly. Both routes report
 * failure through the carry flag. The route functions sit in one replaceable table, shared by all
 * callers in the process.
 */
#include "platform/RealModeRegisters.h"

#include <cstring>
#include <string>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "platform/OsFamily.h"
#include "platform/ProcAddress.h"
#include "platform/VWin32Server.h"

namespace Varno {
namespace Hal {

namespace {
// Bytes are combined lowest first, whatever the alignment of `p`: 78 56 34 12 gives 0x12345678.
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// VWIN32 I/O-control codes
const DWORD kDiocDosIoctl = 1;  // interrupt 21h, AH 44h
const DWORD kDiocDosInt25 = 2;
const DWORD kDiocDosInt26 = 3;
const DWORD kDiocDosInt13 = 4;
const DWORD kDiocDosDriveInfo = 6;  // interrupt 21h, AH 73h

const char kInterruptLibrary[] = "Int86_32.dll";
const char kInterruptFunction[] = "_W32Int86@16";

typedef DWORD(WINAPI* Int86Function)(DWORD number, void* registers, DWORD bufferA, DWORD bufferB);

// The answer area of interrupt 13h AH FFh. It must be addressable as a 32-bit far pointer, so
// it comes from VirtualAlloc, which stays below 4 GiB on every host; it lives as long as the process.
uint8_t* answerArea() {
    static uint8_t* area = nullptr;
    if (!area) {
        // The pointer is kept only once it is known to fit in 32 bits. While it is null, the next
        // call tries again.
        void* block = VirtualAlloc(nullptr, 16, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (block && reinterpret_cast<uintptr_t>(block) <= 0xFFFFFFFFu) area = static_cast<uint8_t*>(block);
    }
    return area;
}

// Drops any bits above 32, so it suits only addresses already known to fit, such as the one from
// answerArea().
uint32_t linear(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

bool systemUsesVWin32() { return Win32::isWindows9x(); }

BOOL systemIoControl(DWORD code, VWin32Registers& block) { return getVWin32Server().ioControl(code, block); }

void systemOutsideInterrupt(uint32_t number, RealModeRegisters& registers, uint32_t bufferA, uint32_t bufferB) {
    // Bound on first use, as the linker's delay-load table would; a missing library or entry
    // is reported at the places the hard-exception translator reports them.
    static Int86Function function = nullptr;
    // The pointer is stored only when both lookups succeed, so a failed binding throws again on
    // the next call. The module is never freed here, which keeps the stored pointer valid.
    if (!function) {
        HMODULE module = LoadLibraryA(kInterruptLibrary);
        if (!module)
            throw Core::XSharedLibraryException(Core::SourceLocation{"HardExceptionHandlerWin32", 242},
                                                kInterruptLibrary, "");
        function = Win32::procAddress<Int86Function>(module, kInterruptFunction);
        if (!function)
            throw Core::XSharedLibraryException(Core::SourceLocation{"HardExceptionHandlerWin32", 257},
                                                kInterruptLibrary, kInterruptFunction);
    }
    // The function gets the raw 50 bytes and changes them in place. Its return value is ignored,
    // since the caller judges the result by carry.
    function(number, registers.data(), bufferA, bufferB);
}

const InterruptCarriers kSystemCarriers = {systemUsesVWin32, systemIoControl, systemOutsideInterrupt};
InterruptCarriers carriers = kSystemCarriers;
}  // namespace

RealModeRegisters::RealModeRegisters() { std::memset(bytes_, 0, sizeof bytes_); }

uint32_t RealModeRegisters::get32(int at) const { return load32(bytes_ + at); }

uint16_t RealModeRegisters::get16(int at) const {
    return static_cast<uint16_t>(bytes_[at] | (static_cast<uint16_t>(bytes_[at + 1]) << 8));
}

void RealModeRegisters::set32(int at, uint32_t v) { store32(bytes_ + at, v); }

// Writes two bytes only, so setting BX through it leaves the upper half of EBX as it was.
void RealModeRegisters::set16(int at, uint16_t v) {
    bytes_[at] = static_cast<uint8_t>(v);
    bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
}

VWin32Registers::VWin32Registers() { std::memset(bytes_, 0, sizeof bytes_); }

uint32_t VWin32Registers::get(Offset at) const { return load32(bytes_ + at); }

void VWin32Registers::set(Offset at, uint32_t value) { store32(bytes_ + at, value); }

// Reads the registers without changing them, so after a false return the caller can still take the
// other route with the original values. In that case `code` is untouched and the partly filled
// block must not be used.
bool prepareVWin32Call(const RealModeRegisters& r, uint8_t number, DWORD& code, VWin32Registers& block) {
    VARNO_TRACE("RealModeRegisters", "prepareVWin32Call");
    block.set(VWin32Registers::kEbx, r.ebx());
    block.set(VWin32Registers::kEdx, r.edx());
    block.set(VWin32Registers::kEcx, r.ecx());
    block.set(VWin32Registers::kEax, r.eax());
    block.set(VWin32Registers::kEdi, r.edi());
    block.set(VWin32Registers::kEsi, r.esi());
    // Carry preset: a device call that fails reads as a failed interrupt.
    block.set(VWin32Registers::kFlags, 1);
    uint8_t ah = r.ah();
    uint8_t al = r.al();
    switch (number) {
    case 0x13:
        // Drive numbers from 0x80 up are hard disks; these and the functions from AH 41h up are
        // declined.
        if (r.dl() > 0x7F || ah >= 0x41) return false;
        code = kDiocDosInt13;
        // Sector read and write take their buffer in ES:BX. The block has no segment fields, so
        // the address is folded into EBX: ES 0x0041 and BX 0x2000 become 0x00412000.
        if (ah == 0x02 || ah == 0x03) block.set(VWin32Registers::kEbx, makePointer(r.es(), r.bx()));
        return true;
    case 0x21:
        if (ah == 0x44 && al <= 0x11) {
            code = kDiocDosIoctl;
            // Only these subfunctions get DS:DX merged into EDX; for the others EDX passes through
            // as the caller set it.
            if ((al >= 0x02 && al <= 0x05) || al == 0x0C || al == 0x0D)
                block.set(VWin32Registers::kEdx, makePointer(r.ds(), r.dx()));
            return true;
        }
        if (ah == 0x73) {
            code = kDiocDosDriveInfo;
            // The pointer registers differ by subfunction: ES:DI for 02h and 04h, both DS:DX and
            // ES:DI for 03h, DS:BX for 05h.
            if (al == 0x02 || al == 0x04) {
                block.set(VWin32Registers::kEdi, makePointer(r.es(), r.di()));
            } else if (al == 0x03) {
                block.set(VWin32Registers::kEdx, makePointer(r.ds(), r.dx()));
                block.set(VWin32Registers::kEdi, makePointer(r.es(), r.di()));
            } else if (al == 0x05) {
                block.set(VWin32Registers::kEbx, makePointer(r.ds(), r.bx()));
            }
            return true;
        }
        return false;
    case 0x25:
    case 0x26:
        code = number == 0x25 ? kDiocDosInt25 : kDiocDosInt26;
        block.set(VWin32Registers::kEbx, makePointer(r.ds(), r.bx()));
        return true;
    default:
        return false;
    }
}

void finishVWin32Call(RealModeRegisters& r, uint8_t number, const VWin32Registers& block) {
    VARNO_TRACE("RealModeRegisters", "finishVWin32Call");
    // AH and AL must be saved before EAX is overwritten with the answer, because the DS step at
    // the end depends on the function that was requested.
    uint8_t ah = r.ah();
    uint8_t al = r.al();
    r.setEax(block.get(VWin32Registers::kEax));
    r.setEbx(block.get(VWin32Registers::kEbx));
    r.setEcx(block.get(VWin32Registers::kEcx));
    r.setEdi(block.get(VWin32Registers::kEdi));
    r.setEsi(block.get(VWin32Registers::kEsi));
    r.setEdx(block.get(VWin32Registers::kEdx));
    r.setFlags(static_cast<uint16_t>(block.get(VWin32Registers::kFlags)));
    // For these two, EDX went out as a full DS:DX address, so its high word comes back as the
    // segment: 0x00412000 gives DS 0x0041 and DX 0x2000.
    if (number == 0x21 && ah == 0x44 && (al == 0x0C || al == 0x0D))
        r.setDs(static_cast<uint16_t>(block.get(VWin32Registers::kEdx) >> 16));
}

void prepareOutsideCall(RealModeRegisters& r, uint8_t number, uint32_t& bufferA, uint32_t& bufferB) {
    VARNO_TRACE("RealModeRegisters", "prepareOutsideCall");
    bufferA = 0;
    bufferB = 0;
    uint8_t ah = r.ah();
    if (number == 0x13) {
        switch (ah) {
        // Plain sector transfers pass their data buffer as A; structures addressed through DS:SI
        // or ES:SI go as B. The packet functions 42h and 43h need both.
        case 0x02:
        case 0x03:
            bufferA = makePointer(r.es(), r.bx());
            break;
        case 0x42:
        case 0x43:
            bufferB = makePointer(r.ds(), r.si());
            // The packet's transfer buffer, a 32-bit address at byte 4.
            if (bufferB != 0)
                bufferA = load32(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(bufferB)) + 4);
            break;
        case 0x44:
        case 0x48:
            bufferB = makePointer(r.ds(), r.si());
            break;
        case 0x50:
            bufferB = makePointer(r.es(), r.si());
            break;
        case 0xFF:
            if (uint8_t* area = answerArea()) {
                // The area is shared by successive calls, so it is cleared to keep an earlier
                // answer from showing through.
                std::memset(area, 0, 16);
                bufferB = linear(area);
            }
            break;
        default:
            break;
        }
    } else if (number == 0x21) {
        if (ah == 0x3D)
            bufferB = makePointer(r.ds(), r.dx());
        else if (ah == 0x44 && r.al() == 0x02)
            bufferA = makePointer(r.ds(), r.dx());
    }
    // Carry starts clear here, unlike on the VWIN32 route, so failure shows only if the called
    // function sets it.
    r.setFlags(0);
    r.setSp(0);
    r.setSs(0);
}

// `functionAh` is the AH requested before the call, since the register itself may hold a status by
// now.
void finishOutsideCall(RealModeRegisters& r, uint8_t number, uint8_t functionAh) {
    VARNO_TRACE("RealModeRegisters", "finishOutsideCall");
    if (number != 0x13 || functionAh != 0xFF) return;
    uint8_t* area = answerArea();
    // interrupt() has already given up when there is no area, so this covers direct callers.
    if (!area) {
        r.setFlags(static_cast<uint16_t>(r.flags() | 1));
        return;
    }
    uint16_t segment, offset;
    // An area at 0x00340000 gives ES 0x0034 and BX 0, which makePointer() joins into the same
    // address again.
    splitPointer(linear(area), segment, offset);
    r.setEs(segment);
    r.setBx(offset);
}

// The table is copied, so the caller's structure need not outlive the call. Passing the returned
// value back in restores the earlier state.
InterruptCarriers setInterruptCarriers(const InterruptCarriers* replacement) {
    InterruptCarriers previous = carriers;
    carriers = replacement ? *replacement : kSystemCarriers;
    return previous;
}

bool RealModeRegisters::interrupt(uint8_t number) {
    VARNO_TRACE("RealModeRegisters", "interrupt");
    DWORD code = 0;
    VWin32Registers block;
    // The order matters: the block is prepared only when the VWIN32 route is in use, and a
    // declined call falls through to the library.
    if (carriers.useVWin32() && prepareVWin32Call(*this, number, code, block)) {
        // The BOOL is not examined: the preset carry already says whether the call failed.
        carriers.vwin32IoControl(code, block);
        finishVWin32Call(*this, number, block);
    } else {
        // Saved now because the call may overwrite AH, and finishOutsideCall() needs the requested
        // function.
        uint8_t ah = this->ah();
        uint32_t bufferA = 0, bufferB = 0;
        prepareOutsideCall(*this, number, bufferA, bufferB);
        if (number == 0x13 && ah == 0xFF && bufferB == 0) {
            // No addressable answer area: fail the call rather than hand out a null pointer.
            setFlags(1);
            return false;
        }
        carriers.outsideInterrupt(number, *this, bufferA, bufferB);
        finishOutsideCall(*this, number, ah);
    }
    return !carry();
}

}  // namespace Hal
}  // namespace Varno
