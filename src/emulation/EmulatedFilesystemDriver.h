// The filesystem driver of drive letters that lie on a range of an emulated disk ([drive X] with
// `disk =`). The emulation only declares it; a module linked beside the emulation (the FAT
// engine's glue) registers the driver at load time. Without one, such drives are not ready.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {

// Where a partition drive lies.
struct PartitionVolume {
    char letter = 0;
    EmulatedDiskConfig disk;
    uint64_t start = 0, count = 0;  // sectors
    uint64_t byteOffset() const { return start * disk.bytesPerSector; }
    uint64_t byteCount() const { return count * disk.bytesPerSector; }
};

// The range of drive `letter`: a [drive X] with `disk =`, or a [volume X] section. False when
// the letter has neither or its range does not fit its disk.
bool partitionVolumeOf(char letter, PartitionVolume* out);
// A number as the [volume X] keys give it (decimal, or 0x hex); false for anything else.
bool volumeKeyNumber(const std::string& text, uint64_t* value);
// Whether the letter is a drive whose files live on an emulated disk.
bool isPartitionDrive(char letter);

struct PartitionEntryInfo {
    std::string name;       // UTF-8
    std::string shortName;  // the 8.3 name, "" when `name` is one
    DWORD attributes = 0;
    FILETIME creation{}, access{}, write{};
    uint64_t size = 0;
    uint64_t fileIndex = 0;
};

struct PartitionVolumeInfo {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0;
    uint64_t freeClusters = 0, totalClusters = 0;
    std::string label;       // UTF-8, "" when the volume has none
    uint32_t serial = 0;
    std::string fileSystem;  // "FAT" or "FAT32"
};

struct PartitionOpenRequest {
    DWORD access = 0, share = 0, disposition = 0, flags = 0;
};

// A file or directory opened on a partition drive: the driver gives it the transfers and times
// of a file, and the file-system controls of a file handle.
class PartitionFileObject : public FileObject {};

// Paths are the components below the drive's root, as given (the driver matches them without
// regard to case, long and short names alike). Every call returns a Win32 error code.
class PartitionFilesystemDriver {
public:
    virtual ~PartitionFilesystemDriver();
    // ERROR_PATH_NOT_FOUND when a directory on the way is missing; `exists` false (and 0
    // returned) when only the last component is.
    virtual DWORD lookup(const PartitionVolume& v, const std::vector<std::string>& path, bool* exists,
                         PartitionEntryInfo* info) = 0;
    virtual DWORD open(const PartitionVolume& v, const std::vector<std::string>& path,
                       const PartitionOpenRequest& request, std::shared_ptr<PartitionFileObject>* file,
                       bool* existed) = 0;
    virtual DWORD removeFile(const PartitionVolume& v, const std::vector<std::string>& path) = 0;
    virtual DWORD createDirectory(const PartitionVolume& v, const std::vector<std::string>& path) = 0;
    virtual DWORD removeDirectory(const PartitionVolume& v, const std::vector<std::string>& path) = 0;
    virtual DWORD setAttributes(const PartitionVolume& v, const std::vector<std::string>& path, DWORD attributes) = 0;
    virtual DWORD move(const PartitionVolume& v, const std::vector<std::string>& from,
                       const std::vector<std::string>& to) = 0;
    // The entries of a directory in directory order, without "." and "..".
    virtual DWORD list(const PartitionVolume& v, const std::vector<std::string>& directory,
                       std::vector<PartitionEntryInfo>* entries) = 0;
    virtual DWORD volumeInformation(const PartitionVolume& v, PartitionVolumeInfo* info) = 0;
    // File-system controls sent to the volume device "\\.\X:" (bitmap, move, lock, unlock,
    // dismount); the result is an NT status. `handled` false: not a control of the driver.
    virtual NTSTATUS volumeControl(const PartitionVolume& v, DWORD code, const void* in, DWORD inSize, void* out,
                                   DWORD outSize, DWORD* returned, bool* handled) = 0;
    // Interrupt 21h 710Dh: what the driver holds of the volume goes to the disk and is forgotten;
    // open files find their entries again.
    virtual void resetVolume(const PartitionVolume& v) = 0;
    // Sectors of a disk were written past the driver: whatever it holds of them is stale.
    virtual void sectorsWritten(unsigned diskIndex, uint64_t byteOffset, uint64_t byteCount) = 0;
    // Windows 9x volume lock of interrupt 21h 440Dh: the level taken (0..3) or released (-1),
    // and the lock flag state (bit 0 written since level 1, bit 1 a file opened).
    virtual DWORD lockLogicalVolume(const PartitionVolume& v, int level) = 0;
    virtual DWORD unlockLogicalVolume(const PartitionVolume& v) = 0;
    virtual uint16_t lockFlagState(const PartitionVolume& v) = 0;
};

// Null when no driver is linked in.
PartitionFilesystemDriver* partitionFilesystemDriver();
// The driver and the volume of a partition drive; null with ERROR_NOT_READY in the last error
// when there is no driver or the range is not on its disk.
PartitionFilesystemDriver* driverOrSetError(char letter, PartitionVolume* volume);
struct PartitionDriverRegistration {
    explicit PartitionDriverRegistration(PartitionFilesystemDriver* driver);
};

// Raw writes of disk sectors tell the driver (see sectorsWritten) unless they come from the
// driver itself, which holds a DriverWriteScope while it writes.
class DriverWriteScope {
public:
    DriverWriteScope();
    ~DriverWriteScope();
    static bool active();
};

// Test hook: the `nth` move request (FSCTL_MOVE_FILE) from now on (1 = the next one) succeeds
// but puts the second half of its clusters `clusters` further on than asked, as a driver that
// places a move elsewhere would. Armed until it comes due or clearMoveDisplacements.
void displaceMove(unsigned nth, uint64_t clusters);
void clearMoveDisplacements();
// The displacement due for the move request being served now (0 for most), counting it.
uint64_t takeMoveDisplacement();

// Win32 error code of an NT status, as the system's own table gives it for these statuses.
DWORD win32ErrorOfStatus(NTSTATUS status);

}  // namespace Emulation
}  // namespace Varno
