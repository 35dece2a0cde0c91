// The physical disks of the emulated PC: [disk N] and [floppy N] sections of the machine file,
// each a raw image file (or a block device) with its geometry and identity.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {

struct EmulatedDiskConfig {
    bool floppy = false;
    unsigned index = 0;
    std::string image;  // host path
    uint64_t bytesPerSector = 512;
    uint64_t blockCount = 0;
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    std::string model, serial;
    bool scsi = false;
    bool removable = false;
    // SCSI disks: how many commands first answer unit attention, and whether the unit waits for
    // a start command.
    uint64_t unitAttention = 0;
    bool notReady = false;
    // Sectors that fail with a data error, as [first, last] ranges.
    std::vector<std::pair<uint64_t, uint64_t>> badSectors;

    bool isBad(uint64_t sector, uint64_t count) const;
};

// The disks the running machine describes; fixed disks first, in index order.
std::vector<EmulatedDiskConfig> emulatedDisks();
bool findEmulatedDisk(bool floppy, unsigned index, EmulatedDiskConfig* out);

// One writer per disk image among processes: a lock on the image that this process holds while
// any of its handles that write the image (the disk's own, or a file's on one of its drives) is
// open. Null with ERROR_SHARING_VIOLATION in *error when another process holds it.
std::shared_ptr<void> lockImageForWriting(const std::string& image, DWORD* error);
bool writesData(DWORD access);

// Raw transfers on a disk's image, in bytes. Errors are Win32 codes.
DWORD emulatedDiskRead(const EmulatedDiskConfig& disk, uint64_t offset, void* buffer, uint64_t size);
DWORD emulatedDiskWrite(const EmulatedDiskConfig& disk, uint64_t offset, const void* buffer, uint64_t size);
// What was written to the disk's image reaches its medium (a data sync of the image file).
DWORD emulatedDiskSync(const EmulatedDiskConfig& disk);

// Runs one SCSI command on a SCSI disk; the target status (0 good, 2 check condition with 14
// bytes of sense data in `sense`).
uint8_t emulatedScsiCommand(const EmulatedDiskConfig& disk, const uint8_t* cdb, void* data, uint32_t length,
                            uint8_t* sense);

// Whether the NT machine has a volume device for drive `letter` (a valid [volume X] section).
bool emulatedVolumeExists(char letter);
// The letter of an emulated volume name ("Volume{...}", as it follows "\\?\"), or 0.
char emulatedVolumeLetter(const std::string& name);

}  // namespace Emulation
}  // namespace Varno
