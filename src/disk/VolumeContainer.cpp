/*
 * Turns the partition trees of all drives into lists of volumes. The manager gathers one root per
 * drive and passes them to each format, which appends its containers: one per disk with a BIOS
 * partition table, then one per dynamic disk group. A group is assembled by searching each tree
 * for its database and data area, then joining the database records from volume to component to
 * partition to disk. Throughout, a position in the roots vector is the drive index, so null roots
 * must keep their place.
 */
#include "disk/VolumeContainer.h"

#include <cctype>
#include <map>

#include "core/TraceStack.h"
#include "disk/BiosPartitionType.h"
#include "disk/DiskManager.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/PartitionNodeDynamicDisk.h"
#include "disk/PartitionNodeDynamicDiskVolume.h"
#include "disk/RootPartitionNodeManager.h"

namespace Varno {
namespace Disk {

namespace {

// Trees are shallow; the bound only guards against a node that lists itself.
const int kMaxDepth = 300;

// Compares without regard to case, so identifiers written with different hex-digit case still
// match. The unsigned casts are needed because tolower is undefined for negative values other than
// EOF.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Joins name and id, so two groups that share a name stay apart: "Data" with id 5 gives "Data#5".
// Databases that list no group all share the empty key.
std::string groupKey(const DynamicDiskDatabase& db) {
    if (db.diskGroups.empty()) return std::string();
    return db.diskGroups[0]->name + "#" + std::to_string(db.diskGroups[0]->id);
}

// The unchecked cast relies on findDynamicNodes, which stores only database nodes whose
// getDatabase() is not null. Call it only for disks whose `database` is set.
const DynamicDiskDatabase& databaseOf(const VolumeContainerDynamicDisk::MemberDisk& disk) {
    return *static_cast<PartitionNodeDynamicDiskDatabase&>(*disk.database).getDatabase();
}

// Walks the tree depth first, parents before children, and keeps the first usable database and
// data area it meets.
void findDynamicNodes(const PartitionNodePtr& node, VolumeContainerDynamicDisk::MemberDisk& disk, int depth) {
    if (!node || depth > kMaxDepth) return;
    if (auto database = Core::CountedPtr<PartitionNodeDynamicDiskDatabase>::dynamicCast(node)) {
        // A node without a loaded database is passed over, so a later copy on the same disk can
        // still be used.
        if (!disk.database && database->getDatabase()) disk.database = node;
    } else if (auto data = Core::CountedPtr<PartitionNodeDynamicDiskData>::dynamicCast(node)) {
        // Device and identifier are taken from the same node, so the id belongs to the data area
        // it is later matched with.
        if (!disk.dataArea) {
            disk.dataArea = data->getBlockDevice();
            disk.diskId = data->getIdentityText();
        }
    }
    for (uint32_t i = 0; i < node->getChildCount(); ++i) findDynamicNodes(node->getChild(i), disk, depth + 1);
}

}  // namespace

VolumeContainer::~VolumeContainer() {}
VolumeContainerFormat::~VolumeContainerFormat() {}

// ---- BIOS partitions --------------------------------------------------------------------------

VolumeContainerBios::VolumeContainerBios(PartitionNodePtr root, uint32_t driveIndex) {
    VARNO_TRACE("VolumeContainerBios", "constructor");
    walk(root, driveIndex, 0);
}

std::string VolumeContainerBios::getDescription() { return "BIOS partitions"; }

void VolumeContainerBios::walk(const PartitionNodePtr& node, uint32_t driveIndex, int depth) {
    if (!node || depth > kMaxDepth) return;
    // Containers are not volumes themselves but are still descended into, which is how logical
    // partitions are reached.
    bool container = dynamic_cast<PartitionNodeBiosPartitionContainer*>(node.get()) != nullptr;
    // The entry that covers a dynamic disk is no volume; its volumes come from the database.
    if (!container && dynamic_cast<PartitionNodeBiosPartition*>(node.get()) && node->getRole() != BiosRoleDynamic)
        volumes_.push_back({node, driveIndex});
    for (uint32_t i = 0; i < node->getChildCount(); ++i) walk(node->getChild(i), driveIndex, depth + 1);
}

void VolumeContainerFormatBios::addContainers(const std::vector<PartitionNodePtr>& roots,
                                              std::vector<VolumeContainerPtr>& out) {
    VARNO_TRACE("VolumeContainerFormatBios", "addContainers");
    // Only a master container at the root counts; disks laid out otherwise get no container here.
    for (size_t i = 0; i < roots.size(); ++i)
        if (roots[i] && dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(roots[i].get()))
            out.push_back(VolumeContainerPtr(new VolumeContainerBios(roots[i], static_cast<uint32_t>(i))));
}

// ---- dynamic disk groups ----------------------------------------------------------------------

VolumeContainerDynamicDisk::VolumeContainerDynamicDisk(const std::vector<MemberDisk>& members) {
    VARNO_TRACE("VolumeContainerDynamicDisk", "constructor");
    // Member disks can hold database copies of different age, and the highest sequence wins. The
    // comparison is strict, so on a tie the earlier member stays: with 4, 7, 7 the second is used.
    const MemberDisk* newest = nullptr;
    for (const MemberDisk& m : members)
        if (!newest || databaseOf(m).tocSequence > databaseOf(*newest).tocSequence) newest = &m;
    if (!newest) return;
    const DynamicDiskDatabase& db = databaseOf(*newest);
    group_ = db.diskGroups.empty() ? std::string() : db.diskGroups[0]->name;

    // The database names disks by record id; the disks name themselves by identifier.
    std::map<uint64_t, const MemberDisk*> disks;
    // Maps each disk record id to the member present for it. Records without an entry are disks
    // that were not found or have no data area.
    for (const auto& d : db.disks)
        for (const MemberDisk& m : members)
            if (m.dataArea && sameText(d->guid, m.diskId)) disks[d->id] = &m;
    // If the identifiers don't match but there is one record and one member, they can only belong
    // together.
    if (db.disks.size() == 1 && members.size() == 1 && disks.empty() && members[0].dataArea)
        disks[db.disks[0]->id] = &members[0];

    for (const auto& volume : db.volumes) {
        std::vector<PartitionNodeDynamicDiskComponentPtr> components;
        uint32_t firstDrive = 0;
        bool firstDriveKnown = false;
        // Rebuilds each component of the volume from its partitions; one that can't be completed
        // is skipped without giving up the rest of the group.
        for (const auto& component : db.components) {
            if (component->volumeId != volume->id) continue;
            std::vector<PartitionNodeDynamicDiskPartitionPtr> parts;
            bool complete = true;
            for (const auto& partition : db.partitions) {
                if (partition->componentId != component->id) continue;
                auto disk = disks.find(partition->diskId);
                PartitionNodeDynamicDiskPartitionPtr node;
                if (disk != disks.end()) node = PartitionNodeDynamicDiskPartition::make(partition, disk->second->dataArea);
                // One partition on an absent disk, or one that make rejects, discards the whole
                // component, since the blocks it maps would have a hole.
                if (!node) {
                    complete = false;
                    break;
                }
                parts.push_back(node);
            }
            // The recorded child count is a second check, skipped when it is 0: a component that
            // records 3 children but has 2 partition records is dropped.
            if (!complete || parts.empty() || (component->childCount && component->childCount != parts.size()))
                continue;
            PartitionNodeDynamicDiskComponentPtr node = PartitionNodeDynamicDiskComponent::make(component, parts);
            if (!node) continue;
            // The volume's drive is that of the first child of the first component built. It is
            // asked of the finished node, not of `parts`, so the order make gives the children
            // decides. It stays 0 if no disk can be found.
            if (!firstDriveKnown) {
                auto first = Core::CountedPtr<PartitionNodeDynamicDiskPartition>::dynamicCast(node->getChild(0));
                auto disk = first ? disks.find(first->getEntity().diskId) : disks.end();
                if (disk != disks.end()) {
                    firstDrive = disk->second->driveIndex;
                    firstDriveKnown = true;
                }
            }
            components.push_back(node);
        }
        // make gets whatever components survived, possibly none, and a null result leaves the
        // volume out.
        PartitionNodeDynamicDiskVolumePtr node = PartitionNodeDynamicDiskVolume::make(volume, components);
        if (node) volumes_.push_back({PartitionNodePtr(node), firstDrive});
    }
}

std::string VolumeContainerDynamicDisk::getDescription() { return "Dynamic disk group " + group_; }

void VolumeContainerFormatDynamicDisk::addContainers(const std::vector<PartitionNodePtr>& roots,
                                                     std::vector<VolumeContainerPtr>& out) {
    VARNO_TRACE("VolumeContainerFormatDynamicDisk", "addContainers");
    std::map<std::string, std::vector<VolumeContainerDynamicDisk::MemberDisk>> groups;
    // The map sorts by key, so this list keeps the order in which groups were first met on the
    // drives.
    std::vector<std::string> order;
    for (size_t i = 0; i < roots.size(); ++i) {
        VolumeContainerDynamicDisk::MemberDisk disk{static_cast<uint32_t>(i), std::string(), PartitionNodePtr(),
                                                    BlockDevicePtr()};
        findDynamicNodes(roots[i], disk, 0);
        // Without a database the disk's group is unknown, so it joins none, even if a data area
        // was found.
        if (!disk.database) continue;
        std::string key = groupKey(databaseOf(disk));
        if (!groups.count(key)) order.push_back(key);
        groups[key].push_back(disk);
    }
    for (const std::string& key : order) out.push_back(VolumeContainerPtr(new VolumeContainerDynamicDisk(groups[key])));
}

// ---- manager ----------------------------------------------------------------------------------

VolumeContainerManager::VolumeContainerManager() {
    VARNO_TRACE("VolumeContainerManager", "constructor");
    DiskManager& manager = getDiskManager();
    std::vector<PartitionNodePtr> roots;
    // Every drive adds an entry, null or not, to keep positions equal to drive numbers.
    for (uint32_t i = 0; i < manager.getDriveCount(); ++i)
        roots.push_back(getRootPartitionNodeManager().getRootNode(manager.getDrive(i)));
    load(roots);
}

VolumeContainerManager::VolumeContainerManager(const std::vector<PartitionNodePtr>& roots) {
    VARNO_TRACE("VolumeContainerManager", "constructor");
    load(roots);
}

void VolumeContainerManager::load(const std::vector<PartitionNodePtr>& roots) {
    // The formats hold no data of their own, so all managers can share them. Their order puts BIOS
    // containers at the lower indexes.
    static VolumeContainerFormatBios bios;
    static VolumeContainerFormatDynamicDisk dynamic;
    static VolumeContainerFormat* const formats[] = {&bios, &dynamic};
    for (VolumeContainerFormat* format : formats) format->addContainers(roots, containers_);
}

// An index past the end gives a null pointer instead of an error.
VolumeContainerPtr VolumeContainerManager::getVolumeContainer(uint32_t index) const {
    return index < containers_.size() ? containers_[index] : VolumeContainerPtr();
}

}  // namespace Disk
}  // namespace Varno
