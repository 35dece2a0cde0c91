/*
 * Opens a FAT volume inside a host image file and resolves paths in it, the steps that the image
 * subcommands share. ImageVolume::open locates the volume, wraps its byte range as a block device
 * and a partition node, and mounts that; findImageEntry and directoryChildren then work on entries
 * of the mounted volume. Expected failures go through failWith, which stores the text and hands
 * the code back, so that a caller can return it at once and runImageCommand prints it at the end.
 * A writable volume needs close() before the command reports success, since that is where cached
 * writes are pushed out.
 */
#include "cli/ImageVolume.h"

#include <algorithm>
#include <cstdio>

#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "core/BootSignature.h"
#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/ConsoleStream.h"
#include "platform/StringConverter.h"
#include "service/CallFrame.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;
namespace Result = Service::Result;

int runImageCommand(const std::function<int()>& body) {
    // The printing waits until runExport has returned, because a failure thrown inside the body
    // becomes a code and a last-error text only there.
    int code = Service::runExport(Service::FrameKind::noReport, Result::abortReported, [&] { return body(); });
    if (code != 0) printFailure(code);
    return code;
}

int failWith(int code, const std::string& text) {
    // The library keeps its texts in the ANSI code page; the command's own texts are kept as
    // written too, so that printing them loses no character that page lacks.
    Service::setLastErrorText(Utilities::getProcessStringConverter().toNarrow(
        [&] {
            WString wide;
            fromLocale(text, wide);
            return wide;
        }(),
        nullptr));
    setCommandErrorText(text);
    return code;
}

int openImageStream(const std::string& image, bool writable, Filesystem::LfoStreamPtr& stream) {
    std::string ansi, problem, rest;
    if (!localeToAnsi(image, ansi, problem)) return failWith(Result::filesystemNotCreated, image + ": " + problem);
    // The filesystem is chosen from the ANSI path, and `rest` comes back as the part to open on
    // it. A missing filesystem and a missing file both leave `stream` unset and end in the same
    // message below.
    Core::CountedPtr<Filesystem::Win32LfoFilesystem> host = Filesystem::Win32LfoFilesystem::make(ansi, rest);
    if (host)
        stream = host->openFileIfFound(
            Filesystem::LfoPath::fromString(Utilities::wide(rest)),
            writable ? Filesystem::LfoStream::ReadWriteOpenExisting : Filesystem::LfoStream::ReadOpenExisting,
            Filesystem::LfoStream::ShareDefault, 0);
    if (!stream) return failWith(Result::filesystemNotCreated, image + ": no such image file");
    // One writer per image: a second one would interleave its table updates with ours.
    if (writable && !stream->lockWriter()) {
        // The caller must not be left holding a writable stream without the writer lock, so it is
        // dropped before the failure is told.
        stream = Filesystem::LfoStreamPtr();
        return failWith(Result::filesystemNotCreated,
                        image + ": in use by another process that writes it; nothing was changed");
    }
    return Result::success;
}

int ImageVolume::open(const std::string& image, bool writable) {
    Filesystem::LfoStreamPtr stream;
    ImageLocation location;
    int failure = Result::success;
    auto readSector = [&](const std::string& path, uint64_t offset, unsigned char* sector) {
        // The first sector asked for opens the image; later calls reuse that stream and ignore
        // `path`. The code is kept in `failure` because the callback itself can only answer true
        // or false.
        if (!stream && (failure = openImageStream(path, writable, stream)) != Result::success) return false;
        stream->setPos(offset);
        return stream->read(sector, 512) == 512;
    };
    // A nonzero `failure` means the image could not be opened, and its text is already set; any
    // other refusal counts as a usage error.
    if (!locateImage(image, location, readSector)) return failure ? failure : kUsageError;
    // If no sector was asked for while locating the volume, the image has not been opened yet.
    if (!stream)
        if (int code = openImageStream(location.path, writable, stream)) return code;
    // The volume's own sector size and geometry, so that the engine sees the disk it was made for.
    uint8_t sector[512] = {0};
    stream->setPos(location.offset);
    uint64_t got = stream->read(sector, sizeof sector);
    // A short read gives 0, which the check below turns into 512, as it does any size other than
    // the four accepted ones.
    uint64_t bytesPerSector = got == sizeof sector ? le16(sector + Filesystem::Bpb::BytesPerSector) : 0;
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
        bytesPerSector = 512;
    uint64_t sectorsPerTrack = le16(sector + Filesystem::Bpb::SectorsPerTrack);
    uint64_t heads = le16(sector + Filesystem::Bpb::Heads);
    // A zero in either field makes the geometry unusable, so both are replaced as a pair, even
    // when only one of them is zero. The buffer starts zeroed, so a sector that could not be read
    // ends up here too.
    if (sectorsPerTrack == 0 || heads == 0) sectorsPerTrack = 63, heads = 255;
    Disk::BlockDevicePtr device(new Filesystem::BlockDeviceFile(stream, bytesPerSector, sectorsPerTrack, heads, 0,
                                                                location.offset, location.length / bytesPerSector, 0));
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, 4, image));
    FilesystemError error;
    filesystem_ = Filesystem::FilesystemMounter::instance().mount(
        error, node, false, writable ? Filesystem::MountMode::Writable : Filesystem::MountMode::ReadOnly,
        writable ? Filesystem::MountForce::None : Filesystem::MountForce::EvenIfDirty);
    if (!filesystem_) {
        // The offset is named only for a volume that starts inside the image. At offset 0, a full
        // sector with a boot signature and a nonzero type byte in the first partition entry (byte
        // 446 + 4 = 450) points to a partition table, hence the hint in the message.
        std::string where = location.offset ? " at byte " + std::to_string(location.offset) : std::string();
        return failWith(Result::filesystemNotMounted,
                        image + ": no FAT volume" + where + " (" + error.text() +
                            (location.offset == 0 && got == sizeof sector && hasBootSignature(sector) &&
                                     sector[446 + 4] != 0
                                 ? "; this looks like a partitioned disk: try --partition 1 or IMAGE@@OFFSET"
                                 : "") +
                            ")");
    }
    return Result::success;
}

