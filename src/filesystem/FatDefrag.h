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
    // Unmounts the volume. What `finish` did not write is written on a best-effort basis (a
    // failure is traced): callers finish first.
    ~FatDefrag() override;
    // Writes back everything pending and has the device keep it; throws on a failure.
    void finish();

    bool getVolumeBitmap(FilesystemError& error, uint64_t startCluster, void* buffer, uint64_t size) override;
    bool getRetrievalPointers(FilesystemError& error, const StreamPtr& stream, uint64_t startVcn, void* buffer,
                              uint64_t size) override;
    bool moveFileData(FilesystemError& error, const StreamPtr& stream, uint64_t vcn, uint64_t targetCluster,
                      uint64_t count) override;
    // Moves in batches, each in the order that survives an interruption: the data and the new
    // chain, the one pointer that switches to it (with the "." and ".." slots of a directory
    // that moves its head), then the old clusters freed, with a barrier after each step.
    uint64_t moveFileClusters(FilesystemError& error, const StreamPtr& stream, uint64_t vcn, const uint64_t* targets,
                              uint64_t count) override;
    // Without barriers the steps reach the device whenever the cache writes them back: for
    // measuring what the barriers cost, never for a volume anybody keeps.
    void setBarriers(bool on) { barriers_ = on; }
    // Device syncs issued by the moves so far.
    uint64_t getSyncCount() const { return syncs_; }

    // On FAT32 also keeps the FSInfo free count and next-free hint true to the smaller volume.
    bool truncate(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly) override;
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
    // length for a directory (whose size field is 0; the fixed root has no chain, so none).
    uint64_t clusterCountOf(FatDirectoryEntry& entry);
    void updateDotDotOfChildren(FatDirectoryEntry& directory, uint32_t target);
    // One batch of moveFileClusters: the part that can move, how many clusters that was (fewer
    // than `count` with the code in `error`).
    uint64_t moveBatch(FilesystemError& error, FatDirectoryEntry& entry, uint64_t vcn, const uint64_t* targets,
                   uint64_t count);
    void barrier(bool durable);
    // The steps of truncateCommon: whether the cut may be made (`remain`: the clusters left),
    // the files moved out of it, and the cut itself.
    bool truncationAllowed(uint64_t bytes, bool checkOnly, uint64_t& remain);
    bool moveOutOfTheCut(uint64_t remain);
    bool cutOff(uint64_t remain, uint64_t sectors, uint64_t& freedClusters);

    FatFilesystemPtr fs_;
    bool checkOnly_ = false;
    bool barriers_ = true;
    uint64_t syncs_ = 0;
    uint64_t clusterLimit_;
    std::ostream* out_;
};

class Fat12Defrag : public FatDefrag {
public:
    explicit Fat12Defrag(const FatFilesystemPtr& filesystem) : FatDefrag(filesystem) {}
};

class Fat16Defrag : public FatDefrag {
public:
    explicit Fat16Defrag(const FatFilesystemPtr& filesystem) : FatDefrag(filesystem) {}
};

class Fat32Defrag : public FatDefrag {
public:
    explicit Fat32Defrag(const FatFilesystemPtr& filesystem) : FatDefrag(filesystem) {}
};

}  // namespace Filesystem
}  // namespace Varno
