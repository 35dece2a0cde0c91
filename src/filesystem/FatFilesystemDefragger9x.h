// Moves the clusters of a root-directory file of a Windows 9x FAT drive into one free run, with
// the volume locked at level 3 so that nothing else writes it meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockDeviceVolumeLetter9x.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/FatDirectoryIterator.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FileBasedFilesystem.h"
#include "filesystem/FilesystemDefragger.h"

namespace Varno {
namespace Filesystem {

class FatFilesystemDefragger9x : public FilesystemDefragger {
public:
    enum Code {
        ok = 0,
        fileNotFound = 1,  // DFG_ERROR_FILE_NOT_FOUND
        noLock = 2,
        noUnlock = 3,      // DFG_ERROR_NO_UNLOCK
        diskError = 4,     // DFG_ERROR_DISK
        volumeWritten = 5, // written or a file opened while it was locked
        empty = 6,         // DFG_ERROR_EMPTY
        noRoom = 7,        // DFG_ERROR_NO_ROOM
    };

    struct ClusterRun {
        uint64_t first;  // FAT cluster number (data clusters start at 2)
        uint64_t count;
    };

    // `driveNumber`: 1 = A. Throws XFilesystemDefraggerMountError when the drive holds no FAT
    // volume, XDiskError when the drive cannot be opened.
    explicit FatFilesystemDefragger9x(uint32_t driveNumber);
    ~FatFilesystemDefragger9x() override;

    int defrag() override;
    int defragFile(const std::string& name, int flag) override;
    // Drops and mounts the volume again; 0, or 3 when the locks cannot be released. Throws
    // XFilesystemDefraggerMountError when it does not mount.
    int remount();

    // Sectors counted from the first data sector (cluster 2 is sector 0).
    uint64_t getStartSector() const { return startSector_; }
    uint64_t getEndSector() const { return endSector_; }

    // The free runs from the allocation scan, as getFreeClusterList leaves them (for tests).
    int getFreeClusterList(uint64_t needed, std::vector<ClusterRun>& runs);

private:
    bool mount();
    int lockLevel1();
    int lockLevel3();
    bool releaseLocks();
    bool raiseLockTo(int level);
    // The volume's lock flag state reports a write or an opened file.
    bool volumeWasTouched();
    int readClusters(uint64_t n, uint64_t count, uint8_t* buffer);
    int writeClusters(uint64_t n, uint64_t count, const uint8_t* buffer);
    // `count` clusters from cluster `n` counted from 0 for cluster 2, past the cache.
    int transferClusters(bool write, uint64_t n, uint64_t count, uint8_t* buffer);
    int getFileClusterList(const std::string& name, std::vector<ClusterRun>& runs, FatDirectoryEntryPtr& entry);
    int moveFileClusters(const std::vector<ClusterRun>& fileRuns, const std::vector<ClusterRun>& freeRuns,
                         const FatDirectoryEntryPtr& entry);
    int release(int code);

    uint32_t drive_;  // 1 = A
    Disk::BlockDeviceVolumeLetter9xPtr device_;
    Disk::PartitionNodePtr node_;
    FileBasedFilesystemPtr filesystem_;
    FatFilesystem* fat_ = nullptr;
    uint64_t startSector_ = 0;
    uint64_t endSector_ = 0;
    int lockLevel_ = 0;  // above the mount's own level-0 lock
};

}  // namespace Filesystem
}  // namespace Varno
