/*
 * Builds a volume's block device from the bottom up. A partition node cuts an extent out of a
 * disk's data area, a component node joins its partitions' devices according to the layout, and a
 * volume node mirrors its components or passes a single one through. Each make() checks its input
 * and returns null for what it cannot build, so a finished node has a device. Callers go from
 * partitions to components to volumes and drop null results on the way, because the lists are used
 * without a null test.
 */
#include "disk/PartitionNodeDynamicDiskVolume.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "disk/BiosPartitionType.h"
#include "disk/BlockDeviceComposite.h"
#include "disk/BlockDeviceRaid5.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "disk/DiskExtentInfo.h"
#include "disk/VolumeLetterMap.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

namespace {

// Composite devices refuse members they cannot combine; such a component is left out.
BlockDevicePtr componentDevice(const DynamicDiskComponent& component,
                               const std::vector<PartitionNodeDynamicDiskPartitionPtr>& partitions) {
    // The member order decides where each block lands, so `partitions` must already be sorted as
    // make() does it.
    std::vector<BlockDevicePtr> members;
    for (const auto& p : partitions) members.push_back(p->getBlockDevice());
    try {
        switch (component.layout) {
        case DynamicDiskComponent::LayoutStriped:
            // A stripe with a column missing cannot be mapped: 3 columns with 2 partitions found
            // gives null.
            if (component.columns != members.size()) return BlockDevicePtr();
            return BlockDevicePtr(new BlockDeviceStriped(members, component.stripeBlocks));
        case DynamicDiskComponent::LayoutRaid:
            // RAID-5 spends one member's worth of space on parity and needs at least three
            // members.
            if (component.columns != members.size() || members.size() < 3) return BlockDevicePtr();
            // Built in two layers: the stripe set lays all columns out as one device, and the
            // RAID-5 device on top of it gets the column count and stripe size to work out the
            // rows.
            return BlockDevicePtr(new BlockDeviceRaid5(
                BlockDevicePtr(new BlockDeviceStriped(members, component.stripeBlocks)),
                static_cast<uint32_t>(members.size()), component.stripeBlocks));
        default:
            // A single partition needs no joining, so its own device serves directly.
            if (members.size() == 1) return members[0];
            return BlockDevicePtr(new BlockDeviceSpanned(members));
        }
    } catch (const XDiskError&) {
        // Turns the refusal into null, which make() passes on, so one bad component does not stop
        // the rest from loading.
        return BlockDevicePtr();
    }
}

std::string kindOf(const DynamicDiskVolume& volume, const std::vector<PartitionNodeDynamicDiskComponentPtr>& components) {
    // `components` must not be empty; the volume's make() has ensured that before the constructor
    // calls this.
    const DynamicDiskComponent& first = components[0]->getEntity();
    if (volume.kind == "raid5" || first.layout == DynamicDiskComponent::LayoutRaid) return "Raid";
    // A mirror with a half missing is still a mirror.
    if (components.size() > 1 || volume.childCount > 1) return "Mirror";
    // Reached with one component only, so a mirror of striped components is reported as "Mirror".
    if (first.layout == DynamicDiskComponent::LayoutStriped) return "Striped";
    return components[0]->getChildCount() > 1 ? "Spanned" : "Simple";
}

}  // namespace

// ---- partition --------------------------------------------------------------------------------

PartitionNodeDynamicDiskPartitionPtr PartitionNodeDynamicDiskPartition::make(Core::CountedPtr<DynamicDiskPartition> entity,
                                                                             BlockDevicePtr dataArea) {
    VARNO_TRACE("PartitionNodeDynamicDiskPartition", "make");
    if (!entity || !dataArea) return PartitionNodeDynamicDiskPartitionPtr();
    uint64_t total = dataArea->getBlockCount();
    // Comparing the size with what remains after the start avoids the overflow that start + size
    // could have. With 1000 blocks, start 900 and size 200, 200 > 100 refuses it. The start test
    // comes first, so the subtraction cannot wrap.
    if (entity->size == 0 || entity->start >= total || entity->size > total - entity->start)
        return PartitionNodeDynamicDiskPartitionPtr();
    BlockDevicePtr device(new BlockDeviceSingleExtent(dataArea, entity->start, entity->size));
    return PartitionNodeDynamicDiskPartitionPtr(new PartitionNodeDynamicDiskPartition(entity, device));
}

