/*
 * Formats a FAT filesystem inside an existing host file, mounts it, and fills it with host files
 * and generated texts. The device geometry comes either from fixed floppy values or from the
 * shared virtual partition state, which must be filled in beforehand. Filling works on directory
 * entries: a target path is first reduced to its parent directory and last component, and the copy
 * or write then goes into that parent. Writing a configuration stops at the first nonzero code and
 * leaves the files already written in place.
 */
#include "service/PartitionFilesystemBuilder.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/TraceStack.h"
#include "disk/PartitionNodeGeneric.h"
#include "dosenv/DosBootConfiguration.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FatType.h"
#include "filesystem/FilesystemFormatter.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Service {

using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;
using Filesystem::StreamId;
using Filesystem::StreamPtr;

namespace {

// The most one read from a host file asks for.
constexpr uint64_t kCopyChunk = 4u << 20;
constexpr unsigned kBootTemplateBytes = 512;

// Partition node roles and formats of a file-backed filesystem.
constexpr int kRoleFilesystem = 2;
constexpr int kFormatFloppyImage = 3;
constexpr int kFormatVirtualPartition = 4;

// The error's text without the line end that printing adds.
std::string errorText(const FilesystemError& error) {
    std::ostringstream out;
    error.print(out);
    std::string text = out.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Storing the text and returning the code in one call lets a failure point do both in its return
// statement.
int fail(int code, const std::string& lastError) {
    setLastErrorText(lastError);
    return code;
}

// A full volume gets a code of its own, so the caller can tell lack of space from other write
// errors.
int writeFailure(const FilesystemError& error, const std::string& name) {
    return fail(error.code() == FilesystemError::VolumeFull ? Result::partitionFull : Result::targetNotWritten, name);
}

// 0, or the code of a boot sector file that exists but cannot be read. A missing file leaves
// `bootTemplate` empty.
int readBootTemplate(const std::string& path, std::vector<uint8_t>& bootTemplate) {
    bootTemplate.clear();
    // The boot sector file is optional: an empty path or a file whose attributes cannot be read
    // counts as success with an empty template.
    if (path.empty() || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return Result::success;
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) return fail(Result::bootSectorFileUnreadable, path);
    bootTemplate.resize(kBootTemplateBytes);
    DWORD done = 0;
    if (file->readNoThrow(kBootTemplateBytes, bootTemplate.data(), &done))
        return fail(Result::bootSectorFileUnreadable, path);
    // Drops the zero bytes that resize() added beyond what was read: a file of 300 bytes gives a
    // template of 300, and a longer file gives its first 512.
    bootTemplate.resize(done);
    return Result::success;
}

// A host file read in order for a file's new content; a read failure throws.
class HostFileSource : public Filesystem::ContentSource {
public:
    // Keeps only a reference, so the opened file must outlive this object.
    explicit HostFileSource(Win32::Win32File& file) : file_(file) {}
    uint64_t read(void* buffer, uint64_t count) override {
        if (ended_) return 0;
        // The cap also keeps the value within a DWORD. A caller may therefore get less than it
        // asked for before the end: 10 MiB requested from a 10 MiB file arrives as 4, 4 and 2 MiB
        // if it keeps asking for 10, and only a return of 0 means the end.
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(count, kCopyChunk));
        uint64_t n = file_.read(want, buffer);
        // A file reads short only at its end: the next read would only say so.
        ended_ = n < want;
        return n;
    }
    // Offers the raw handle with the current position and the bytes left from there, for a copy
    // that bypasses read().
    HANDLE hostFile(uint64_t& position, uint64_t& remaining) override {
        position = file_.tell();
        uint64_t length = file_.getLength();
        // The subtraction is unsigned and would wrap to a huge count if the position were past the
        // end, hence the comparison.
        remaining = length > position ? length - position : 0;
        return file_.getHandle();
    }
    // Moves on from the current position, so a following read() continues after the skipped bytes.
    void skip(uint64_t count) override { file_.seek(static_cast<int64_t>(count), FILE_CURRENT); }

private:
    Win32::Win32File& file_;
    // Set by the first short read; from then on read() returns 0 without touching the file.
    bool ended_ = false;
};

}  // namespace

