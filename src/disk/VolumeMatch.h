// Ties the volumes the system shows (drive letters) to the volumes found in the partition trees.
// Every pair starts as possible; evidence makes it partial, then fully matched, or drops it. A
// volume whose disk extents the system will not tell is still found by size and content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/BlockDeviceNtVolume.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

// A volume of the running system as it can be read without the partition trees.
class NativeVolume {
public:
    virtual ~NativeVolume();
    virtual std::string getRoot() = 0;  // "D:\"
    // False when the system did not tell where the volume lies.
    virtual bool getExtents(std::vector<BlockDeviceNtVolume::Extent>& extents) = 0;
    virtual uint64_t getBytesPerBlock() = 0;
    virtual uint64_t getBlockCount() = 0;  // 0 when unknown
    // False on any read failure.
    virtual bool readBlocks(uint64_t block, uint32_t count, void* buffer) = 0;
};

typedef Core::CountedPtr<NativeVolume> NativeVolumePtr;

struct VolumeCandidate {
    PartitionNodePtr node;
    uint32_t driveIndex;
};

class VolumeMatch {
public:
    enum State { Excluded, Possible, Partial, Compared, Fully };
    enum CompareMode { Normal, Split };

    VolumeMatch(const std::vector<NativeVolumePtr>& natives, const std::vector<VolumeCandidate>& candidates);
    // The letters of the running system: every NT volume, and each drive letter whose volume the
    // system opens but cannot place on a disk.
    static std::vector<NativeVolumePtr> loadNativeBlockDevices();

    // All steps in order; the root path of each candidate's volume, or empty.
    std::vector<std::string> run();

    void matchOnDriveLetter();
    void matchExtents();
    void matchOnBlockDeviceInformation();
    void matchOnBlockCompare(CompareMode mode);
    void convertPartialMatchedToFullyMatched();
    std::vector<std::string> generateMatchedSet() const;
    // For volumes still without a partition: the root path of each of `disks` (root nodes of
    // whole disks without a partition table) that a volume covers from block 0 to the end.
    std::vector<std::string> matchDirectoryToDirectDisk(const std::vector<VolumeCandidate>& disks);

    State state(size_t native, size_t candidate) const { return states_[native][candidate]; }

private:
    bool nativeFullyMatched(size_t n) const;
    bool candidateFullyMatched(size_t c) const;
    void setFully(size_t n, size_t c);
    static bool sameExtents(const std::vector<BlockDeviceNtVolume::Extent>& extents, const PartitionNodePtr& node);
    bool sameBlocks(size_t n, size_t c, uint64_t block, uint32_t count);

    std::vector<NativeVolumePtr> natives_;
    std::vector<VolumeCandidate> candidates_;
    std::vector<std::vector<State>> states_;  // [native][candidate]
};

}  // namespace Disk
}  // namespace Varno