PartitionNodeDynamicDiskPartition::PartitionNodeDynamicDiskPartition(Core::CountedPtr<DynamicDiskPartition> entity,
                                                                     BlockDevicePtr device)
    : entity_(entity), device_(device) {}

int PartitionNodeDynamicDiskPartition::getRole() { return DynamicRolePartition; }
int PartitionNodeDynamicDiskPartition::getFormat() { return FormatUnknown; }
std::string PartitionNodeDynamicDiskPartition::getDescription() { return "Dynamic partition"; }
std::string PartitionNodeDynamicDiskPartition::getIdentityText() { return entity_->name; }
BlockDevicePtr PartitionNodeDynamicDiskPartition::getBlockDevice() { return device_; }

// ---- component --------------------------------------------------------------------------------

PartitionNodeDynamicDiskComponentPtr PartitionNodeDynamicDiskComponent::make(
    Core::CountedPtr<DynamicDiskComponent> entity, std::vector<PartitionNodeDynamicDiskPartitionPtr> partitions) {
    VARNO_TRACE("PartitionNodeDynamicDiskComponent", "make");
    if (!entity || partitions.empty()) return PartitionNodeDynamicDiskComponentPtr();
    // Striped and RAID layouts place partitions by column number, others by their offset in the
    // volume.
    bool byColumn = entity->layout == DynamicDiskComponent::LayoutStriped ||
                    entity->layout == DynamicDiskComponent::LayoutRaid;
    // `partitions` is a by-value copy, so sorting leaves the caller's list alone.
    std::stable_sort(partitions.begin(), partitions.end(),
                     [byColumn](const PartitionNodeDynamicDiskPartitionPtr& a, const PartitionNodeDynamicDiskPartitionPtr& b) {
                         return byColumn ? a->getEntity().column < b->getEntity().column
                                         : a->getEntity().volumeOffset < b->getEntity().volumeOffset;
                     });
    // After sorting, column and index must agree: columns 0, 2 fail at index 1, and 0, 1, 1 fail
    // at index 2. A missing last column passes here and is caught by the column count in
    // componentDevice().
    if (byColumn)
        for (size_t i = 0; i < partitions.size(); ++i)
            if (partitions[i]->getEntity().column != i) return PartitionNodeDynamicDiskComponentPtr();
    BlockDevicePtr device = componentDevice(*entity, partitions);
    if (!device) return PartitionNodeDynamicDiskComponentPtr();
    // The node keeps the sorted list, so getChild(i) is column i, or the i-th piece by volume
    // offset.
    return PartitionNodeDynamicDiskComponentPtr(new PartitionNodeDynamicDiskComponent(entity, partitions, device));
}

PartitionNodeDynamicDiskComponent::PartitionNodeDynamicDiskComponent(
    Core::CountedPtr<DynamicDiskComponent> entity, std::vector<PartitionNodeDynamicDiskPartitionPtr> partitions,
    BlockDevicePtr device)
    : entity_(entity), partitions_(std::move(partitions)), device_(device) {}

int PartitionNodeDynamicDiskComponent::getRole() { return DynamicRoleComponent; }
int PartitionNodeDynamicDiskComponent::getFormat() { return FormatUnknown; }
std::string PartitionNodeDynamicDiskComponent::getDescription() { return "Dynamic component"; }
BlockDevicePtr PartitionNodeDynamicDiskComponent::getBlockDevice() { return device_; }
uint32_t PartitionNodeDynamicDiskComponent::getChildCount() { return static_cast<uint32_t>(partitions_.size()); }
PartitionNodePtr PartitionNodeDynamicDiskComponent::getChild(uint32_t index) {
    return index < partitions_.size() ? PartitionNodePtr(partitions_[index]) : PartitionNodePtr();
}

