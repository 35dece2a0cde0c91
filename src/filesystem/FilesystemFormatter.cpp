/*
 * Formats a partition by handing the work to the filesystem type that offers the requested format
 * id. The single formatter is built on first use and collects the format ids of the types
 * registered with FilesystemManager at that moment. A format request then looks up its type, has
 * the manager release the node, locks the device and calls the type's format facet.
 */
#include "filesystem/FilesystemFormatter.h"

#include "core/AtExitManager.h"
#include "core/TraceStack.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"  // DeviceLock

namespace Varno {
namespace Filesystem {

namespace {
FilesystemFormatter* theFormatter = nullptr;

// The pointer is cleared before the delete, so instance() cannot hand out an object that is being
// destroyed.
void destroyFormatter() {
    VARNO_TRACE("FilesystemFormatter", "destroy");
    FilesystemFormatter* f = theFormatter;
    theFormatter = nullptr;
    delete f;
}
}  // namespace

FilesystemFormatter& FilesystemFormatter::instance() {
    if (!theFormatter) {
        // The constructor reads the manager's types and formats_ keeps raw pointers to them, so
        // the manager has to exist first and its types must outlive these entries.
        FilesystemManager::instance();
        theFormatter = new FilesystemFormatter();
        Core::registerAtExit(destroyFormatter);
    }
    return *theFormatter;
}

FilesystemFormatter::FilesystemFormatter() {
    VARNO_TRACE("FilesystemFormatter", "constructor");
    for (const std::unique_ptr<FilesystemType>& type : FilesystemManager::instance().getTypes()) {
        FilesystemFormatFacet* facet = type->getFacet<FilesystemFormatFacet>();
        if (!facet) continue;
        // One pair per format: a type with three formats appears three times, under three ids.
        for (int i = 0; i < facet->getFormatCount(); ++i) formats_.emplace_back(facet->getFormatId(i), type.get());
    }
}

FilesystemFormatter::~FilesystemFormatter() { VARNO_TRACE("FilesystemFormatter", "destructor"); }

bool FilesystemFormatter::format(FilesystemError& error, const Disk::PartitionNodePtr& node, bool lockForce,
                                 int typeId, const WString& label, uint64_t option1, uint64_t option2,
                                 const std::vector<uint8_t>& bootTemplate) {
    VARNO_TRACE("FilesystemFormatter", "format");
    error.clear();
    FilesystemType* type = nullptr;
    for (const auto& f : formats_)
        if (f.first == typeId) type = f.second;
    FilesystemFormatFacet* facet = type ? type->getFacet<FilesystemFormatFacet>() : nullptr;
    // An unknown id ends here, before the node is touched.
    if (!facet) {
        error.set(FilesystemError::NotSupported);
        return false;
    }
    // Release a volume mounted on the node (and its recognition) before the new layout goes down.
    FilesystemManager::instance().prepareForFormat(node);
    DeviceLock lock(node->getBlockDevice(), 2, lockForce);
    // By now the mounted volume has already been released, even though nothing is formatted.
    if (!lock.isGranted()) {
        error.set(FilesystemError::ShareViolation);
        return false;
    }
    return facet->format(error, node, typeId, label, option1, option2, bootTemplate);
}

}  // namespace Filesystem
}  // namespace Varno
