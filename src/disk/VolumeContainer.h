// Where the volumes of the disks come from: the BIOS partitions of one disk, or the volumes of
// one dynamic disk group spread over several disks. Each format finds its containers in the
// partition trees of all disks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

struct ContainedVolume {
    PartitionNodePtr node;
    uint32_t driveIndex;  // the disk that holds the volume's first block
};

class VolumeContainer {
public:
    virtual ~VolumeContainer();
    virtual std::string getDescription() = 0;
    const std::vector<ContainedVolume>& volumes() const { return volumes_; }

protected:
    std::vector<ContainedVolume> volumes_;
};

typedef Core::CountedPtr<VolumeContainer> VolumeContainerPtr;

// The data partitions of one disk's partition tree, primary and logical, in tree order.
class VolumeContainerBios : public VolumeContainer {
public:
    VolumeContainerBios(PartitionNodePtr root, uint32_t driveIndex);
    std::string getDescription() override;

private:
    void walk(const PartitionNodePtr& node, uint32_t driveIndex, int depth);
};

// One disk group: its database, as the member disk with the newest table of contents holds it,
// and the data areas of the member disks found. Volumes with a member disk missing are left out.
class VolumeContainerDynamicDisk : public VolumeContainer {
public:
    struct MemberDisk {
        uint32_t driveIndex;
        std::string diskId;  // from the disk's private header
        PartitionNodePtr database;  // PartitionNodeDynamicDiskDatabase
        BlockDevicePtr dataArea;
    };
    explicit VolumeContainerDynamicDisk(const std::vector<MemberDisk>& members);
    std::string getDescription() override;

private:
    std::string group_;
};

class VolumeContainerFormat {
public:
    virtual ~VolumeContainerFormat();
    // `roots[i]` is the root partition node of drive i (null for a drive without one).
    virtual void addContainers(const std::vector<PartitionNodePtr>& roots, std::vector<VolumeContainerPtr>& out) = 0;
};

class VolumeContainerFormatBios : public VolumeContainerFormat {
public:
    void addContainers(const std::vector<PartitionNodePtr>& roots, std::vector<VolumeContainerPtr>& out) override;
};

class VolumeContainerFormatDynamicDisk : public VolumeContainerFormat {
public:
    void addContainers(const std::vector<PartitionNodePtr>& roots, std::vector<VolumeContainerPtr>& out) override;
};

// The containers of all formats over a set of disks.
class VolumeContainerManager {
public:
    // The fixed drives of the disk manager.
    VolumeContainerManager();
    explicit VolumeContainerManager(const std::vector<PartitionNodePtr>& roots);
    uint32_t getVolumeContainerCount() const { return static_cast<uint32_t>(containers_.size()); }
    VolumeContainerPtr getVolumeContainer(uint32_t index) const;

private:
    void load(const std::vector<PartitionNodePtr>& roots);
    std::vector<VolumeContainerPtr> containers_;
};

}  // namespace Disk
}  // namespace Varno