std::string withCrLfLineEnds(const std::string& text) {
    std::string out;
    // Leaves room for one added carriage return per 16 characters; a text with more line feeds
    // only makes the string grow.
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        // Looks back in the input, not the output, so "a\n\nb" becomes "a\r\n\r\nb" while an
        // existing "\r\n" passes unchanged. A carriage return without a line feed is kept as it
        // is.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

int createAndMountFileSystem(const std::string& partitionFile, Filesystem::FileBasedFilesystemPtr& filesystem,
                             uint64_t fileOffset, const std::string& bootSectorFile, bool floppy) {
    VARNO_TRACE("PartitionFilesystemBuilder", "createAndMountFileSystem");
    std::string rest;
    Core::CountedPtr<Filesystem::Win32LfoFilesystem> host = Filesystem::Win32LfoFilesystem::make(partitionFile, rest);
    if (!host) return Result::filesystemNotCreated;
    // Nothing here creates the file: it must already exist, and `rest` is its path within the host
    // filesystem object made above.
    Filesystem::LfoStreamPtr stream = host->openFileIfFound(Filesystem::LfoPath::fromString(Utilities::wide(rest)),
                                                            Filesystem::LfoStream::ReadWriteOpenExisting,
                                                            Filesystem::LfoStream::ShareDefault, 0);
    if (!stream) return Result::filesystemNotCreated;

    Disk::BlockDevicePtr device;
    if (floppy) {
        // The 1.44 MB layout: 18 sectors on 2 sides of 80 tracks make 2880 sectors, or 1,474,560
        // bytes. The `fileOffset` argument plays no part for a floppy.
        device = Disk::BlockDevicePtr(new Filesystem::BlockDeviceFile(stream, 512, 18, 2, 0, 0, 2880, 1));
    } else {
        // The geometry and sector range must already be in the process state. The end is the
        // sector after the last one, so a start of 16065 and an end of 32130 give a length of
        // 16065 sectors; an end below the start would wrap.
        const VirtualPartitionState& s = virtualPartitionState();
        device = Disk::BlockDevicePtr(new Filesystem::BlockDeviceFile(stream, s.bytesPerSector, s.sectorsPerTrack, s.heads,
                                                     s.partitionStartSector, fileOffset,
                                                     s.partitionEndSector - s.partitionStartSector, 0));
    }
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(
        device, kRoleFilesystem, floppy ? kFormatFloppyImage : kFormatVirtualPartition, std::string()));

    std::vector<uint8_t> bootTemplate;
    // Done before formatting, so an unreadable boot sector file fails while the partition's old
    // content is still untouched.
    if (int code = readBootTemplate(bootSectorFile, bootTemplate)) return code;

    FilesystemError error;
    if (!Filesystem::FilesystemFormatter::instance().format(
            error, node, false,
            Filesystem::typeNumber(floppy ? Filesystem::FatType::Fat12 : Filesystem::FatType::Fat16),
            WString(), 0, 0, bootTemplate)) {
        traceMessage("Format Failed:\n%s\n", errorText(error).c_str());
        setLastErrorText("Unable to create the filesystem");
        traceMessage("Failed to create the filesystem");
        return Result::filesystemNotCreated;
    }
    // Mounts through the node that was just formatted, so both steps work on the same device and
    // range.
    filesystem = Filesystem::FilesystemMounter::instance().mount(error, node, false, Filesystem::MountMode::Writable,
                                                                 Filesystem::MountForce::None);
    return filesystem ? Result::success : Result::filesystemNotMounted;
}

int writeConfigurationToPartition(const DosBootConfiguration& configuration, const DirectoryEntryPtr& root) {
    VARNO_TRACE("PartitionFilesystemBuilder", "writeConfigurationToPartition");
    std::vector<FileToCopy> copies;
    configuration.getFilesToCopy(copies);
    for (const FileToCopy& copy : copies) {
        // A copy, because getFilesParentDir cuts the string down to its last component.
        std::string name = copy.destination;
        DirectoryEntryPtr parent;
        if (int code = getFilesParentDir(root, name, parent)) return code;
        traceMessage("Copying %s as %s", copy.source.c_str(), name.c_str());
        if (int code = copyHostFileToPartition(parent, copy.source, name)) return code;
    }
    // Written after the copies, so an appending entry can extend a file that was copied just
    // before.
    std::vector<FileToWrite> writes;
    configuration.getFilesToWrite(writes);
    for (const FileToWrite& write : writes) {
        traceMessage("Writing");
        std::string name = write.name;
        DirectoryEntryPtr parent;
        if (int code = getFilesParentDir(root, name, parent)) return code;
        traceMessage("%s", name.c_str());
        if (int code = writeTextFileToPartition(parent, write.content, name, write.append)) return code;
    }
    if (int code = writeTextFileToPartition(root, configuration.getAutoexecText(), "AUTOEXEC.BAT", false)) return code;
    return writeTextFileToPartition(root, configuration.getConfigText(), "CONFIG.SYS", false);
}