void ImageVolume::close() {
    // Without a mounted volume, or on a second call, filesystem_ is null and nothing happens. A
    // read-only mount has nothing to write out and is just released.
    if (filesystem_ && filesystem_->getMountType() != Filesystem::MountMode::ReadOnly) {
        // On the disk before the command reports success; a failure here is the command's.
        Filesystem::FatFilesystem* fat = dynamic_cast<Filesystem::FatFilesystem*>(filesystem_.get());
        if (fat)
            fat->barrier(true);
        else
            filesystem_->flush();
    }
    filesystem_.reset();
}

// compare() clips the range to the text's length, so an empty string or a single colon gives false
// and does not throw.
bool isImagePath(const std::string& text) { return text.compare(0, 2, "::") == 0; }

std::vector<std::string> imagePathComponents(const std::string& text) {
    std::vector<std::string> components;
    std::string current;
    // Runs one step past the last character, so that the end of the text closes the last component
    // just as a slash does. "::/DOS//./A.TXT" gives DOS and A.TXT; ".." is kept as a component.
    for (size_t i = isImagePath(text) ? 2 : 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            if (!current.empty() && current != ".") components.push_back(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    return components;
}

// No components give an empty string, not a lone backslash; DOS and A.TXT give \DOS\A.TXT.
std::string partitionPath(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& c : components) path += "\\" + c;
    return path;
}

int findImageEntry(const DirectoryEntryPtr& root, const std::vector<std::string>& components, DirectoryEntryPtr& entry) {
    // `entry` moves down one level per component, so after a failure it holds the last entry
    // reached; callers have to go by the returned code.
    entry = root;
    for (const std::string& name : components) {
        // Tested before a name is looked up, not after it is found, so a file is a valid result as
        // the last component and fails only when another name follows.
        if (!entry->isDirectory())
            return failWith(Result::directoryMissing, entryName(*entry) + " is a file, so it holds no " + name);
        WString wide;
        std::string problem;
        if (!fromLocale(name, wide, &problem)) return failWith(Result::directoryMissing, "a path in the image: " + problem);
        FilesystemError error;
        DirectoryEntryPtr child = entry->find(error, wide);
        if (!child) return failWith(Result::directoryMissing, name + ": no such file or directory in the image");
        entry = child;
    }
    return Result::success;
}

std::string entryName(const Filesystem::DirectoryEntry& entry) {
    return toLocale(entry.getName());
}

std::vector<DirectoryEntryPtr> directoryChildren(const DirectoryEntryPtr& directory) {
    std::vector<DirectoryEntryPtr> children;
    FilesystemError error;
    Filesystem::DirectoryIteratorPtr it = directory->getIterator(error, VARNO_W("*"));
    if (!it) return children;
    while (!it->atEnd()) {
        DirectoryEntryPtr child = it->get(error);
        if (!child) break;
        WString name = child->getName();
        // The dot entries are short-named directories; a long name ".." is another tool's file.
        bool dot = (name == VARNO_W(".") || name == VARNO_W("..")) && child->isDirectory() && !child->hasLongName();
        if (!dot) children.push_back(child);
        // False can mean the end of the directory or a failed step; `error`, checked after the
        // loop, tells the two apart.
        if (!it->positionAtNext(error)) break;
    }
    // A listing cut short (a directory longer than the engine reaches) is a failure, not a
    // shorter directory.
    if (error.failed())
        throw Core::XRuntimeGeneric(VARNO_HERE, Core::ErrorPtr(new Core::ErrorString(
                                                    Utilities::getProcessStringConverter().toNarrow(directory->getName(), nullptr) +
                                                    ": the listing stopped short: " + error.text())));
    return children;
}

}  // namespace Cli
}  // namespace Varno
