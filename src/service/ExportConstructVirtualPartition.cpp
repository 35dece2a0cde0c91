// constructVirtualPartition and constructVirtualPartition1: the virtual partition file filled from
// the template tree beside the host program.
#include <string>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "filesystem/FileBasedFilesystem.h"
#include "service/CallFrame.h"
#include "service/ConstructVirtualPartitionFromFile.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/TemplatePartitionContent.h"
#include "varnovp.h"

namespace Varno {
namespace Service {
namespace {

// Mounts, fills, checks and finishes the partition in that order; the first nonzero code ends the
// run and is returned, leaving the later steps undone.
int constructFromTemplate(const std::string& partitionFile, const std::string& registryUpdateFile,
                          const std::string& mbrFile) {
    VARNO_TRACE("constructVirtualPartition", "constructVirtualPartition");
    traceMessage("constructVirtualPartition");
    traceMessage("about to createAndMountFileSystem");
    Filesystem::FileBasedFilesystemPtr filesystem;
    // On success the mounted filesystem is in filesystem, which the later steps work on. The
    // partition's offset comes from the shared state, so it must have been set before this export
    // is called.
    if (int code = createAndMountFileSystem(partitionFile, filesystem, virtualPartitionState().fileOffset,
                                            DosBootConfiguration::getIncomingDosDirectory() + "bootsect.dat", false))
        return code;
    traceMessage("about to createVirtualPartitionFromTemplate");
    if (int code = createVirtualPartitionFromTemplate(filesystem->getRootDirectory(), registryUpdateFile, mbrFile))
        return code;
    // The sector is read back before finishing, so a code of 13 or 17 returns without
    // finishVirtualPartition having run.
    if (int code = checkSavedSector(filesystem->getRootDirectory(), mbrFile)) return code;
    if (int code = finishVirtualPartition(filesystem)) return code;
    traceMessage("Done");
    return Result::success;
}

// A null pointer from a C caller becomes an empty string, since building a std::string from null
// is undefined.
std::string text(const char* value) { return value ? value : ""; }

}  // namespace
}  // namespace Service
}  // namespace Varno

int constructVirtualPartition(const char* partitionFile, const char* registryUpdateFile, const char* mbrFile) {
    using namespace Varno::Service;
    return runExport(FrameKind::ownReporter, Result::abortReported, [&] {
        return constructFromTemplate(text(partitionFile), text(registryUpdateFile), text(mbrFile));
    });
}

int constructVirtualPartition1(const char* partitionFile, const char* registryUpdateFile, const char* mbrFile,
                               const char* promptText) {
    // Stored before the construction starts, outside its runExport frame; a null promptText is
    // passed on as an empty string.
    Varno::Service::setPromptText(Varno::Service::text(promptText));
    return constructVirtualPartition(partitionFile, registryUpdateFile, mbrFile);
}
