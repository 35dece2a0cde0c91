#include "disk/UniversalVolumeSet.h"

#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/DiskManager.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/RootPartitionNodeManager.h"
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
    DiskManager& manager = getDiskManager();
    for (uint32_t i = 0; i < manager.getDriveCount(); ++i) {
        PartitionNodePtr root = getRootPartitionNodeManager().getRootNode(manager.getDrive(i));
        PartitionNodeBiosPartitionContainerMaster* master =
            dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(root.get());
        bool hasSignature = master && master->getBootRecord();
        uint32_t signature = hasSignature ? master->getBootRecord()->image().getDiskSignature() : 0;
        walk(root, i, hasSignature, signature, 0);
    }
}

void UniversalVolumeSet::walk(const PartitionNodePtr& node, uint32_t driveIndex, bool hasSignature,
                              uint32_t signature, int depth) {
    if (!node || depth > 300) return;
    bool container = dynamic_cast<PartitionNodeBiosPartitionContainer*>(node.get()) != nullptr;
    if (!container && dynamic_cast<PartitionNodeBiosPartition*>(node.get())) {
        UniversalVolume volume;
        volume.partition = node;
        volume.volumePath = node->getVolumePath();
        volume.identity.collect(*node, hasSignature, signature);
        volume.driveIndex = driveIndex;
        volumes_.push_back(volume);
    }
    for (uint32_t i = 0; i < node->getChildCount(); ++i) walk(node->getChild(i), driveIndex, hasSignature, signature, depth + 1);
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
