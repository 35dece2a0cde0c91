// A mounted filesystem whose contents are files and directories.
#pragma once

#include <cstdint>
#include <ostream>

#include "core/CountedPtr.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FatType.h"
#include "filesystem/FilesystemError.h"

namespace Varno {
namespace Disk {
class PartitionNode;
}

namespace Filesystem {

// How a volume is mounted: only a writable one accepts changes.
enum class MountMode { ReadOnly = 0, Writable = 1 };
// Whether a volume marked for checking mounts all the same.
enum class MountForce { None = 0, EvenIfDirty = 1 };

class FileBasedFilesystem {
public:
    virtual ~FileBasedFilesystem() {}
    virtual DirectoryEntryPtr getRootDirectory() = 0;
    virtual WString getVolumeName() = 0;
    virtual void setVolumeName(FilesystemError& error, const WString& name) = 0;
    // Asks the next operating system start to check the volume.
    virtual void setChkdskBit(FilesystemError& error) = 0;
    virtual void diagnosticDisplay(std::ostream& out) = 0;
    virtual void makeWritable(FilesystemError& error) = 0;
    virtual MountMode getMountType() const = 0;
    virtual MountForce getForceType() const = 0;
    virtual bool isConsistent(FilesystemError& error) = 0;
    virtual bool isCaseSensitive() const { return false; }
    virtual uint64_t getTotalBytes(FilesystemError& error) {
        error.set(FilesystemError::NotImplemented);
        return 0;
    }
    virtual uint64_t getFreeBytes(FilesystemError& error) {
        error.set(FilesystemError::NotImplemented);
        return 0;
    }
    // First block of the cluster area.
    virtual uint64_t getDataStart() const { return 0; }
    virtual uint64_t getBytesPerCluster() const { return 0; }
    virtual uint64_t getClusterCount() const { return 0; }
    // Clusters counted from 0 for the first data cluster.
    virtual void reserveClusterExtent(uint64_t, uint64_t) {}
    virtual void unreserveClusterExtent(uint64_t, uint64_t) {}
    virtual Core::CountedPtr<Disk::PartitionNode> getPartitionNode() const = 0;
    virtual FatType getFatType() const = 0;
    virtual void flush() = 0;
};

typedef Core::CountedPtr<FileBasedFilesystem> FileBasedFilesystemPtr;

}  // namespace Filesystem
}  // namespace Varno
