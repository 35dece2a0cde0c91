/*
 * Reads and writes the sectors of a Windows 9x drive through an open VWIN32 handle. The
 * constructor opens that device, resets the drive and loads its parameters, and throws if one of
 * these steps fails. Later transfers are checked against the drive's sector count and split into
 * chunks.
 */
#include "disk/BlockDeviceVolumeLetter9x.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "disk/VWin32IoControlSupport.h"
#include "disk/XDiskError.h"
#include "platform/ErrorWin32.h"
#include "platform/RealModeRegisters.h"

namespace Varno {
namespace Disk {

namespace {

const DWORD kDriveInfo = 6;
// The transfer packet and its data share one conventional-memory block.
const uint64_t kMaxTransfer = 64;

}  // namespace

BlockDeviceVolumeLetter9x::BlockDeviceVolumeLetter9x(uint32_t drive) : BlockDeviceDosDrive(drive) {
    VARNO_TRACE("BlockDeviceVolumeLetter9x", "constructor");
    device_ = Win32::Win32File::attemptOpen(std::string("\\\\.\\vwin32"), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!device_) throw XDiskError(VARNO_HERE, Win32::ErrorWin32::last());
    // Interrupt 21h function 710Dh, CX = 0: reset the drive, so no cached sector outlives us.
    Hal::VWin32Registers block;
    block.set(Hal::VWin32Registers::kEax, 0x710D);
    block.set(Hal::VWin32Registers::kEcx, 0);
    // DOS counts drives from 1 here, while this class counts from 0: C: is 2 and is passed as 3.
    block.set(Hal::VWin32Registers::kEdx, drive + 1);
    // Sets the carry flag beforehand, so a call that leaves the flags untouched counts as failed.
    block.set(Hal::VWin32Registers::kFlags, 1);
    DWORD returned = 0;
    // The control call can succeed while DOS itself reports an error through carry, so both
    // results are tested.
    if (!device_->deviceIoControl(kDriveInfo, block.data(), Hal::VWin32Registers::kSize, block.data(),
                                  Hal::VWin32Registers::kSize, &returned, nullptr) ||
        (block.get(Hal::VWin32Registers::kFlags) & 1))
        throw XDiskError(VARNO_HERE, "Can't reset device.");
    if (!loadParameters())
        throw XDiskError(VARNO_HERE, "Can't reset device.");
}

BlockDeviceVolumeLetter9x::~BlockDeviceVolumeLetter9x() { VARNO_TRACE("BlockDeviceVolumeLetter9x", "destructor"); }

void BlockDeviceVolumeLetter9x::transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer) {
    VARNO_TRACE("BlockDeviceVolumeLetter9x", write ? "write" : "read");
    if (count == 0) return;
    // Testing the block first keeps the subtraction from wrapping, and no sum can overflow. On a
    // drive of 2880 sectors, block 2879 with count 2 fails because 2 exceeds 1.
    if (block > sectorCount_ || count > sectorCount_ - block)
        throw XDiskError(VARNO_HERE, "Sector outside the drive");
    uint32_t bps = static_cast<uint32_t>(bytesPerSector_);
    while (count > 0) {
        // The cap of 64 also makes the narrowing cast lossless; 150 sectors go as 64, 64 and 22.
        uint16_t chunk = static_cast<uint16_t>(std::min(count, kMaxTransfer));
        if (write)
            VWin32IoControlSupport::writeSectors(drive_, static_cast<uint32_t>(block), chunk, bps, buffer);
        else
            VWin32IoControlSupport::readSectors(drive_, static_cast<uint32_t>(block), chunk, bps, buffer);
        block += chunk;
        count -= chunk;
        buffer += uint64_t(chunk) * bps;
    }
}

}  // namespace Disk
}  // namespace Varno
