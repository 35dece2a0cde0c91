// varnovp copy, mkdir and rm: changing what a FAT image holds, with the partition builder's
// operations and result codes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "platform/HostFileNames.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"
#include "platform/win32api.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;
using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;

// Host directory trees deeper than this are refused rather than followed.
constexpr unsigned kMaxTreeDepth = 32;

WString wide(const std::string& text) { return Utilities::getProcessStringConverter().toWide(text, nullptr); }

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

std::string baseName(const std::string& path) {
    std::string p = withoutTrailingSeparators(path);
    size_t cut = p.find_last_of("/\\:");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool isHostDirectory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct HostChild {
    std::string name;
    bool directory;
};

// The entries of a host directory, sorted by name so that images come out the same every time.
// A directory that cannot be listed (a path past the system's length limit, no access) is a
// failure: its files are never skipped without a word.
int hostChildren(const std::string& directory, std::vector<HostChild>& children) {
    children.clear();
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((directory + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return Result::success;  // a drive's empty root
        return failWith(Result::hostFileNotOpened, directory + ": cannot be listed (system error " +
                                                       std::to_string(code) + ")");
    }
    do {
        std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        children.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileA(find, &data));
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES)
        return failWith(Result::hostFileNotOpened, directory + ": listing failed (system error " +
                                                       std::to_string(code) + ")");
    std::sort(children.begin(), children.end(), [](const HostChild& a, const HostChild& b) { return a.name < b.name; });
    return Result::success;
}

// The directory `name` in `parent`, made when missing.
// A host directory's copy goes into the directory of its own name (ownName), never into another
// whose alias merely reads the same; a path the user typed may go through an alias.
int ensureDirectory(const DirectoryEntryPtr& parent, const std::string& name, DirectoryEntryPtr& directory,
                    bool ownName = false) {
    if (Service::openPartitionDirectory(parent, name, directory) == Result::success &&
        (!ownName || directory->isNamed(wide(name))))
        return Result::success;
    if (int code = Service::createPartitionDirectory(parent, name)) return code;
    return Service::openPartitionDirectory(parent, name, directory);
}

// The directory a partition path names, made with its parents when missing.
int ensurePath(const DirectoryEntryPtr& root, const std::vector<std::string>& components, DirectoryEntryPtr& directory) {
    directory = root;
    for (const std::string& c : components) {
        DirectoryEntryPtr next;
        if (int code = ensureDirectory(directory, c, next)) return code;
        directory = next;
    }
    return Result::success;
}

int copyTreeIn(const DirectoryEntryPtr& into, const std::string& hostDirectory, unsigned depth, Progress& progress) {
    if (depth > kMaxTreeDepth) return failWith(Result::directoryNotCreated, hostDirectory + ": tree too deep");
    std::vector<HostChild> children;
    if (int code = hostChildren(hostDirectory, children)) return code;
    for (const HostChild& child : children) {
        std::string hostPath = hostDirectory + "\\" + child.name;
        if (child.directory) {
            DirectoryEntryPtr sub;
            if (int code = ensureDirectory(into, child.name, sub, true)) return code;
            if (int code = copyTreeIn(sub, hostPath, depth + 1, progress)) return code;
        } else {
            progress.step(hostPath);
            if (int code = Service::copyHostFileToPartition(into, hostPath, child.name)) return code;
        }
    }
    return Result::success;
}

int copyIn(ImageVolume& volume, const std::vector<std::string>& sources, const std::string& destination) {
    std::vector<std::string> target = imagePathComponents(destination);
    DirectoryEntryPtr existing;
    bool intoDirectory = findImageEntry(volume.root(), target, existing) == Result::success && existing->isDirectory();
    bool single = sources.size() == 1 && !isHostDirectory(sources[0]);
    Progress progress("copied");
    if (single && !intoDirectory) {
        // One file to a new name.
        if (target.empty()) return failWith(Result::targetNotCreated, destination);
        std::string name = target.back();
        target.pop_back();
        DirectoryEntryPtr parent;
        if (int code = ensurePath(volume.root(), target, parent)) return code;
        progress.step(sources[0]);
        return Service::copyHostFileToPartition(parent, sources[0], name);
    }
    DirectoryEntryPtr into;
    if (int code = ensurePath(volume.root(), target, into)) return code;
    for (const std::string& source : sources) {
        std::string hostPath = withoutTrailingSeparators(source);
        if (isHostDirectory(hostPath)) {
            DirectoryEntryPtr sub;
            if (int code = ensureDirectory(into, baseName(hostPath), sub, true)) return code;
            if (int code = copyTreeIn(sub, hostPath, 0, progress)) return code;
        } else {
            progress.step(hostPath);
            if (int code = Service::copyHostFileToPartition(into, hostPath, baseName(hostPath))) return code;
        }
    }
    return Result::success;
}

// Refuses a host path already holding a symbolic link: the copy would write where the link
// points, which may be anywhere.
int refuseLinkAt(const std::string& hostPath) {
    DWORD attributes = GetFileAttributesA(hostPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return failWith(Result::targetNotCreated, hostPath + ": is a symbolic link, not followed (remove it first)");
    return Result::success;
}

int copyFileOut(const DirectoryEntryPtr& entry, const std::string& source, const std::string& hostPath) {
    if (entry->isDirectory()) return failWith(Result::targetIsDirectory, source);
    if (int code = refuseLinkAt(hostPath)) return code;
    FilesystemError error;
    Filesystem::StreamPtr stream = entry->getStream(error, Filesystem::StreamId(), false);
    if (!stream) return failWith(Result::targetNotWritten, source + ": cannot be read");
    Core::CountedPtr<Win32::Win32File> out = Win32::Win32File::attemptOpen(
        hostPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!out) return failWith(Result::targetNotCreated, hostPath);
    std::vector<uint8_t> buffer(65536);
    for (uint64_t at = 0, length = stream->getLength(); at < length;) {
        uint64_t n = stream->readAt(error, at, buffer.data(), buffer.size());
        if (error.failed() || n == 0)
            return failWith(Result::targetNotWritten, source + ": " + Filesystem::filesystemErrorText(error.code()));
        DWORD done = 0;
        if (out->writeNoThrow(static_cast<DWORD>(n), buffer.data(), &done) || done != n)
            return failWith(Result::targetNotWritten, hostPath);
        at += n;
    }
    return Result::success;
}

// Copy-out goes on past entries whose names cannot be host names; they are counted and the
// command fails at the end.
struct CopyOutState {
    Progress progress{"copied"};
    unsigned refused = 0;
};

// The host path for an image entry inside `hostDirectory`, or false (with a message) when the
// entry's name would leave that directory or name a device.
bool hostPathFor(const std::string& hostDirectory, const std::string& name, const std::string& source,
                 CopyOutState& state, std::string& hostPath) {
    std::string why = Win32::hostFileNameRefusal(name);
    if (!why.empty()) {
        std::fprintf(stderr, "varnovp copy: %s: not copied: the name \"%s\" cannot be a host file name (%s)\n",
                     Win32::escapedForTerminal(source).c_str(), Win32::escapedForTerminal(name).c_str(), why.c_str());
        ++state.refused;
        return false;
    }
    hostPath = withoutTrailingSeparators(hostDirectory) + "\\" + name;
    return true;
}

int copyOut(ImageVolume& volume, const std::vector<std::string>& sources, const std::string& destination) {
    bool intoDirectory = isHostDirectory(destination);
    if (sources.size() > 1 && !intoDirectory)
        return failWith(Result::directoryMissing, destination + ": not a directory");
    CopyOutState state;
    for (const std::string& source : sources) {
        if (!isImagePath(source)) return failWith(Result::hostFileNotOpened, source + ": not a path in the image (::/...)");
        std::vector<std::string> path = imagePathComponents(source);
        DirectoryEntryPtr entry;
        if (int code = findImageEntry(volume.root(), path, entry)) return code;
        if (path.empty()) return failWith(Result::targetIsDirectory, source);
        std::string hostPath = destination;
        if (intoDirectory && !hostPathFor(destination, entryName(*entry), source, state, hostPath)) continue;
        state.progress.step(source);
        if (int code = copyFileOut(entry, source, hostPath)) return code;
    }
    if (state.refused)
        return failWith(Result::targetNotCreated, std::to_string(state.refused) + " name" +
                                                      (state.refused == 1 ? "" : "s") +
                                                      " of the image refused as host file names (see above)");
    return Result::success;
}

int runCopy(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("copy", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("copy", args.positional, 3, SIZE_MAX)) return kUsageError;
    const std::string image = args.positional[0];
    const std::string destination = args.positional.back();
    std::vector<std::string> sources(args.positional.begin() + 1, args.positional.end() - 1);
    bool in = isImagePath(destination);
    for (const std::string& s : sources)
        if (isImagePath(s) == in) {
            std::fprintf(stderr, "varnovp copy: copy host files into the image (DESTINATION ::/...) or image files "
                                 "out of it (SOURCES ::/...), not both\n");
            return kUsageError;
        }
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(image, in)) return code;
        int code = in ? copyIn(volume, sources, destination) : copyOut(volume, sources, destination);
        volume.close();
        return code;
    });
}

