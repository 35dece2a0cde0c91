// The defragmenter primitives on a mounted FAT volume, and the truncation shared by the three
// FAT types.
#pragma once

#include <cstdint>
#include <ostream>

#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FilesystemDefrag.h"

namespace Varno {
namespace Filesystem {

class FatDefrag : public FilesystemDefrag {
public:
    explicit FatDefrag(const FatFilesystemPtr& filesystem);
    // Writes back what is pending and unmounts the volume.
    ~FatDefrag() override;

    bool getVolumeBitmap(FilesystemError& error, uint64_t startCluster, void* buffer, uint64_t size) override;
    bool getRetrievalPointers(FilesystemError& error, const StreamPtr& stream, uint64_t startVcn, void* buffer,
                              uint64_t size) override;
    bool moveFileData(FilesystemError& error, const StreamPtr& stream, uint64_t vcn, uint64_t targetCluster,
                      uint64_t count) override;

    FatFilesystem& filesystem() const { return *fs_; }
    // Data clusters of the volume: fewer once a truncation has succeeded.
    uint64_t getClusterCount() const { return clusterLimit_; }
    // True while a check-only truncation runs: moves are validated, nothing is written.
    bool isCheckOnly() const { return checkOnly_; }
    // Where the truncation reports go (the standard output unless set).
    void setOutput(std::ostream& out) { out_ = &out; }
    std::ostream& output() const { return *out_; }

protected:
    // `freedClusters` receives how many free clusters the volume lost at its end.
    bool truncateCommon(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly, uint64_t& freedClusters);

private:
    // The entry behind one of our streams, or null.
    FatDirectoryEntryPtr entryOf(const StreamPtr& stream) const;
    // The data cluster at `vcn`, or 0 past the end of the chain (or where it breaks off).
    uint32_t clusterAt(FatDirectoryEntry& entry, uint64_t vcn);
    // Clusters of the entry: its size rounded up to whole clusters for a file, the chain's
    // length for a directory (whose size field is 0).
    uint64_t clusterCountOf(FatDirectoryEntry& entry);
    void updateDotDotOfChildren(FatDirectoryEntry& directory, uint32_t target);

    FatFilesystemPtr fs_;
    bool checkOnly_ = false;
    uint64_t clusterLimit_;
    std::ostream* out_;
};

class Fat12Defrag : public FatDefrag {
public:
    explicit Fat12Defrag(const FatFilesystemPtr& filesystem) : FatDefrag(filesystem) {}
    bool truncate(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly) override;
};

class Fat16Defrag : public FatDefrag {
public:
    explicit Fat16Defrag(const FatFilesystemPtr& filesystem) : FatDefrag(filesystem) {}
    bool truncate(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly) override;
};

class Fat32Defrag : public FatDefrag {
public:
    explicit Fat32Defrag(const FatFilesystemPtr& filesystem) : FatDefrag(filesystem) {}
    // Also keeps the FSInfo free count and next-free hint true to the smaller volume.
    bool truncate(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly) override;
};

}  // namespace Filesystem
}  // namespace Varno