// ---- volume -----------------------------------------------------------------------------------

PartitionNodeDynamicDiskVolumePtr PartitionNodeDynamicDiskVolume::make(
    Core::CountedPtr<DynamicDiskVolume> entity, std::vector<PartitionNodeDynamicDiskComponentPtr> components) {
    VARNO_TRACE("PartitionNodeDynamicDiskVolume", "make");
    if (!entity || components.empty()) return PartitionNodeDynamicDiskVolumePtr();
    // With one component its device is used as it is; several are replaced by a mirror below.
    BlockDevicePtr device = components[0]->getBlockDevice();
    if (components.size() > 1) {
        std::vector<BlockDevicePtr> mirrors;
        for (const auto& c : components) mirrors.push_back(c->getBlockDevice());
        try {
            device = BlockDevicePtr(new BlockDeviceMirrored(mirrors));
        } catch (const XDiskError&) {
            // Mirrors that cannot be combined cost the whole volume; there is no fallback to a
            // single half.
            return PartitionNodeDynamicDiskVolumePtr();
        }
    }
    // Stripes rounded to whole rows can leave the device a little larger than the volume.
    if (entity->size != 0 && entity->size < device->getBlockCount())
        device = BlockDevicePtr(new BlockDeviceSingleExtent(device, 0, entity->size));
    // A device of 1024 blocks for a volume of 1000 has been cut to its first 1000 by now; a
    // recorded size of 0 leaves it whole.
    return PartitionNodeDynamicDiskVolumePtr(new PartitionNodeDynamicDiskVolume(entity, components, device));
}

// kindOf() has to read components_, since the parameter has been moved from. This relies on kind_
// being declared after entity_ and components_, as members are initialized in declaration order.
PartitionNodeDynamicDiskVolume::PartitionNodeDynamicDiskVolume(
    Core::CountedPtr<DynamicDiskVolume> entity, std::vector<PartitionNodeDynamicDiskComponentPtr> components,
    BlockDevicePtr device)
    : entity_(entity), components_(std::move(components)), device_(device), kind_(kindOf(*entity_, components_)) {}

int PartitionNodeDynamicDiskVolume::getRole() {
    // A partition type of 0 means none is recorded, and the volume then counts as plain data.
    return entity_->partitionType ? BiosPartitionType::roleOf(entity_->partitionType) : int(RoleData);
}
int PartitionNodeDynamicDiskVolume::getFormat() {
    return entity_->partitionType ? BiosPartitionType::formatOf(entity_->partitionType) : int(FormatUnknown);
}
std::string PartitionNodeDynamicDiskVolume::getDescription() { return kind_; }
std::string PartitionNodeDynamicDiskVolume::getIdentityText() { return entity_->name; }

std::string PartitionNodeDynamicDiskVolume::getVolumePath() {
    VARNO_TRACE("PartitionNodeDynamicDiskVolume", "getVolumePath");
    // The letter is looked up by where the volume's first extent starts on its physical drive.
    // Without extents, or without a drive number on the first, the path is empty.
    std::vector<DiskExtentInfo> extents = device_->getExtents();
    if (extents.empty() || !extents[0].hasDriveNumber) return std::string();
    return getVolumeLetterMap().find(extents[0].driveNumber, extents[0].startBlock);
}

BlockDevicePtr PartitionNodeDynamicDiskVolume::getBlockDevice() { return device_; }
uint32_t PartitionNodeDynamicDiskVolume::getChildCount() { return static_cast<uint32_t>(components_.size()); }
PartitionNodePtr PartitionNodeDynamicDiskVolume::getChild(uint32_t index) {
    return index < components_.size() ? PartitionNodePtr(components_[index]) : PartitionNodePtr();
}

}  // namespace Disk
}  // namespace Varno
