#include "service/ConstructVirtualPartitionFromFile.h"

#include <cstring>
#include <vector>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FileBasedFilesystem.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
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
const DWORD kSectorBytes = 512;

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
    if (int code = checkSavedSector(root, savedMbrPath())) return code;
    return finishVirtualPartition(filesystem);
}

}  // namespace

// MBR.BIN in the partition is all the DOS side has to put the disk back with.
int checkSavedSector(const Filesystem::DirectoryEntryPtr& root, const std::string& hostFile) {
    uint8_t saved[kSectorBytes + 1];
    DWORD done = 0;
    {
        Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
            hostFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!file || file->readNoThrow(sizeof saved, saved, &done) || done != kSectorBytes) {
            setLastErrorText(hostFile);
            return Result::hostFileNotOpened;
        }
    }
    Filesystem::FilesystemError error;
    bool converted = true;
    const Filesystem::DirectoryEntryPtr entry =
        root->find(error, Utilities::getProcessStringConverter().toWide(kSavedMbrName, &converted));
    uint8_t inside[kSectorBytes + 1];
    uint64_t got = 0;
    if (!error.failed() && entry && entry->isFile()) {
        Filesystem::StreamPtr stream =
            entry->getStream(error, Filesystem::StreamId(Filesystem::StreamId::FileData), false);
        if (!error.failed() && stream && stream->getLength() == kSectorBytes)
            got = stream->readAt(error, 0, inside, kSectorBytes);
    }
    if (error.failed() || got != kSectorBytes || std::memcmp(saved, inside, kSectorBytes) != 0) {
        setLastErrorText(kSavedMbrName);
        return Result::targetNotWritten;
    }
    return Result::success;
}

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
