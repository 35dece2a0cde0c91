// The primitives of an online defragmenter over a mounted volume: the cluster-allocation bitmap,
// a file's cluster map, moving one cluster of a file, and shrinking the volume from its end.
// The bitmap and cluster-map buffers have the layouts of the Windows volume-bitmap and
// retrieval-pointer buffers, so one caller can drive a host volume and an image alike.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "disk/PartitionNode.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FilesystemError.h"
#include "filesystem/FilesystemType.h"

namespace Varno {
namespace Filesystem {

// Volume bitmap buffer: a header, then the bits, least significant first, 1 = in use.
namespace VolumeBitmap {
enum : unsigned {
    StartingCluster = 0,  // 8  first cluster described, counted from 0
    BitmapSize = 8,       // 8  number of bits that follow
    Bits = 16,
};
}

// Retrieval-pointer buffer: a header, then one pair per extent. An extent covers the VCNs from
// the previous extent's next VCN (or the starting VCN) up to its own next VCN.
namespace RetrievalPointers {
enum : unsigned {
    ExtentCount = 0,   // 4
    Reserved = 4,      // 4
    StartingVcn = 8,   // 8
    Extents = 16,
    NextVcn = 0,       // 8  within an extent
    Cluster = 8,       // 8  within an extent: first cluster, counted from 0
    ExtentSize = 16,
};
}

// Cluster numbers are counted from 0 for the first data cluster; a VCN is a cluster's index
// within a file.
class FilesystemDefrag {
public:
    virtual ~FilesystemDefrag() {}
    // True when the bitmap reached the last cluster of the volume.
    virtual bool getVolumeBitmap(FilesystemError& error, uint64_t startCluster, void* buffer, uint64_t size) = 0;
    // False with code 33 when the buffer filled up before the file's last cluster.
    virtual bool getRetrievalPointers(FilesystemError& error, const StreamPtr& stream, uint64_t startVcn,
                                      void* buffer, uint64_t size) = 0;
    virtual bool moveFileData(FilesystemError& error, const StreamPtr& stream, uint64_t vcn, uint64_t targetCluster,
                              uint64_t count) = 0;
    // Moves the clusters at VCNs vcn … vcn + count − 1 to targets[0 … count − 1]; returns how
    // many moved (the first refusal stops it, its code stays in `error`). This one moves a
    // cluster at a time with `moveFileData`; a volume that can move a batch in fewer steps
    // does so.
    virtual uint64_t moveFileClusters(FilesystemError& error, const StreamPtr& stream, uint64_t vcn,
                                      const uint64_t* targets, uint64_t count);
    // Removes `bytes` from the end of the volume; the new size in sectors goes to `newSectorCount`.
    virtual bool truncate(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly);
};

typedef Core::CountedPtr<FilesystemDefrag> FilesystemDefragPtr;

// The lowest free run of at least `wanted` clusters (`start` counted from 0), read from the
// volume bitmap window by window; false when there is none or the bitmap cannot be read.
bool findFreeRun(FilesystemDefrag& defrag, uint64_t wanted, uint64_t& start);

// Moves `count` clusters of the stream from `vcn` on to the clusters from `target` on, through
// `moveFileClusters` (the volume is consistent after each step it takes); stops at the first
// refusal, whose code stays in `error`. Returns how many clusters moved.
uint64_t moveFileRun(FilesystemDefrag& defrag, FilesystemError& error, const StreamPtr& stream, uint64_t vcn,
                     uint64_t target, uint64_t count);

class FilesystemDefragFacet : public FilesystemType::Facet {
public:
    // Mounts the node's volume writable for the defragmenter, which unmounts it when it ends.
    virtual FilesystemDefragPtr createDefragger(FilesystemError& error, const Disk::PartitionNodePtr& node) = 0;
};

}  // namespace Filesystem
}  // namespace Varno