int getFilesParentDir(const DirectoryEntryPtr& root, std::string& path, DirectoryEntryPtr& parent) {
    VARNO_TRACE("PartitionFilesystemBuilder", "getFilesParentDir");
    traceMessage("getFilesParentDir - %s", path.c_str());
    parent = root;
    // One leading backslash is skipped, so "\A\FILE" and "A\FILE" lead to the same place.
    size_t start = !path.empty() && path[0] == '\\' ? 1 : 0;
    // For "\A\B\FILE" the search starts at 1 and finds separators at 2 and 4, giving "A" and "B";
    // `start` ends at 5, where "FILE" begins. A path without a separator skips the loop and leaves
    // `parent` at the root.
    for (size_t separator; (separator = path.find('\\', start)) != std::string::npos; start = separator + 1) {
        std::string component = path.substr(start, separator - start);
        DirectoryEntryPtr child;
        // A failed open stores the component as the last-error text even if the directory is then
        // created, so that text has a meaning only together with a failure code.
        if (openPartitionDirectory(parent, component, child) != Result::success) {
            traceMessage("Directory %s not found - creating it", component.c_str());
            if (int code = createPartitionDirectory(parent, component)) return code;
            // Creating returns only a code, so the new directory is opened to get its entry.
            if (int code = openPartitionDirectory(parent, component, child)) return code;
        }
        parent = child;
    }
    // Shortened only at the end: when a directory cannot be created or opened, the caller still
    // has the full path.
    path = path.substr(start);
    return Result::success;
}

namespace {

// The copy once the host file is open; `name` is the entry's name as the last-error text gives it.
int copyOpenedFile(Win32::Win32File& source, const DirectoryEntryPtr& directory, const WString& wideName,
                   const std::string& name) {
    FilesystemError error;
    // Only the file of this very name is replaced; another whose alias reads the same stays.
    DirectoryEntryPtr entry = directory->find(error, wideName);
    // A missing entry is the normal case for a new file; any other lookup error stops the copy
    // before something is changed.
    if (error.failed() && error.code() != FilesystemError::DoesNotExist) return fail(Result::targetNotRemoved, name);
    if (entry && !entry->isNamed(wideName)) entry.reset();
    if (entry && entry->isDirectory()) {
        // An empty directory of the name gives way to the file; one with content stays.
        WString own = entry->getName();
        entry.reset();
        directory->deleteChild(error, own);
        if (error.failed()) return fail(Result::targetNotRemoved, name);
    }
    // Recorded before createFile fills `entry`, because afterwards a new entry and a replaced one
    // look alike.
    const bool created = !entry;
    // A lookup that found nothing has left its error set, which the checks below would take for a
    // failure of their own.
    error.clear();
    if (created) {
        entry = directory->createFile(error, wideName);
        traceMessage("created filede");
        if (error.failed() || !entry) return fail(Result::targetNotCreated, name);
        if (entry->isDirectory()) return fail(Result::targetIsDirectory, name);
    }
    // A failed copy leaves no partial file behind: a new entry goes again, a replaced one
    // keeps its old content.
    auto removeCreated = [&]() {
        if (!created) return;
        // A separate error object keeps `error` as the write left it, since the result code is
        // chosen from it after the cleanup.
        FilesystemError ignored;
        WString own = entry->getName();
        entry.reset();
        directory->deleteChild(ignored, own);
    };
    HostFileSource content(source);
    try {
        entry->replaceContent(error, content);
    } catch (...) {
        // An exception from the cleanup is swallowed here, so that the throw below passes on the
        // one that stopped the copy.
        try {
            removeCreated();
        } catch (...) {
        }
        throw;
    }
    // Failures reported through `error` instead of an exception need the same cleanup.
    if (error.failed()) {
        removeCreated();
        return writeFailure(error, name);
    }
    return Result::success;
}

}  // namespace

