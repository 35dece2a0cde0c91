#include "service/ConstructVirtualPartitionFromFile.h"

#include <vector>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "filesystem/FileBasedFilesystem.h"
#include "platform/win32api.h"
#include "service/BootPath.h"
#include "service/CallFrame.h"
#include "service/ConfigurationLoading.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/TemplatePartitionContent.h"

namespace Varno {
namespace Service {

namespace {

const char* const kSavedMbrName = "MBR.BIN";

int fillFromConfiguration(const std::string& configurationFile) {
    VARNO_TRACE("constructVirtualPartitionFromFile");
    DosBootConfiguration configuration;
    if (int code = loadConfiguration(configuration, configurationFile)) return code;
    traceMessage("calling generate.");
    if (int code = generateConfiguration(configuration)) return code;
    traceMessage("Getting boot sector filename");
    const std::string bootSectorFile = configuration.getBootSectorFilename();
    traceMessage("constructVirtualPartition");
    traceMessage("about to createAndMountFileSystem");

    std::string partitionFile;
    if (int code = getVirtualPartitionPath(partitionFile)) return code;
    traceMessage("I am here, calling createAndMountFileSystem");
    traceMessage("%s", partitionFile.c_str());
    Filesystem::FileBasedFilesystemPtr filesystem;
    if (int code = createAndMountFileSystem(partitionFile, filesystem, virtualPartitionState().fileOffset,
                                            bootSectorFile, false))
        return code;
    const Filesystem::DirectoryEntryPtr root = filesystem->getRootDirectory();
    if (int code = writeConfigurationToPartition(configuration, root)) return code;
    if (int code = copyHostFileToPartition(root, savedMbrPath(), kSavedMbrName)) return code;
    return finishVirtualPartition(filesystem);
}

}  // namespace

std::string savedMbrPath() {
    std::vector<char> buffer(MAX_PATH + 1, '\0');
    DWORD length = GetTempPathA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length >= buffer.size()) {
        buffer.assign(length + 1, '\0');
        length = GetTempPathA(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    std::string path(buffer.data(), length < buffer.size() ? length : 0);
    if (!path.empty() && path.back() != '\\') path += '\\';
    return path + kSavedMbrName;
}

int constructVirtualPartitionFromFile(const std::string& configurationFile) {
    traceMessage("In constructVirtualPartitionFromFile.");
    return runExport(FrameKind::ownReporter, Result::abortReported,
                     [&] { return fillFromConfiguration(configurationFile); });
}

}  // namespace Service
}  // namespace Varno
