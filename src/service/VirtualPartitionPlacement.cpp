/*
 * Relates the virtual partition file to sectors of the boot disk and checks that the two agree.
 * bootVolumeFileOrigin finds the disk sector from which the file's volume-relative sectors count,
 * with one way to find the volume for Windows 9x and one for NT. refuseIfAlreadyPrepared looks for
 * an earlier virtual partition in the partition table. verifyPartitionOnDisk compares the shared
 * virtualPartitionState, which must be filled beforehand, with the file and the raw disk. Refusals
 * made here go through failure, which sets the last-error text and hands back the code.
 */
#include "service/VirtualPartitionPlacement.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/BlockDeviceNtVolume.h"
#include "disk/BlockDeviceVolumeLetter9x.h"
#include "filesystem/FatBpb.h"
#include "platform/OsFamily.h"
#include "platform/Win32File.h"
#include "service/BootDriveSector.h"
#include "service/BootPath.h"
#include "service/CallFrame.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartition9x.h"
#include "service/VirtualPartitionNT.h"

namespace Varno {
namespace Service {

namespace {

const char kVirtualPartitionLabel[] = "-VPSVRBOOT-";  // 11 bytes, the label field's width
const unsigned kSector = BootSector::kSize;

int failure(int code, const std::string& why) {
    // Returns the code it was given, so a caller can record the reason and leave in one statement.
    // The text is traced through "%s" because a path in it may contain a percent sign.
    setLastErrorText(why);
    traceMessage("%s", why.c_str());
    return code;
}

std::string driveName(const std::string& root) { return root.empty() ? std::string("?:") : root.substr(0, 2); }

// Where the boot volume begins on the disk, and its first sector as the volume itself gives it.
int locateNt(const Disk::DiskDrivePtr& drive, const std::string& root, uint64_t& start, uint8_t* first) {
    // "C:\" must lose its final backslash to give "\\.\C:", the volume device. With the backslash
    // Windows would take it as the root directory.
    const Disk::BlockDeviceNtVolumePtr volume =
        Disk::BlockDeviceNtVolume::make("\\\\.\\" + root.substr(0, root.size() - 1));
    if (!volume)
        return failure(Result::noActiveEntry,
                       "The boot volume " + driveName(root) + " cannot be opened to find where it lies on the boot disk");
    const std::vector<Disk::BlockDeviceNtVolume::Extent>& extents = volume->getVolumeExtents();
    // A partition entry holds one start and one length, so a volume made of several extents cannot
    // be described by it.
    if (extents.size() != 1)
        return failure(Result::noActiveEntry, "The boot volume " + driveName(root) +
                                                  " spans several disk extents: no partition entry can hold its files");
    if (extents.front().diskNumber != drive->getDriveNumber())
        return failure(Result::noActiveEntry, "The boot volume " + driveName(root) + " is not on the boot disk");
    // This must come before the read below: `first` has room for exactly kSector bytes, and the
    // start is later used as a sector number on the disk.
    if (volume->getBytesPerBlock() != kSector)
        return failure(Result::noActiveEntry, "The boot volume " + driveName(root) + " has sectors of another size");
    start = extents.front().start;
    volume->read(0, 1, first, true);
    return Result::success;
}

// Windows 9x gives no extents: the boot sector's hidden sectors say where the volume begins, and
// the disk must hold that very sector there; else a primary entry whose first sector it is.
int locate9x(const Disk::DiskDrivePtr& drive, const std::string& root, uint64_t& start, uint8_t* first) {
    const char letter = static_cast<char>(root.empty() ? 'C' : root[0]);
    // Clearing bit 20h turns a lower-case letter into upper case: 'c' is 63h, becomes 43h, and
    // less 'A' gives 2. An empty root falls back to C.
    Disk::BlockDeviceVolumeLetter9xPtr volume(
        new Disk::BlockDeviceVolumeLetter9x(static_cast<uint32_t>((letter & ~0x20) - 'A')));
    volume->read(0, 1, first, true);
    Filesystem::FatBpb bootSector;
    std::memcpy(bootSector.data(), first, kSector);
    uint8_t sector[kSector];
    const uint64_t hidden = bootSector.hiddenSectors();
    // The hidden sector count comes from the volume and may be stale or beyond the disk, so it is
    // range-checked before the read and believed only if the sectors match.
    if (hidden < drive->getBlockCount()) {
        drive->read(hidden, 1, sector, true);
        if (std::memcmp(sector, first, kSector) == 0) {
            start = hidden;
            return Result::success;
        }
    }
    uint8_t table[kSector];
    drive->read(partitionTableSector(drive), 1, table, true);
    Disk::BiosBootRecord record(table, kSector, true);
    for (unsigned i = 0; i < record.getEntryCount(); ++i) {
        // Start 0 is the partition table's own sector and a start past the end cannot be read, so
        // both are skipped like empty entries. The first entry with a matching sector wins.
        if (record.isEntryEmpty(i) || record.getStart(i) == 0 || record.getStart(i) >= drive->getBlockCount()) continue;
        drive->read(record.getStart(i), 1, sector, true);
        if (std::memcmp(sector, first, kSector) == 0) {
            start = record.getStart(i);
            return Result::success;
        }
    }
    return failure(Result::noActiveEntry, "The boot volume " + driveName(root) +
                                              " was not found on the boot disk: no partition begins with its boot sector");
}

}  // namespace

int bootVolumeFileOrigin(const Disk::DiskDrivePtr& drive, uint64_t& origin) {
    VARNO_TRACE("VirtualPartitionPlacement", "bootVolumeFileOrigin");
    std::string root;
    if (int code = getBootPath(root)) return code;
    uint64_t start = 0;
    uint8_t first[kSector];
    const int code = Win32::isWindows9x() ? locate9x(drive, root, start, first) : locateNt(drive, root, start, first);
    if (code) return code;
    // The disk must show the volume's own first sector where the volume is said to begin.
    uint8_t onDisk[kSector];
    // The sector is read through the disk whichever branch found it. For NT this is the first
    // comparison of the volume with the disk; for 9x it repeats the match.
    drive->read(start, 1, onDisk, true);
    if (start == 0 || std::memcmp(onDisk, first, kSector) != 0)
        return failure(Result::noActiveEntry, "The boot volume " + driveName(root) +
                                                  " was not found on the boot disk: sector " + std::to_string(start) +
                                                  " of the disk is not its first sector");
    Filesystem::FatBpb bootSector;
    std::memcpy(bootSector.data(), onDisk, kSector);
    // On a FAT volume, file sectors count from the first data sector; on others, from the start of
    // the volume. With start 63 and the data area at sector 1000, the origin is 1063 for FAT and
    // 63 otherwise, so file sector 8000 lies at disk sector 9063 or 8063.
    origin = start + (bootSector.isFat(0) ? bootSector.firstDataSector() : 0);
    return Result::success;
}

// The caller must pass an entry that is not empty, because its start sector is read without a
// check.
bool isVirtualPartitionEntry(const Disk::DiskDrivePtr& drive, const Disk::BiosBootRecord& record, unsigned entry) {
    Filesystem::FatBpb bootSector;
    drive->read(record.getStart(entry), 1, bootSector.data(), false);
    // The FAT test comes first because the label's offset has a meaning only in a FAT boot sector.
    // The size less one leaves out the terminating zero, which the label field does not hold.
    return bootSector.isFat(0) && std::memcmp(bootSector.data() + bootSector.labelOffset(), kVirtualPartitionLabel,
                                              sizeof kVirtualPartitionLabel - 1) == 0;
}

int refuseIfAlreadyPrepared() {
    VARNO_TRACE("VirtualPartitionPlacement", "refuseIfAlreadyPrepared");
    Disk::DiskDrivePtr drive;
    if (int code = getBootSectorDrive(drive)) return code;
    uint8_t table[kSector];
    drive->read(partitionTableSector(drive), 1, table, true);
    Disk::BiosBootRecord record(table, kSector, true);
    // Order matters in the condition below: an empty entry is skipped before its start sector
    // would be read. The message counts entries from 1, the loop from 0.
    for (unsigned i = 0; i < record.getEntryCount(); ++i)
        if (!record.isEntryEmpty(i) && isVirtualPartitionEntry(drive, record, i))
            return failure(Result::noActiveEntry,
                           "The boot disk is already prepared: entry " + std::to_string(i + 1) +
                               " of its partition table is an earlier virtual partition. Restore the saved sector 0 "
                               "first (write-mbr), then prepare the disk again");
    return Result::success;
}

int verifyPartitionOnDisk() {
    VARNO_TRACE("VirtualPartitionPlacement", "verifyPartitionOnDisk");
    // fileStartSector, fileOffset and both partition sectors are taken from here as the expected
    // values, so the steps that set them must have run.
    const VirtualPartitionState& state = virtualPartitionState();
    Disk::DiskDrivePtr drive;
    if (int code = getBootSectorDrive(drive)) return code;
    std::string path;
    if (int code = getVirtualPartitionPath(path)) return code;

    unsigned start = 0;
    bool located = false;
    try {
        // A new object is made, so the place comes from the volume as it is now and not from what
        // an earlier Defragment recorded.
        std::unique_ptr<VirtualPartition> file;
        if (Win32::isWindows9x())
            file.reset(new VirtualPartition9x(path));
        else
            file.reset(new VirtualPartitionNT(path));
        located = file->Locate(start);
    } catch (const Core::GeneralException&) {
        // An exception, such as one from the 9x constructor, is reported as the file not being in
        // place.
        located = false;
    }
    // One run is not enough: a file moved whole to another place would leave the partition entry
    // pointing at its old sectors.
    if (!located || start != state.fileStartSector)
        return failure(Result::notContiguous, path + " is no longer one run of clusters from sector " +
                                                  std::to_string(state.fileStartSector) +
                                                  " of the boot volume: the partition entry would name other sectors");

    // What the partition's first sector holds in the file, from the file itself...
    uint8_t written[kSector];
    {
        // Write access is requested because FlushFileBuffers needs it, although the file is only
        // read.
        Core::CountedPtr<Win32::Win32File> file =
            Win32::Win32File::attemptOpen(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        // The flush must precede the raw read below, or the disk could still show older content
        // than the file. A short read counts as failure too.
        if (!file || !FlushFileBuffers(file->getHandle()) ||
            file->seekNoThrow(static_cast<int64_t>(state.fileOffset), FILE_BEGIN, nullptr) ||
            file->readNoThrow(kSector, written, &done) || done != kSector)
            return failure(Result::filesystemNotCreated, path);
    }
    // ... and from the disk, where the entry will send the boot program.
    uint8_t onDisk[kSector];
    drive->read(state.partitionStartSector, 1, onDisk, true);
    Filesystem::FatBpb bootSector;
    std::memcpy(bootSector.data(), onDisk, kSector);
    // The end sector is exclusive, so the difference is the length: 9063 to 213863 gives 204800
    // sectors.
    const uint64_t sectors = uint64_t(state.partitionEndSector) - state.partitionStartSector;
    // Matching bytes show that file and disk agree; the other tests show that the boot sector fits
    // the entry. Its hidden sectors must equal the partition's start and its total must equal the
    // length, here 9063 and 204800, and the label must be the one refuseIfAlreadyPrepared looks
    // for.
    if (std::memcmp(written, onDisk, kSector) != 0 || !bootSector.isFat(sectors) ||
        bootSector.hiddenSectors() != state.partitionStartSector || bootSector.totalSectors() != sectors ||
        std::memcmp(onDisk + bootSector.labelOffset(), kVirtualPartitionLabel, sizeof kVirtualPartitionLabel - 1) != 0)
        return failure(Result::filesystemNotCreated,
                       "Sector " + std::to_string(state.partitionStartSector) +
                           " of the boot disk does not hold the virtual partition's boot sector as written");
    return Result::success;
}

int verifyPartitionOnDiskInFrame() {
    // The check itself is unchanged; runExport receives it as a lambda, along with the frame kind
    // and the lowLevelAbortReported code.
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [] { return verifyPartitionOnDisk(); });
}

}  // namespace Service
}  // namespace Varno
