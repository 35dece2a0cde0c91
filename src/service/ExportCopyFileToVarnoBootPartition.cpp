// copyFileToVarnoBootPartition: adds a host file to the FAT12 boot partition at the front of the
// first disk.
#include <string>

#include "core/TraceStack.h"
#include "disk/DiskManager.h"
#include "disk/RootPartitionNodeManager.h"
#include "disk/VolumeContainer.h"
#include "filesystem/FileBasedFilesystem.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/FilesystemRecognition.h"
#include "service/CallFrame.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

namespace Varno {
namespace Service {
namespace {

// Success is also returned when there is nothing to copy to: no disk, no volume, or a first volume
// that is not FAT12 or is already mounted. A caller therefore cannot conclude from it that the
// file was copied.
int copyToBootPartition(const std::string& hostFile, const char* directory, const std::string& name) {
    VARNO_TRACE("copyFileToVarnoBootPartition", "copyFileToVarnoBootPartition");
    Disk::DiskManager& disks = Disk::getDiskManager();
    if (disks.getDriveCount() == 0) return Result::success;
    Disk::getRootPartitionNodeManager().getRootNode(disks.getDrive(0));
    Disk::VolumeContainerManager containers;
    Disk::VolumeContainerPtr first = containers.getVolumeContainer(0);
    if (!first || first->volumes().empty()) return Result::success;
    const Disk::PartitionNodePtr volume = first->volumes().front().node;

    Filesystem::FilesystemMounter& mounter = Filesystem::FilesystemMounter::instance();
    // Tested before the writable mount, so that a first volume of another kind is left unmounted.
    if (Filesystem::FilesystemManager::instance().getFilesystemTypeNumber(volume) != Filesystem::TypeFat12 ||
        mounter.isFilesystemMounted(volume)) {
        traceMessage("The first volume is no FAT12 boot partition: nothing copied");
        return Result::success;
    }
    Filesystem::FilesystemError error;
    Filesystem::FileBasedFilesystemPtr filesystem =
        mounter.mount(error, volume, false, Filesystem::MountMode::Writable, Filesystem::MountForce::None);
    if (!filesystem) return Result::filesystemNotMounted;

    Filesystem::DirectoryEntryPtr target = filesystem->getRootDirectory();
    // The directory must exist; "\A\B" and "A\B" name the same one.
    const std::string path = directory ? directory : "";
    // Empty pieces are skipped: in "\A\B" the first backslash is at 0 and only moves start to 1,
    // then A is opened in the root and B in A. An empty or null path leaves the target at the
    // root.
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            Filesystem::DirectoryEntryPtr opened;
            // A directory that cannot be opened returns its code here, before the copy has begun.
            if (int code = openPartitionDirectory(target, path.substr(start, end - start), opened)) return code;
            target = opened;
        }
        start = end + 1;
    }
    int code = copyHostFileToPartition(target, hostFile, name);
    // Flushed after a failed copy as well; the code returned is the copy's own.
    filesystem->flush();
    return code;
}

}  // namespace
}  // namespace Service
}  // namespace Varno

int copyFileToVarnoBootPartition(const char* hostFile, const char* directory, const char* name) {
    using namespace Varno::Service;
    return runExport(FrameKind::ownReporter, Result::abortReported, [&] {
        // Null hostFile and name become empty strings here, while directory stays a pointer
        // because the function handles null itself.
        return copyToBootPartition(hostFile ? hostFile : "", directory, name ? name : "");
    });
}
