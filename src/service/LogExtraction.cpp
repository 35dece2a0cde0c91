#include "service/LogExtraction.h"

#include <cstring>

#include "core/BootSignature.h"
#include "core/TraceStack.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/ErrorWin32.h"
#include "platform/HostFileNames.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"
#include "platform/XFileError.h"
#include "platform/SystemNames.h"
#include "os/win32api.h"
#include "service/ExecutionState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Service {

using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;

namespace {

constexpr size_t kSectorBytes = 512;
constexpr size_t kChunk = 10000;
constexpr DWORD kMaxAdditionalBytes = 2048;
constexpr size_t kHeaderWidth = 75;

// Partition node role and format of a file-backed filesystem.
constexpr int kRoleFilesystem = 2;
constexpr int kFormatVirtualPartition = 4;

const char* const kFixedList[] = {
    "VARNO\\VARNOERR.TXT", "VARNO\\VSCRIPT.TXT", "VARNO\\VRWRAP.TXT", "VARNO\\VRNOSTAT.TXT", "VARNO\\ARGS.TXT",
    "VARNO\\LOG.TXT",      "VARNO\\LOG1.TXT",    "VARNO\\LOG2.TXT",   "VARNO\\LOG3.TXT",     "VARNO\\LOG4.TXT",
    "VARNO\\LOG5.TXT",     "VARNO\\LOG6.TXT",    "VARNO\\LOG7.TXT",   "VARNO\\LOG8.TXT",     "VARNO\\LOG9.TXT",
    "VARNO\\LOG0.TXT",     "AUTOEXEC.BAT",       "CONFIG.SYS",
};
const char* const kScriptName = "VARNO\\VSCRIPT.TXT";
const char* const kSettingsKey = "SOFTWARE\\Brelco\\Ostrel Varno\\VarnoStart";
const char* const kAdditionalValue = "AdditionalFilesToExtract";
const char* const kTempBelowAppData = "\\Brelco\\Varno\\VarnoStartTemp\\";

// The pieces of a partition path, split at "\" (and "/", which Windows also takes).
std::vector<std::string> pathPieces(const std::string& name) {
    std::vector<std::string> pieces(1);
    for (char c : name) {
        if (c == '\\' || c == '/')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

// The value as a string, or false when the key or value is missing or not text.
bool readAdditionalNames(HKEY root, std::string& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    std::vector<char> buffer(kMaxAdditionalBytes + 1, '\0');
    DWORD size = kMaxAdditionalBytes;
    DWORD type = 0;
    LONG status = RegQueryValueExA(key, kAdditionalValue, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    buffer[size < kMaxAdditionalBytes ? size : kMaxAdditionalBytes] = '\0';
    value = buffer.data();
    return true;
}

void createDirectory(const std::string& path) {
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        traceMessage("Cannot create directory %s", path.c_str());
}

// Creates every directory on the way to the file `relative` below `directory`, the extraction
// directory and its parents included.
void createDirectoriesBelow(const std::string& directory, const std::string& relative) {
    const std::string full = directory + relative;
    for (size_t separator = full.find('\\', 1); separator != std::string::npos;
         separator = full.find('\\', separator + 1))
        if (full[separator - 1] != ':') createDirectory(full.substr(0, separator));
}

// The file `name` ("DIR\FILE") of the partition, or null when it is missing or a directory.
DirectoryEntryPtr findPartitionFile(const DirectoryEntryPtr& root, const std::string& name) {
    DirectoryEntryPtr entry = root;
    for (const std::string& piece : pathPieces(name)) {
        FilesystemError error;
        if (!entry->isDirectory()) return DirectoryEntryPtr();
        entry = entry->find(error, Utilities::wide(piece));
        if (error.failed() || !entry) return DirectoryEntryPtr();
    }
    return entry->isDirectory() ? DirectoryEntryPtr() : entry;
}

// Copies a partition file to a new host file; false when the host file cannot be made or the
// partition file cannot be read, in which case no partial copy is left.
bool copyOut(const DirectoryEntryPtr& entry, const std::string& target) {
    FilesystemError error;
    Filesystem::StreamPtr stream = entry->getStream(error, Filesystem::StreamId(Filesystem::StreamId::FileData), false);
    if (error.failed() || !stream) return false;
    bool copied = true;
    {
        Core::CountedPtr<Win32::Win32File> out = Win32::Win32File::attemptOpen(
            target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!out) return false;
        std::vector<uint8_t> buffer(kChunk);
        const uint64_t length = stream->getLength();
        for (uint64_t position = 0; position < length && copied;) {
            uint64_t want = length - position < kChunk ? length - position : kChunk;
            uint64_t got = stream->readAt(error, position, buffer.data(), want);
            DWORD done = 0;
            if (error.failed() || got == 0 || out->writeNoThrow(static_cast<DWORD>(got), buffer.data(), &done) ||
                done != got)
                copied = false;
            position += got;
        }
    }
    if (!copied) DeleteFileA(target.c_str());
    return copied;
}

// Removes `directory` (ending in "\") and what it holds. A link inside is removed as a link:
// nothing it points to is visited.
void removeTree(const std::string& directory) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = directory + name;
            const DWORD attributes = found.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                if (!RemoveDirectoryA(path.c_str())) DeleteFileA(path.c_str());
            } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path + "\\");
            } else {
                if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (!DeleteFileA(path.c_str())) traceMessage("Cannot delete %s", path.c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    std::string self = directory;
    self.pop_back();
    if (!RemoveDirectoryA(self.c_str())) traceMessage("Cannot remove directory %s", self.c_str());
}

// A link in place of the extraction directory itself is not followed either.
void removeExtractionDirectory(const std::string& directory) {
    std::string self = directory;
    self.pop_back();
    const DWORD attributes = GetFileAttributesA(self.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveDirectoryA(self.c_str());
        return;
    }
    removeTree(directory);
}

class Appender {
public:
    explicit Appender(const std::string& path) : path_(path) {
        file_ = Win32::Win32File::attemptOpen(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!file_)
            throw ExtLib::XFileOpenError(VARNO_HERE, Core::ErrorPtr(new Win32::ErrorWin32(GetLastError())), Utilities::wide(path));
        file_->seek(0, FILE_END);
    }
    void text(const std::string& text) {
        if (!text.empty()) file_->write(static_cast<DWORD>(text.size()), text.data());
    }
    // The host file's content, in chunks; a file that cannot be read adds nothing.
    void fileContent(const std::string& path) {
        Core::CountedPtr<Win32::Win32File> in = Win32::Win32File::attemptOpen(
            path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!in) return;
        std::vector<char> buffer(kChunk);
        for (;;) {
            DWORD done = 0;
            if (in->readNoThrow(static_cast<DWORD>(kChunk), buffer.data(), &done) || done == 0) break;
            file_->write(done, buffer.data());
        }
    }

private:
    std::string path_;
    Core::CountedPtr<Win32::Win32File> file_;
};

const char* const kNewlines = "\r\n\r\n";

std::string header(const std::string& name) {
    size_t dashes = name.size() < kHeaderWidth ? kHeaderWidth - name.size() : 0;
    return "-- " + name + " " + std::string(dashes, '-') + kNewlines;
}

}  // namespace

bool scanForFatBootSector(const ByteReader& read, uint64_t& offset, uint8_t sector[512]) {
    VARNO_TRACE("LogExtraction", "scanForFatBootSector");
    // The window keeps the last 511 bytes of a chunk, so a boot sector across two chunks is found.
    std::vector<uint8_t> window;
    window.reserve(kChunk + kSectorBytes);
    uint64_t windowStart = 0;
    Filesystem::FatBpb bpb;
    for (;;) {
        size_t kept = window.size();
        window.resize(kept + kChunk);
        size_t got = read(window.data() + kept, kChunk);
        window.resize(kept + (got < kChunk ? got : kChunk));
        if (window.size() < kSectorBytes) return false;
        const size_t last = window.size() - kSectorBytes;
        for (size_t p = 0; p <= last; ++p) {
            const uint8_t* at = window.data() + p;
            // The signature test first: the full check is the rare case.
            if (at[0] == 0 || !hasBootSignature(at)) continue;
            std::memcpy(bpb.data(), at, kSectorBytes);
            if (!bpb.isFat(0)) continue;
            offset = windowStart + p;
            std::memcpy(sector, at, kSectorBytes);
            return true;
        }
        if (got == 0) return false;
        window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(last + 1));
        windowStart += last + 1;
    }
}