int copyHostFileToPartition(const DirectoryEntryPtr& directory, const std::string& hostFile, const std::string& name) {
    VARNO_TRACE("PartitionFilesystemBuilder", "copyHostFileToPartition");
    traceMessage("Copying file:%s", hostFile.c_str());
    // The source is opened before the partition is touched, so a missing host file leaves an
    // existing target as it was.
    Core::CountedPtr<Win32::Win32File> source = Win32::Win32File::attemptOpen(
        hostFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!source) {
        traceMessage("Local file not found %s", hostFile.c_str());
        return fail(Result::hostFileNotOpened, hostFile);
    }
    return copyOpenedFile(*source, directory, Utilities::wide(name), name);
}

int copyHostFileToPartition(const DirectoryEntryPtr& directory, const WString& hostFile, const WString& name) {
    VARNO_TRACE("PartitionFilesystemBuilder", "copyHostFileToPartition");
    Utilities::StringConverter& acp = Utilities::getProcessStringConverter();
    Core::CountedPtr<Win32::Win32File> source = Win32::Win32File::attemptOpen(
        hostFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The ANSI conversion serves only the last-error text; opening the file and naming the entry
    // use the UTF-16 strings, so characters outside the code page survive.
    if (!source) return fail(Result::hostFileNotOpened, acp.toNarrow(hostFile, nullptr));
    return copyOpenedFile(*source, directory, name, acp.toNarrow(name, nullptr));
}

int writeTextFileToPartition(const DirectoryEntryPtr& directory, const std::string& text, const std::string& name,
                             bool append) {
    VARNO_TRACE("PartitionFilesystemBuilder", "writeTextFileToPartition");
    const std::string content = withCrLfLineEnds(text);
    traceMessage("Writing a file to filesystem:");
    traceMessage("%s", content.c_str());
    traceMessage("%s", name.c_str());
    const WString wideName = Utilities::wide(name);
    FilesystemError error;
    DirectoryEntryPtr entry;
    if (append) {
        entry = directory->find(error, wideName);
        // Not finding the file is no failure when appending: the error is dropped and the file is
        // created below.
        error.clear();
    }
    if (!entry) {
        entry = directory->createFile(error, wideName);
        if (error.failed() || !entry) return fail(Result::targetNotCreated, name);
    }
    StreamPtr stream = entry->getStream(error, StreamId(StreamId::FileData), true);
    if (error.failed() || !stream) return fail(Result::targetNotWritten, name);
    // Writing at the current length puts the text after whatever the stream holds, which is what
    // makes appending work.
    uint64_t written = stream->writeAt(error, stream->getLength(), content.data(), content.size());
    if (error.failed()) return writeFailure(error, name);
    // A write can also stop short without an error; the comparison is with the converted text,
    // whose length includes the added carriage returns.
    if (written != content.size()) return fail(Result::targetNotWritten, name);
    return Result::success;
}

int createPartitionDirectory(const DirectoryEntryPtr& directory, const std::string& name) {
    VARNO_TRACE("PartitionFilesystemBuilder", "createPartitionDirectory");
    FilesystemError error;
    DirectoryEntryPtr created = directory->createDirectory(error, Utilities::wide(name));
    if (error.failed() || !created) return fail(Result::directoryNotCreated, name);
    return Result::success;
}

int openPartitionDirectory(const DirectoryEntryPtr& directory, const std::string& name, DirectoryEntryPtr& entry) {
    VARNO_TRACE("PartitionFilesystemBuilder", "openPartitionDirectory");
    FilesystemError error;
    DirectoryEntryPtr found = directory->find(error, Utilities::wide(name));
    // A failed lookup, a missing name and a plain file all give the same code, and `entry` keeps
    // its previous value.
    if (!found || !found->isDirectory()) return fail(Result::directoryMissing, name);
    entry = found;
    return Result::success;
}

}  // namespace Service
}  // namespace Varno
