/*
 * Mounts a node's volume writable and without force, and wraps it in the defragmenter class for
 * the facet's FAT type, whose destructor later unmounts it.
 */
#include "filesystem/FatDefragFacet.h"

#include "core/TraceStack.h"
#include "filesystem/FatDefrag.h"
#include "filesystem/FatFilesystemTypes.h"
#include "filesystem/FilesystemManager.h"

namespace Varno {
namespace Filesystem {

namespace {
const char* const kTrace[] = {"", "Fat12DefragFacet", "Fat16DefragFacet", "Fat32DefragFacet"};
}

FilesystemDefragPtr FatDefragFacet::createDefragger(FilesystemError& error, const Disk::PartitionNodePtr& node) {
    VARNO_TRACE(kTrace[typeNumber(type_)], "createDefragger");
    error.clear();
    FilesystemRecognitionPtr record = FilesystemManager::instance().getRecognition(node);
    // Without a recognition record the mount gets one made from the facet's own type.
    if (!record) record = FilesystemRecognitionPtr(new FilesystemRecognition(typeNumber(type_), WString()));
    // The mount facet builds the volume of this type on the node, writable and not forced.
    FatMountFacet mounter(type_);
    FatFilesystemPtr fs =
        FatFilesystemPtr::dynamicCast(mounter.mount(error, node, record, MountMode::Writable, MountForce::None));
    if (!fs) {
        // Replaces whatever code the mount left, so a mount that yields no FAT volume reads as
        // PermissionDenied.
        error.set(FilesystemError::PermissionDenied);
        return FilesystemDefragPtr();
    }
    error.clear();
    if (type_ == FatType::Fat12) return FilesystemDefragPtr(new Fat12Defrag(fs));
    if (type_ == FatType::Fat16) return FilesystemDefragPtr(new Fat16Defrag(fs));
    return FilesystemDefragPtr(new Fat32Defrag(fs));
}

}  // namespace Filesystem
}  // namespace Varno
