/*
 * Transfers logical sectors by handing DOS a small disk packet through the VWIN32 device. The
 * public methods choose an interrupt by Windows version and direction, and all end in one helper
 * that builds the packet, copies the data through conventional memory and turns failures into
 * exceptions. readSectors and writeSectors ask for the version on each call; the variants below
 * them skip that check.
 */
#include "disk/VWin32IoControlSupport.h"

#include <cstring>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/ConventionalBuffer.h"
#include "disk/ErrorDosDisk.h"
#include "core/LittleEndian.h"
#include "disk/XDiskError.h"
#include "platform/ErrorWin32.h"
#include "platform/RealModeRegisters.h"
#include "platform/VWin32Server.h"

namespace Varno {
namespace Disk {

namespace {

// OSVERSIONINFOEXA: the basic structure and five more fields, 156 bytes.
struct VersionInfoEx {
    // Must stay first: GetVersionExA receives a pointer to this member and, given the larger size,
    // fills the fields after it too. The sizes are 148 + 3 * 2 + 2 = 156.
    OSVERSIONINFOA base;
    uint16_t servicePackMajor, servicePackMinor, suiteMask;
    uint8_t productType, reserved;
};

// Control codes of the VWIN32 device. The first two fix the direction (25h reads, 26h writes),
// while the third serves both.
const DWORD kInt25 = 2, kInt26 = 3, kDriveInfo = 6;

// Performs one transfer. `line` goes only into the source location of a thrown error, and
// `bytesPerSector` must match the drive's sector size because it alone determines the buffer
// length.
void call(DWORD code, int line, uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector,
          void* data, bool write) {
    if (count == 0) return;
    size_t bytes = size_t(count) * bytesPerSector;
    // DOS runs in real mode and can't reach an ordinary heap buffer, so packet and data share one
    // conventional block. The packet takes 10 bytes and the data starts at 16: 8 sectors of 512
    // bytes need 16 + 4096 = 4112.
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory = conventionalBuffer(static_cast<uint32_t>(16 + bytes));
    uint8_t* packet = static_cast<uint8_t*>(memory->getPointer());
    uint32_t packetAddress = Hal::makePointer(memory->getSegment(), memory->getOffset());
    uint32_t dataAddress = Hal::makePointer(memory->getSegment(), static_cast<uint16_t>(memory->getOffset() + 16));
    putLe32(packet, start);
    putLe16(packet + 4, count);
    // The packet needs a real-mode segment:offset address here, not the linear pointer used for
    // the copies.
    putLe32(packet + 6, dataAddress);
    if (write) std::memcpy(packet + 16, data, bytes);
    Hal::VWin32Registers block;
    block.set(Hal::VWin32Registers::kEbx, packetAddress);
    if (code == kDriveInfo) {
        block.set(Hal::VWin32Registers::kEax, 0x7305);
        // FFFFh in CX tells DOS that the request is in the packet, on both paths.
        block.set(Hal::VWin32Registers::kEcx, 0xFFFFFFFFu);
        // This function counts drives from 1, but interrupts 25h and 26h count from 0: drive C is
        // 3 here and 2 there.
        block.set(Hal::VWin32Registers::kEdx, drive + 1);
        // Bit 0 of SI selects the direction: set for a write, clear for a read.
        block.set(Hal::VWin32Registers::kEsi, write ? 0x6001 : 0);
    } else {
        block.set(Hal::VWin32Registers::kEax, drive);
        block.set(Hal::VWin32Registers::kEcx, 0xFFFF);
    }
    // Carry is set beforehand, so a call that never updates the flags counts as failed.
    block.set(Hal::VWin32Registers::kFlags, 1);
    BOOL ok = Hal::getVWin32Server().ioControl(code, block);
    if (!ok) throw XDiskError(Core::SourceLocation{"VWin32IoControlSupport", line}, Win32::ErrorWin32::last());
    // The device call can succeed while DOS itself fails, which carry reports. Interrupts 25h and
    // 26h return two codes in AX, split here: 0207h gives 07h and 02h. Function 7305h returns a
    // single code, kept whole.
    if (block.get(Hal::VWin32Registers::kFlags) & 1) {
        uint32_t ax = block.get(Hal::VWin32Registers::kEax) & 0xFFFF;
        // The device answered; what DOS reported says more than the system's last error.
        throw XDiskError(Core::SourceLocation{"VWin32IoControlSupport", line},
                         Core::ErrorPtr(new ErrorDosDisk(code == kDriveInfo ? ax : (ax & 0xFF),
                                                         code == kDriveInfo ? 0 : static_cast<uint8_t>(ax >> 8))));
    }
    // Reached only on success, so a failed read leaves the caller's buffer as it was.
    if (!write) std::memcpy(data, packet + 16, bytes);
}

}  // namespace

bool VWin32IoControlSupport::osIs95Retail() {
    VARNO_TRACE("VWin32IoControlSupport", "osIs95Retail");
    VersionInfoEx ex;
    std::memset(&ex, 0, sizeof ex);
    // The larger structure is tried first. If the system refuses it, everything is cleared and the
    // basic size is tried before giving up.
    ex.base.dwOSVersionInfoSize = sizeof ex;
    OSVERSIONINFOA& info = ex.base;
    if (!GetVersionExA(&info)) {
        std::memset(&ex, 0, sizeof ex);
        info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(&info))
            throw Core::XRuntimeGeneric(Core::SourceLocation{"VWin32IoControlSupport", 74},
                                        Core::ErrorPtr(new Core::ErrorString("Can't determine OS")));
    }
    // The second character of the service-pack text holds the release letter: " B" is above 'A'
    // and gives false, while " A" or no letter gives true. The unsigned cast keeps bytes from 80h
    // up from comparing as negative.
    return info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && info.dwMajorVersion == 4 && info.dwMinorVersion == 0 &&
           static_cast<unsigned char>(info.szCSDVersion[1]) <= 'A';
}

void VWin32IoControlSupport::readSectors95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bps,
                                                 void* buffer) {
    VARNO_TRACE("VWin32IoControlSupport", "readSectors95Retail");
    call(kInt25, 154, drive, start, count, bps, buffer, false);
}

