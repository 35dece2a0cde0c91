// The volumes a dynamic disk group describes: each volume is made of components (more than one
// only for mirrors), each component of partitions that lie in the data areas of member disks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/DynamicDiskDatabase.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

enum DynamicDiskMemberRole {
    DynamicRolePartition = 22,
    DynamicRoleComponent = 23,
};

class PartitionNodeDynamicDiskPartition : public PartitionNode {
public:
    // `dataArea` is the data area of the disk the partition lies on; null when the partition
    // does not fit inside it.
    static Core::CountedPtr<PartitionNodeDynamicDiskPartition> make(Core::CountedPtr<DynamicDiskPartition> entity,
                                                                     BlockDevicePtr dataArea);
    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    std::string getIdentityText() override;
    BlockDevicePtr getBlockDevice() override;
    const DynamicDiskPartition& getEntity() const { return *entity_; }

private:
    PartitionNodeDynamicDiskPartition(Core::CountedPtr<DynamicDiskPartition> entity, BlockDevicePtr device);
    Core::CountedPtr<DynamicDiskPartition> entity_;
    BlockDevicePtr device_;
};

typedef Core::CountedPtr<PartitionNodeDynamicDiskPartition> PartitionNodeDynamicDiskPartitionPtr;

class PartitionNodeDynamicDiskComponent : public PartitionNode {
public:
    // Null when the partitions cannot make the component's layout (a column missing, no stripe
    // size, members of different block sizes).
    static Core::CountedPtr<PartitionNodeDynamicDiskComponent> make(
        Core::CountedPtr<DynamicDiskComponent> entity, std::vector<PartitionNodeDynamicDiskPartitionPtr> partitions);
    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    BlockDevicePtr getBlockDevice() override;
    uint32_t getChildCount() override;
    PartitionNodePtr getChild(uint32_t index) override;
    const DynamicDiskComponent& getEntity() const { return *entity_; }

private:
    PartitionNodeDynamicDiskComponent(Core::CountedPtr<DynamicDiskComponent> entity,
                                      std::vector<PartitionNodeDynamicDiskPartitionPtr> partitions,
                                      BlockDevicePtr device);
    Core::CountedPtr<DynamicDiskComponent> entity_;
    std::vector<PartitionNodeDynamicDiskPartitionPtr> partitions_;
    BlockDevicePtr device_;
};

typedef Core::CountedPtr<PartitionNodeDynamicDiskComponent> PartitionNodeDynamicDiskComponentPtr;

class PartitionNodeDynamicDiskVolume : public PartitionNode {
public:
    // Null without components.
    static Core::CountedPtr<PartitionNodeDynamicDiskVolume> make(
        Core::CountedPtr<DynamicDiskVolume> entity, std::vector<PartitionNodeDynamicDiskComponentPtr> components);
    // "Simple", "Striped", "Spanned", "Mirror" or "Raid".
    const std::string& getKindText() const { return kind_; }
    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    std::string getIdentityText() override;
    std::string getVolumePath() override;
    BlockDevicePtr getBlockDevice() override;
    uint32_t getChildCount() override;
    PartitionNodePtr getChild(uint32_t index) override;
    const DynamicDiskVolume& getEntity() const { return *entity_; }

private:
    PartitionNodeDynamicDiskVolume(Core::CountedPtr<DynamicDiskVolume> entity,
                                   std::vector<PartitionNodeDynamicDiskComponentPtr> components,
                                   BlockDevicePtr device);
    Core::CountedPtr<DynamicDiskVolume> entity_;
    std::vector<PartitionNodeDynamicDiskComponentPtr> components_;
    BlockDevicePtr device_;
    std::string kind_;
};

typedef Core::CountedPtr<PartitionNodeDynamicDiskVolume> PartitionNodeDynamicDiskVolumePtr;

}  // namespace Disk
}  // namespace Varno
