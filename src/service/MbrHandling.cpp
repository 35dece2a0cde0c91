/*
 * Finds which of the disk manager's drives is the boot disk, and reads or edits the partition
 * table in its first sectors. The index lookup gets a disk number first and then searches the
 * drives for it; the boot sector drive is that same drive after a check of its sector size.
 * Activating a slot changes only the caller's buffer, so writing the sector to disk is left to the
 * caller. A boot disk that cannot be found gives a result code, while a wrong sector size or a
 * null buffer throws.
 */
#include "service/MbrHandling.h"

#include <string>

#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "disk/BlockDeviceNtVolume.h"
#include "disk/DiskManager.h"
#include "platform/OsFamily.h"
#include "service/BootDriveSector.h"
#include "service/BootPath.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Service {

namespace {

const uint32_t kFirstBiosDisk = 0x80;

// The number the disk manager's drives carry for the boot disk: a BIOS unit on 9x, the NT disk
// number of the boot volume's first extent otherwise.
int bootDiskNumber(uint32_t& number) {
    if (Win32::isWindows9x()) {
        number = kFirstBiosDisk;
        return Result::success;
    }
    std::string root;
    if (int code = getBootPath(root)) return code;
    // "C:\" names the volume device "\\.\C:".
    const Disk::BlockDeviceNtVolumePtr volume =
        Disk::BlockDeviceNtVolume::make("\\\\.\\" + root.substr(0, root.size() - 1));
    // front() below needs at least one extent, so an empty list ends here. A volume with several
    // extents is identified by the disk of the first one alone.
    if (!volume || volume->getVolumeExtents().empty()) return Result::bootPathUnknown;
    number = volume->getVolumeExtents().front().diskNumber;
    return Result::success;
}

}  // namespace

int getBootDriveIndex(unsigned& index) {
    uint32_t number = 0;
    if (int code = bootDiskNumber(number)) return code;
    Disk::DiskManager& manager = Disk::getDiskManager();
    const uint32_t count = manager.getDriveCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (manager.getDrive(i)->getDriveNumber() == number) {
            index = i;
            return Result::success;
        }
    }
    return Result::bootPathUnknown;
}

// The slot must be an index within the table: any other value matches no entry and leaves none of
// them active.
void enableSlot(unsigned char* mbr, int slot) {
    Disk::BiosBootRecord record(mbr, BootSector::kSize, true);
    for (unsigned i = 0; i < record.getEntryCount(); ++i) {
        if (static_cast<int>(i) != slot) {
            record.setBootIndicator(i, 0);
            continue;
        }
        record.setBootIndicator(i, BootSector::kActive);
        // A hidden type (11h-1Fh) becomes its visible twin, or the system would not mount it.
        const uint8_t type = record.getType(i);
        // Type 16h becomes 06h, for example, while 10h and 20h lie outside the range and stay as
        // they are.
        if (type > 0x10 && type < 0x20) record.setType(i, static_cast<uint8_t>(type & ~0x10));
    }
    for (unsigned i = 0; i < record.getEntryCount(); ++i)
        record.copyEntry(i, mbr + Disk::BiosBootRecord::kEntries + Disk::BiosBootRecord::kEntrySize * i);
}

int getBootSectorDrive(Disk::DiskDrivePtr& drive) {
    unsigned index = 0;
    if (int code = getBootDriveIndex(index)) return code;
    drive = Disk::getDiskManager().getDrive(index);
    const uint64_t sectorSize = drive->getBytesPerSector();
    // Sector buffers here hold kSize bytes, so one larger sector read into them would run past
    // their end.
    if (sectorSize != BootSector::kSize)
        throw Core::XRuntimeGeneric(VARNO_HERE, Core::ErrorPtr(new Core::ErrorString(
                                                    "The boot disk has sectors of " + std::to_string(sectorSize) +
                                                    " bytes; only 512-byte sectors are supported")));
    return Result::success;
}

void requireBuffer(const void* buffer, const char* name) {
    if (!buffer)
        throw Core::XRuntimeGeneric(VARNO_HERE,
                                    Core::ErrorPtr(new Core::ErrorString(std::string("No buffer for ") + name)));
}

// Only the type of the first table entry decides, and it is looked at only once the sector passes
// as a partition table.
bool hasDiskOverlay(const uint8_t* sector) {
    return Disk::BiosBootRecord::isPartitionTable(sector, BootSector::kSize) &&
           sector[Disk::BiosBootRecord::kEntries + Disk::BiosBootRecord::kEntryType] == BootSector::kOverlayType;
}

// With an overlay in sector 0 the table to use is in sector 1. The drive must have 512-byte
// sectors, as getBootSectorDrive ensures, for the read to fit the buffer.
uint64_t partitionTableSector(const Disk::DiskDrivePtr& drive) {
    uint8_t sector[BootSector::kSize];
    drive->read(0, 1, sector, false);
    return hasDiskOverlay(sector) ? 1 : 0;
}

}  // namespace Service
}  // namespace Varno