bool findPartitionInFile(const std::string& path, uint64_t& offset, uint8_t sector[512]) {
    VARNO_TRACE("LogExtraction", "findPartitionInFile");
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) return false;
    return scanForFatBootSector(
        [&](uint8_t* buffer, size_t count) -> size_t {
            DWORD done = 0;
            if (file->readNoThrow(static_cast<DWORD>(count), buffer, &done)) return 0;
            return done;
        },
        offset, sector);
}

bool isContainedPartitionPath(const std::string& name) {
    if (name.empty()) return false;
    for (const std::string& piece : pathPieces(name))
        if (!Win32::hostFileNameRefusal(piece).empty()) return false;
    return true;
}

std::vector<std::string> buildExtractionList(const std::string& additional) {
    std::vector<std::string> list(std::begin(kFixedList), std::end(kFixedList));
    size_t start = 0;
    while (start <= additional.size()) {
        size_t end = additional.find(';', start);
        if (end == std::string::npos) end = additional.size();
        std::string piece = additional.substr(start, end - start);
        if (!piece.empty()) {
            if (isContainedPartitionPath(piece))
                list.push_back(piece);
            else
                traceMessage("Refusing additional file to extract %s", piece.c_str());
        }
        start = end + 1;
    }
    return list;
}

std::vector<std::string> extractionList() {
    VARNO_TRACE("LogExtraction", "extractionList");
    std::string additional;
    if (!readAdditionalNames(HKEY_CURRENT_USER, additional)) readAdditionalNames(HKEY_LOCAL_MACHINE, additional);
    return buildExtractionList(additional);
}