int runMkdir(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("mkdir", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("mkdir", args.positional, 2, SIZE_MAX)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], true)) return code;
        for (size_t i = 1; i < args.positional.size(); ++i) {
            DirectoryEntryPtr directory;
            if (int code = ensurePath(volume.root(), imagePathComponents(args.positional[i]), directory)) return code;
        }
        volume.close();
        return Result::success;
    });
}

int removeTree(const DirectoryEntryPtr& directory, unsigned depth) {
    if (depth > 64) return failWith(Result::targetNotRemoved, entryName(*directory) + ": tree too deep");
    for (const DirectoryEntryPtr& child : directoryChildren(directory)) {
        if (child->isDirectory())
            if (int code = removeTree(child, depth + 1)) return code;
        FilesystemError error;
        std::string name = entryName(*child);
        directory->deleteChild(error, wide(name));
        if (error.failed()) return failWith(Result::targetNotRemoved, name + ": " + Filesystem::filesystemErrorText(error.code()));
    }
    return Result::success;
}

int runRm(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("rm", arguments, {}, {"recursive"}, args)) return kUsageError;
    if (!checkCount("rm", args.positional, 2, SIZE_MAX)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], true)) return code;
        for (size_t i = 1; i < args.positional.size(); ++i) {
            std::vector<std::string> path = imagePathComponents(args.positional[i]);
            if (path.empty()) return failWith(Result::targetNotRemoved, args.positional[i] + ": the root stays");
            DirectoryEntryPtr entry, parent;
            if (int code = findImageEntry(volume.root(), path, entry)) return code;
            std::string name = path.back();
            path.pop_back();
            findImageEntry(volume.root(), path, parent);
            if (entry->isDirectory() && args.has("recursive"))
                if (int code = removeTree(entry, 0)) return code;
            FilesystemError error;
            parent->deleteChild(error, wide(name));
            if (error.failed())
                return failWith(Result::targetNotRemoved, name + ": " + Filesystem::filesystemErrorText(error.code()));
        }
        volume.close();
        return Result::success;
    });
}

const Subcommand copy = {
    "copy", "IMAGE SOURCE... DESTINATION", "copy host files and trees into a FAT image, or files out of it",
    "Paths inside IMAGE start with :: (::/DIR/FILE). Into the image: SOURCE are host files or\n"
    "directories (copied with their whole tree) and DESTINATION is an image directory, made with\n"
    "its parents when missing, or, for one file, the file's new path. Out of the image: SOURCE are\n"
    "image files and DESTINATION is a host file, or a host directory for several. A file of the\n"
    "same name is replaced.\n",
    runCopy};
const Subcommand mkdir = {"mkdir", "IMAGE PATH...", "make directories in a FAT image",
                          "Makes each directory PATH, with its missing parents, in the FAT volume in IMAGE.\n", runMkdir};
const Subcommand rm = {"rm", "[--recursive] IMAGE PATH...", "remove files and directories from a FAT image",
                       "Removes each file or empty directory PATH from the FAT volume in IMAGE; with --recursive,\n"
                       "directories go with everything in them.\n",
                       runRm};
SubcommandRegistration registrations[] = {SubcommandRegistration(copy), SubcommandRegistration(mkdir),
                                          SubcommandRegistration(rm)};

}  // namespace

}  // namespace Cli
}  // namespace Varno
