/*
 * Builds one flat list of volumes from three sources: the partition containers, a letter match
 * against the native devices, and whole disks that carry no partition table. The constructor does
 * all the work, and the finished list is only read afterwards. Candidates and letters are parallel
 * vectors throughout, joined by index in the last loop. The single instance is created on demand
 * and removed at exit.
 */
#include "disk/UniversalVolumeSet.h"

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/DiskManager.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/RootPartitionNodeManager.h"
#include "disk/VolumeContainer.h"
#include "disk/VolumeMatch.h"
#include "platform/OsFamily.h"

namespace Varno {
namespace Disk {

namespace {

UniversalVolumeSet* g_set = nullptr;

void destroySet() {
    VARNO_TRACE("UniversalVolumeSet", "destroy");
    delete g_set;
    g_set = nullptr;
}

}  // namespace

UniversalVolumeSet::UniversalVolumeSet() {
    VARNO_TRACE("UniversalVolumeSet", "universalVolumeSetUnifier");
    VolumeContainerManager containers;
    std::vector<VolumeCandidate> candidates;
    for (uint32_t c = 0; c < containers.getVolumeContainerCount(); ++c)
        for (const ContainedVolume& contained : containers.getVolumeContainer(c)->volumes())
            candidates.push_back({contained.node, contained.driveIndex});
    // The same match object is used again below for whole disks, after run() has handled the
    // container volumes.
    VolumeMatch match(VolumeMatch::loadNativeBlockDevices(), candidates);
    std::vector<std::string> letters = match.run();
    // A disk without a partition table may be one volume from its first block to its last.
    DiskManager& manager = getDiskManager();
    std::vector<VolumeCandidate> disks;
    for (uint32_t i = 0; i < manager.getDriveCount(); ++i) {
        PartitionNodePtr root = getRootPartitionNodeManager().getRootNode(manager.getDrive(i));
        // Disks with a BIOS partition table are left out here, since their volumes already came
        // from the containers.
        if (root && !dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(root.get()) && root->getBlockDevice())
            disks.push_back({root, i});
    }
    std::vector<std::string> diskLetters = match.matchDirectoryToDirectDisk(disks);
    for (size_t i = 0; i < disks.size(); ++i)
        if (!diskLetters[i].empty()) {
            // Both vectors grow together to keep the index pairing: with three container volumes,
            // the first matched disk becomes entry 3 in each. Disks without a letter are dropped,
            // whereas container volumes stay in the list without one.
            candidates.push_back(disks[i]);
            letters.push_back(diskLetters[i]);
        }
    for (size_t i = 0; i < candidates.size(); ++i) {
        UniversalVolume volume;
        volume.partition = candidates[i].node;
        // Windows 9x letters come from the DOS drive map, which the node asks itself.
        volume.volumePath = letters[i].empty() ? candidates[i].node->getVolumePath() : letters[i];
        uint32_t signature = 0;
        // The flag tells a disk without a signature from one whose signature is really 0.
        bool hasSignature = diskSignature(candidates[i].driveIndex, signature);
        volume.identity.collect(*candidates[i].node, hasSignature, signature);
        volume.driveIndex = candidates[i].driveIndex;
        volumes_.push_back(volume);
    }
}

// Reads the signature from the master boot record of the drive's cached root. It returns false,
// leaving the output untouched, for an index out of range, a root of another kind or a missing
// boot record.
bool UniversalVolumeSet::diskSignature(uint32_t driveIndex, uint32_t& signature) {
    DiskManager& manager = getDiskManager();
    if (driveIndex >= manager.getDriveCount()) return false;
    PartitionNodePtr root = getRootPartitionNodeManager().getRootNode(manager.getDrive(driveIndex));
    PartitionNodeBiosPartitionContainerMaster* master =
        dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(root.get());
    if (!master || !master->getBootRecord()) return false;
    signature = master->getBootRecord()->image().getDiskSignature();
    return true;
}

UniversalVolumeSet& getUniversalVolumeSet() {
    if (!g_set) {
        // Checked before anything is built, so an unsupported system throws on each call and
        // leaves no set behind.
        if (!Win32::isWindowsNT() && !Win32::isWindows9x())
            throw Core::XRuntimeGeneric(Core::SourceLocation{"UniversalVolumeSetWin32", 0},
                                        Core::ErrorPtr(new Core::ErrorString("Unsupported windows version.")));
        g_set = new UniversalVolumeSet();
        // Registered only once the set exists; if its constructor throws, the pointer stays null
        // and the next call tries again.
        Core::registerAtExit(destroySet);
    }
    return *g_set;
}

}  // namespace Disk
}  // namespace Varno