void VWin32IoControlSupport::writeSectors95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bps,
                                                  const void* buffer) {
    VARNO_TRACE("VWin32IoControlSupport", "writeSectors95Retail");
    // Dropping const is harmless, because with `write` set the helper only reads from the buffer.
    call(kInt26, 216, drive, start, count, bps, const_cast<void*>(buffer), true);
}

void VWin32IoControlSupport::readSectorsPost95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bps,
                                                     void* buffer) {
    VARNO_TRACE("VWin32IoControlSupport", "readSectorsPost95Retail");
    call(kDriveInfo, 282, drive, start, count, bps, buffer, false);
}

void VWin32IoControlSupport::writeSectorsPost95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bps,
                                                      const void* buffer) {
    VARNO_TRACE("VWin32IoControlSupport", "writeSectorsPost95Retail");
    call(kDriveInfo, 354, drive, start, count, bps, const_cast<void*>(buffer), true);
}

// A count of 0 transfers nothing, but the version is still queried and can still throw.
void VWin32IoControlSupport::readSectors(uint32_t drive, uint32_t start, uint16_t count, uint32_t bps, void* buffer) {
    if (osIs95Retail())
        readSectors95Retail(drive, start, count, bps, buffer);
    else
        readSectorsPost95Retail(drive, start, count, bps, buffer);
}

void VWin32IoControlSupport::writeSectors(uint32_t drive, uint32_t start, uint16_t count, uint32_t bps,
                                          const void* buffer) {
    if (osIs95Retail())
        writeSectors95Retail(drive, start, count, bps, buffer);
    else
        writeSectorsPost95Retail(drive, start, count, bps, buffer);
}

}  // namespace Disk
}  // namespace Varno
