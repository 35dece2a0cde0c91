#include "disk/UniversalVolumeSet.h"

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/DiskManager.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/RootPartitionNodeManager.h"
#include "disk/VolumeContainer.h"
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
    for (uint32_t c = 0; c < containers.getVolumeContainerCount(); ++c)
        for (const ContainedVolume& contained : containers.getVolumeContainer(c)->volumes()) {
            UniversalVolume volume;
            volume.partition = contained.node;
            volume.volumePath = contained.node->getVolumePath();
            uint32_t signature = 0;
            bool hasSignature = diskSignature(contained.driveIndex, signature);
            volume.identity.collect(*contained.node, hasSignature, signature);
            volume.driveIndex = contained.driveIndex;
            volumes_.push_back(volume);
        }
}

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
        if (!Win32::isWindowsNT() && !Win32::isWindows9x())
            throw Core::XRuntimeGeneric(Core::SourceLocation{"UniversalVolumeSetWin32", 0},
                                        Core::ErrorPtr(new Core::ErrorString("Unsupported windows version.")));
        g_set = new UniversalVolumeSet();
        Core::registerAtExit(destroySet);
    }
    return *g_set;
}

}  // namespace Disk
}  // namespace Varno