std::string extractionDirectory() {
    std::string folder = Win32::getCommonAppDataFolder();
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return folder + kTempBelowAppData;
}

int extractLogFiles(const std::string& partitionFile, const std::string& destination) {
    VARNO_TRACE("LogExtraction", "extractLogFiles");
    const std::vector<std::string> list = extractionList();

    uint64_t offset = 0;
    uint8_t sector[kSectorBytes];
    if (!findPartitionInFile(partitionFile, offset, sector)) {
        traceMessage("No FAT partition found in %s", partitionFile.c_str());
        return Result::success;
    }
    traceMessage("Partition found at offset %llu", static_cast<unsigned long long>(offset));
    Filesystem::FatBpb bpb;
    std::memcpy(bpb.data(), sector, kSectorBytes);

    std::string rest;
    Core::CountedPtr<Filesystem::Win32LfoFilesystem> host = Filesystem::Win32LfoFilesystem::make(partitionFile, rest);
    if (!host) return Result::success;
    Filesystem::LfoStreamPtr stream =
        host->openFileIfFound(Filesystem::LfoPath::fromString(Utilities::wide(rest)), Filesystem::LfoStream::ReadOpenExisting,
                              Filesystem::LfoStream::ShareDefault, 0);
    if (!stream) return Result::success;
    Disk::BlockDevicePtr device(new Filesystem::BlockDeviceFile(stream, bpb.bytesPerSector(), bpb.sectorsPerTrack(),
                                                                bpb.heads(), bpb.hiddenSectors(), offset, 0, 0));
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, kRoleFilesystem, kFormatVirtualPartition, std::string()));
    FilesystemError error;
    Filesystem::FileBasedFilesystemPtr filesystem = Filesystem::FilesystemMounter::instance().mount(
        error, node, false, Filesystem::MountMode::ReadOnly, Filesystem::MountForce::None);
    if (!filesystem) {
        traceMessage("The partition cannot be mounted");
        return Result::success;
    }

    const std::string directory = extractionDirectory();
    // Gone afterwards on every way out, a failing destination included.
    struct Removal {
        const std::string& directory;
        ~Removal() { removeExtractionDirectory(directory); }
    } removal{directory};
    DirectoryEntryPtr root = filesystem->getRootDirectory();
    std::vector<std::string> copied;
    for (const std::string& name : list) {
        DirectoryEntryPtr entry = findPartitionFile(root, name);
        if (!entry) continue;
        createDirectoriesBelow(directory, name);
        if (copyOut(entry, directory + name))
            copied.push_back(name);
        else
            traceMessage("Cannot copy %s", name.c_str());
    }

    // Only what this call copied counts: a file left over from an earlier run is not reported.
    bool haveScript = false;
    for (const std::string& name : copied) haveScript = haveScript || name == kScriptName;
    ExecutionState state = haveScript ? readExecutionState(directory + kScriptName) : ExecutionState();
    {
        Appender out(destination);
        out.text(state.operationName() + " " + (state.allCompleted() ? "1" : "0") + kNewlines);
        for (const std::string& name : copied) {
            out.text(header(name));
            out.fileContent(directory + name);
            out.text(kNewlines);
        }
    }
    return Result::success;
}

}  // namespace Service
}  // namespace Varno
