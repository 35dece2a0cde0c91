// varnovp copy, mkdir and rm: changing what a FAT image holds, with the partition builder's
// operations and result codes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/LocaleText.h"
#include "cli/Progress.h"
#include "cli/Subcommand.h"
#include "filesystem/FatNames.h"
#include "platform/HostFileNames.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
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

// Host paths are handled in UTF-16 throughout, so that a name the ANSI code page cannot hold
// still reaches the host file system.
const WCHAR kSeparator = '\\';

// The path comes in by value and is trimmed in place. Both separators count, so "C:\out\/" becomes
// "C:\out". The size test keeps the last character, so a bare "/" stays as it is and an empty path
// stays empty.
WString withoutTrailingSeparators(WString path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Trimming has to come before the search: for "C:\games\" the last separator is the final
// character, and cutting there would give an empty name instead of "games". The colon is a cut
// point too, so the drive-relative "C:file.txt" yields "file.txt".
WString baseName(const WString& path) {
    WString p = withoutTrailingSeparators(path);
    size_t cut = p.find_last_of(VARNO_W("/\\:"));
    return cut == WString::npos ? p : p.substr(cut + 1);
}

bool isHostDirectory(const WString& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit among them, so without the
    // first test a path that does not exist would pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// An argument in the locale's encoding as UTF-16, or the result code with the reason.
int wideArgument(const std::string& text, WString& wide) {
    std::string problem;
    // Callers write `if (int code = ...) return code;`, here and for the other int functions
    // below, so any nonzero value is a failure and Result::success has to stay 0.
    if (!fromLocale(text, wide, &problem)) return failWith(kUsageError, text + ": " + problem);
    return Result::success;
}

// One entry of a host listing. The size is taken from the listing itself, which lets hostBytes add
// up files without a second lookup; for directories it is not used.
struct HostChild {
    WString name;
    bool directory;
    uint64_t size;
};

// The entries of a host directory, sorted by name so that images come out the same every time.
// A directory that cannot be listed is an error, never an empty one.
int hostChildren(const WString& directory, std::vector<HostChild>& children) {
    // The caller's vector is emptied first, so an early return never leaves entries of an earlier
    // listing in it.
    children.clear();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((directory + kSeparator + VARNO_W("*")).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // Counted as an empty listing: children is already cleared, and there is no search handle
        // to close on this path.
        if (code == ERROR_FILE_NOT_FOUND) return Result::success;  // a drive's empty root
        return failWith(Result::hostFileNotOpened, toLocale(directory) + ": cannot be listed (system error " +
                                                       std::to_string(code) + ")");
    }
    do {
        WString name = data.cFileName;
        // Without this test, copyTreeIn and hostBytes would descend into the directory itself and
        // its parent until the depth limit stopped them.
        if (name == VARNO_W(".") || name == VARNO_W("..")) continue;
        // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by
        // 32 is undefined. A file with nFileSizeHigh 1 and nFileSizeLow 5 comes out as 4294967296
        // + 5 = 4294967301 bytes.
        children.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                            static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow});
    } while (FindNextFileW(find, &data));
    // The loop ends both at the end of the listing and on an error, and the last error code alone
    // tells them apart. It is read before FindClose, which could overwrite it.
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES)
        return failWith(Result::hostFileNotOpened, toLocale(directory) + ": listing failed (system error " +
                                                       std::to_string(code) + ")");
    // The comparison goes by UTF-16 code unit and not by locale, so "B" (0x42) sorts before "a"
    // (0x61) whatever the user's settings are.
    std::sort(children.begin(), children.end(), [](const HostChild& a, const HostChild& b) { return a.name < b.name; });
    return Result::success;
}

// The directory `name` in `parent`, made when missing.
// A host directory's copy goes into the directory of its own name (ownName), never into another
// whose alias merely reads the same; a path the user typed may go through an alias.
int ensureDirectory(const DirectoryEntryPtr& parent, const WString& name, DirectoryEntryPtr& directory,
                    bool ownName = false) {
    // On success `directory` is the found or newly made entry. A plain file under that name does
    // not satisfy the test below, so the code goes on to createDirectory and reports what that
    // answers.
    FilesystemError error;
    directory = parent->find(error, name);
    // For example, a host directory named PROGRA~1 may be answered by an image directory "Program
    // Files" with that alias. With ownName set, isNamed turns it down and a directory of its own
    // is created; a typed path accepts it.
    if (directory && directory->isDirectory() && (!ownName || directory->isNamed(name))) return Result::success;
    // The lookup may have left its failure in `error`. It is cleared so that the check after
    // createDirectory sees the creation's outcome alone.
    error.clear();
    directory = parent->createDirectory(error, name);
    if (error.failed() || !directory)
        return failWith(Result::directoryNotCreated, toLocale(name) + ": " + error.text());
    return Result::success;
}

// The directory an image path names, made with its parents when missing.
int ensurePath(const DirectoryEntryPtr& root, const std::vector<std::string>& components, DirectoryEntryPtr& directory) {
    // With no components the result is the root itself, and nothing is created.
    directory = root;
    for (const std::string& c : components) {
        // Components are converted one at a time, just before use, so directories made for earlier
        // components remain when a later one fails.
        WString name;
        if (int code = wideArgument(c, name)) return code;
        DirectoryEntryPtr next;
        if (int code = ensureDirectory(directory, name, next)) return code;
        directory = next;
    }
    return Result::success;
}

// Counts and shows the file under its name in the image, then leaves the copying to the library.
// The item is counted before the outcome is known; this does not distort the summary, because
// copyIn prints it on success only.
int copyFileIn(const DirectoryEntryPtr& into, const WString& hostPath, const WString& name, Progress& progress) {
    progress.item(toLocale(name));
    return Service::copyHostFileToPartition(into, hostPath, name);
}

// The bytes of the host files under `path`, for the progress bar's total: what cannot be listed
// counts nothing here; the copy itself reports it.
uint64_t hostBytes(const WString& path, unsigned depth = 0) {
    if (!isHostDirectory(path)) {
        WIN32_FIND_DATAW data;
        // Searching for the exact path gives the size from the directory entry, without opening
        // the file.
        HANDLE find = FindFirstFileW(path.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return 0;
        FindClose(find);
        return static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    }
    std::vector<HostChild> children;
    // The limit is the one copyTreeIn applies, so levels that the copy will refuse add nothing to
    // the total.
    if (depth > kMaxTreeDepth || hostChildren(path, children)) return 0;
    uint64_t bytes = 0;
    // The recursion is for directories; files use the size that hostChildren already fetched.
    for (const HostChild& child : children)
        bytes += child.directory ? hostBytes(path + kSeparator + child.name, depth + 1) : child.size;
    return bytes;
}

// Used for both directions. Only a count of exactly 1 takes the singular, so an empty tree reads
// "copied 0 files, ...".
std::string copySummary(const Progress& progress) {
    return "copied " + std::to_string(progress.items()) + (progress.items() == 1 ? " file, " : " files, ") +
           byteSize(progress.bytesDone());
}

// Copies the content of hostDirectory into `into`, which the caller has already found or made.
// Each subdirectory is ensured before its content is copied, and the first failure ends the whole
// walk, leaving in place what was copied so far.
int copyTreeIn(const DirectoryEntryPtr& into, const WString& hostDirectory, unsigned depth, Progress& progress) {
    // The top directory is depth 0, so levels 0 to 32 are copied and a directory at level 33 is
    // refused. The limit also ends a walk that a directory link has turned into a loop.
    if (depth > kMaxTreeDepth) return failWith(Result::directoryNotCreated, toLocale(hostDirectory) + ": tree too deep");
    std::vector<HostChild> children;
    if (int code = hostChildren(hostDirectory, children)) return code;
    for (const HostChild& child : children) {
        WString hostPath = hostDirectory + kSeparator + child.name;
        if (child.directory) {
            DirectoryEntryPtr sub;
            // The `true` asks for a directory that really bears this name, so two host directories
            // are not merged through a short alias.
            if (int code = ensureDirectory(into, child.name, sub, true)) return code;
            if (int code = copyTreeIn(sub, hostPath, depth + 1, progress)) return code;
        } else if (int code = copyFileIn(into, hostPath, child.name, progress)) {
            return code;
        }
    }
    return Result::success;
}

// One host file to a new name in the image.
int copyOneFileIn(ImageVolume& volume, const WString& source, std::vector<std::string> target,
                  const std::string& destination, Progress& progress) {
    // An empty target is the image's root, which leaves no last component to name the file with.
    if (target.empty()) return failWith(Result::targetNotCreated, destination);
    WString name;
    // The name is converted before ensurePath runs, so a name that cannot be converted fails
    // without leaving new parent directories behind.
    if (int code = wideArgument(target.back(), name)) return code;
    // What remains is the parent path: for components DOS, NEW.TXT the file is named NEW.TXT and
    // only DOS goes to ensurePath.
    target.pop_back();
    DirectoryEntryPtr parent;
    if (int code = ensurePath(volume.root(), target, parent)) return code;
    return copyFileIn(parent, source, name, progress);
}

// Host files and trees into the image directory `target`.
int copyAllIn(ImageVolume& volume, const std::vector<WString>& sources, const std::vector<std::string>& target,
              Progress& progress) {
    DirectoryEntryPtr into;
    // The destination is found or made once, before the first source, and serves all of them.
    if (int code = ensurePath(volume.root(), target, into)) return code;
    for (const WString& hostPath : sources) {
        if (isHostDirectory(hostPath)) {
            DirectoryEntryPtr sub;
            // A directory arrives under its own name and not as loose content: "C:\games" copied
            // to ::/BACKUP fills ::/BACKUP/games. copyTreeIn then starts at depth 0 for this
            // source.
            if (int code = ensureDirectory(into, baseName(hostPath), sub, true)) return code;
            if (int code = copyTreeIn(sub, hostPath, 0, progress)) return code;
        } else if (int code = copyFileIn(into, hostPath, baseName(hostPath), progress)) {
            return code;
        }
    }
    return Result::success;
}

// Chooses between giving one file a new path and copying into a directory. Whether the destination
// is an existing directory is settled first, before anything is created in the image.
int copyIn(ImageVolume& volume, const std::vector<std::string>& sources, const std::string& destination) {
    std::vector<std::string> target = imagePathComponents(destination);
    DirectoryEntryPtr existing;
    // `existing` is looked at only after the lookup succeeded; the order of the two operands
    // matters, because a failed lookup may leave the pointer empty.
    bool intoDirectory = findImageEntry(volume.root(), target, existing) == Result::success && existing->isDirectory();
    std::vector<WString> hostSources;
    // All sources are converted before the first copy, so an argument that cannot be converted
    // stops the command while the image is still unchanged.
    for (const std::string& source : sources) {
        WString wide;
        if (int code = wideArgument(source, wide)) return code;
        hostSources.push_back(withoutTrailingSeparators(wide));
    }
    // A source that does not exist also counts as a single file here, since isHostDirectory is
    // false for it; the copy then reports the failure.
    bool single = hostSources.size() == 1 && !isHostDirectory(hostSources[0]);
    // The library reports the file data it writes; the total is what the host files hold.
    Progress progress("copy");
    // Adding up the sizes walks every source tree an extra time, so it is done only when a bar is
    // displayed.
    if (progress.shown())
        for (const WString& hostPath : hostSources) progress.expect(hostBytes(hostPath));
    // With one file A.TXT and destination ::/DOS/B, an existing directory B receives
    // ::/DOS/B/A.TXT. Otherwise the file itself becomes B inside DOS. Several sources, or a
    // directory, make B a directory.
    int code = single && !intoDirectory ? copyOneFileIn(volume, hostSources[0], target, destination, progress)
                                        : copyAllIn(volume, hostSources, target, progress);
    if (code == Result::success) progress.end(copySummary(progress));
    return code;
}

// Refuses a host path already holding a symbolic link: the copy would write where the link
// points, which may be anywhere.
int refuseLinkAt(const WString& hostPath) {
    DWORD attributes = GetFileAttributesW(hostPath.c_str());
    // GetFileAttributesW describes the link and not what it points to, which is what makes this
    // test work. The attribute is set for other reparse points too, such as junctions, and these
    // are refused as well. A free name passes.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return failWith(Result::targetNotCreated,
                        toLocale(hostPath) + ": is a symbolic link, not followed (remove it first)");
    return Result::success;
}

// A taken name that is only another file's short alias (REPORT~1.TXT of "Report of May.txt")
// would replace that file: the copy of that name is refused and the file keeps its bytes.
int refuseAliasAt(const WString& hostPath) {
    WIN32_FIND_DATAW found;
    // The search matches short names as well as long ones but returns the long name in cFileName,
    // and that difference gives an alias away.
    HANDLE find = FindFirstFileW(hostPath.c_str(), &found);
    // Nothing is found under this name, so there is no file to protect.
    if (find == INVALID_HANDLE_VALUE) return Result::success;
    FindClose(find);
    size_t slash = hostPath.find_last_of(VARNO_W("\\/"));
    WString wanted = slash == WString::npos ? hostPath : hostPath.substr(slash + 1);
    WString own(found.cFileName);
    // Case is ignored because "readme.txt" and "README.TXT" name the same file on a
    // case-insensitive file system, and replacing that file is allowed. For REPORT~1.TXT the found
    // name is "Report of May.txt", the two differ, and the copy is refused.
    if (Filesystem::toUpperCopy(wanted) == Filesystem::toUpperCopy(own)) return Result::success;
    return failWith(Result::targetNotCreated, toLocale(hostPath) + ": is the short name of \"" +
                                                  toLocale(own) + "\" there, which is not replaced");
}

// One buffer for every file a command copies out, as large as the largest file needs up to
// 1 MiB: a fresh 64 KiB one per file cost more than copying a small file.
uint8_t* copyOutBuffer(uint64_t length, size_t& size) {
    // The buffer is shared by all calls: the returned pointer holds until a later call grows the
    // vector, and two copies must not use it at once.
    static std::vector<uint8_t> buffer;
    // The clamp is done in 64 bits before the cast, so a huge length cannot be truncated where
    // size_t is 32 bits. Length 0 gives 1, 200000 stays 200000, and 5 MiB gives 1048576.
    size_t wanted = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(length, 1u << 20)));
    if (buffer.size() < wanted) buffer.resize(wanted);
    // The full size is handed out, which may exceed this file's need: after a 300000-byte file, a
    // 10-byte file also gets 300000.
    size = buffer.size();
    return buffer.data();
}

// The host file for a copy, made new or replacing a file (never written through a link).
Core::CountedPtr<Win32::Win32File> openCopyTarget(const WString& hostPath, int& code) {
    // On return, `code` is success exactly when the pointer is set. On a failure the message has
    // already been issued, so the caller just passes the code on.
    code = Result::success;
    // The sharing mode is 0, so no one else can open the file while the copy is being written.
    auto open = [&](DWORD disposition) {
        return Win32::Win32File::attemptOpen(hostPath, GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                             nullptr);
    };
    // Most targets are new: a name that is free holds no link, so one call does.
    Core::CountedPtr<Win32::Win32File> out = open(CREATE_NEW);
    if (out) return out;
    // Read at once, since any further system call could replace the code that tells a taken name
    // from other failures.
    DWORD why = GetLastError();
    if (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS) {
        // Both checks have to come before CREATE_ALWAYS, which empties an existing file as it
        // opens it. After that, a refusal could no longer preserve the old content.
        if ((code = refuseLinkAt(hostPath)) != Result::success) return out;
        if ((code = refuseAliasAt(hostPath)) != Result::success) return out;
        out = open(CREATE_ALWAYS);
        if (out) return out;
    }
    code = failWith(Result::targetNotCreated, toLocale(hostPath) + ": cannot be created");
    return out;
}

int copyFileOut(const DirectoryEntryPtr& entry, const std::string& source, const WString& hostPath, Progress& progress) {
    // A caller that wants a tree uses copyTreeOut; here a directory is an error.
    if (entry->isDirectory()) return failWith(Result::targetIsDirectory, source);
    FilesystemError error;
    // The source stream is opened before the target, so an entry that cannot be read does not
    // create or empty a host file.
    Filesystem::StreamPtr stream = entry->getStream(error, Filesystem::StreamId(), false);
    if (!stream) return failWith(Result::targetNotWritten, source + ": cannot be read");
    int code = Result::success;
    Core::CountedPtr<Win32::Win32File> out = openCopyTarget(hostPath, code);
    if (!out) return code;
    progress.item(source);
    size_t size = 0;
    uint8_t* buffer = copyOutBuffer(stream->getLength(), size);
    // For an empty file the loop does not run, and the target created above is already the
    // correct, empty copy. A file of 2621440 bytes takes three rounds when reads fill a 1 MiB
    // buffer: 1048576, 1048576 and 524288.
    for (uint64_t at = 0, length = stream->getLength(); at < length;) {
        uint64_t n = stream->readAt(error, at, buffer, size);
        // A read of 0 bytes before the end counts as a failure; otherwise `at` would not advance
        // and the loop would never finish.
        if (error.failed() || n == 0)
            return failWith(Result::targetNotWritten, source + ": " + error.text());
        DWORD done = 0;
        // The cast loses nothing, because the buffer never exceeds 1 MiB. A short write is treated
        // like a failed one, so a full disk cannot pass as success.
        if (out->writeNoThrow(static_cast<DWORD>(n), buffer, &done) || done != n)
            return failWith(Result::targetNotWritten, toLocale(hostPath) + ": cannot be written");
        at += n;
        progress.done(n);
    }
    return Result::success;
}

// The bytes of the files under an image entry, for the progress bar's total.
uint64_t imageBytes(const DirectoryEntryPtr& entry, unsigned depth) {
    // Adds up entry sizes recursively without reading file data. Directories beyond the depth
    // limit count as 0, in line with copyTreeOut, which refuses them.
    if (!entry->isDirectory()) return entry->getSize();
    uint64_t bytes = 0;
    if (depth <= kMaxTreeDepth)
        for (const DirectoryEntryPtr& child : directoryChildren(entry)) bytes += imageBytes(child, depth + 1);
    return bytes;
}

// Copy-out goes on past entries whose names cannot be host names; they are counted and the
// command fails at the end.
struct CopyOutState {
    // Shared by the whole command, so the counts run on across all sources and levels of the
    // trees.
    Progress progress{"copy"};
    unsigned refused = 0;
};

// The host path for an image entry inside `hostDirectory`, or false (with a message) when the
// entry's name would leave that directory or name a device.
bool hostPathFor(const WString& hostDirectory, const DirectoryEntryPtr& entry, const std::string& source,
                 CopyOutState& state, WString& hostPath) {
    std::string name = entryName(*entry);
    // An empty string means the name is acceptable; otherwise the text is the reason shown to the
    // user.
    std::string why = Win32::hostFileNameRefusal(name);
    if (!why.empty()) {
        // Image names can hold control bytes, so the source path and the name are escaped before
        // they reach the terminal.
        std::fprintf(stderr, "varnovp copy: %s: not copied: the name \"%s\" cannot be a host file name (%s)\n",
                     Win32::escapedForTerminal(source).c_str(), Win32::escapedForTerminal(name).c_str(), why.c_str());
        ++state.refused;
        return false;
    }
    // Trailing separators are removed first, so "C:\out\" and "C:\out" both give "C:\out\NAME".
    // The name is appended in its UTF-16 form and not as the locale text, which may be unable to
    // hold each character.
    hostPath = withoutTrailingSeparators(hostDirectory) + kSeparator + entry->getName();
    return true;
}

int copyTreeOut(const DirectoryEntryPtr& directory, const std::string& source, const WString& hostDirectory,
                unsigned depth, CopyOutState& state) {
    if (depth > kMaxTreeDepth) return failWith(Result::targetNotCreated, source + ": tree too deep");
    // CreateDirectoryW also fails when the directory is already there. That case is accepted and
    // the tree is merged into it; a file of that name, or a missing parent, is an error.
    if (!CreateDirectoryW(hostDirectory.c_str(), nullptr) && !isHostDirectory(hostDirectory))
        return failWith(Result::targetNotCreated, toLocale(hostDirectory) + ": the directory cannot be created");
    for (const DirectoryEntryPtr& child : directoryChildren(directory)) {
        // The path is built for messages only. The test for a final "/" keeps the root tidy: "::/"
        // plus DOS gives "::/DOS", while "::/DOS" plus A.TXT gets a slash in between.
        std::string childSource = (!source.empty() && source.back() == '/' ? source : source + "/") + entryName(*child);
        WString hostPath;
        // A refused name skips this entry, with its whole subtree if it is a directory, and the
        // loop goes on. Other failures end the walk below.
        if (!hostPathFor(hostDirectory, child, childSource, state, hostPath)) continue;
        int code = child->isDirectory() ? copyTreeOut(child, childSource, hostPath, depth + 1, state)
                                        : copyFileOut(child, childSource, hostPath, state.progress);
        if (code) return code;
    }
    return Result::success;
}

// DOS wildcard matching without regard to case: "*" any run, "?" one character.
bool wildcardMatch(const WString& pattern, const WString& name) {
    auto upper = [](WCHAR c) { return Filesystem::toUpper(c); };
    // `star` is the position of the latest "*" and `resume` the place in the name up to which that
    // star has swallowed. Going back to the latest star is enough, so no recursion is needed.
    size_t p = 0, n = 0, star = WString::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing; the fallback below lengthens its run by one
            // character at a time.
            star = p++, resume = n;
        } else if (star != WString::npos) {
            // Example: "*.EXE" against "A.B.EXE". The star takes "A", then ".E" fails at "B", so
            // the match restarts at the pattern's "." with the star holding "A.", then "A.B". From
            // there ".EXE" fits to the end.
            p = star + 1, n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Tests for the two characters wildcardMatch treats specially. expandSource applies it to the last
// component, so a wildcard in an earlier one is looked up literally.
bool hasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// The directory the previous source was in: sources given one by one from one directory find
// it once, not once each from the root.
struct SourceDirectory {
    std::vector<std::string> path;
    DirectoryEntryPtr entry;
};

int findSourceDirectory(ImageVolume& volume, const std::vector<std::string>& path, SourceDirectory& last,
                        DirectoryEntryPtr& directory) {
    // The entry is tested as well as the path: a fresh SourceDirectory has an empty path, which
    // equals the parent path of a file in the root, and the path test alone would then hand out a
    // null entry.
    if (!last.entry || last.path != path) {
        // The old directory is forgotten before the lookup, so a failure does not leave a path
        // paired with the wrong entry.
        last = SourceDirectory();
        if (int code = findImageEntry(volume.root(), path, directory)) return code;
        last = {path, directory};
    }
    directory = last.entry;
    return Result::success;
}

// The entries a source names: one, or those that its last component's wildcards match (by the
// long name or the short one).
int expandSource(ImageVolume& volume, const std::string& source, SourceDirectory& last,
                 std::vector<DirectoryEntryPtr>& entries) {
    std::vector<std::string> path = imagePathComponents(source);
    entries.clear();
    // The root has no name to look up in a parent, so it is returned directly.
    if (path.empty()) {
        entries.push_back(volume.root());
        return Result::success;
    }
    std::string name = path.back();
    path.pop_back();
    const bool wildcards = hasWildcard(name);
    WString pattern;
    if (wildcards)
        if (int code = wideArgument(name, pattern)) return code;
    DirectoryEntryPtr directory;
    if (int code = findSourceDirectory(volume, path, last, directory)) return code;
    if (!wildcards) {
        DirectoryEntryPtr entry;
        // The lookup is for a single component relative to the directory already found, not for
        // the whole path from the root.
        if (int code = findImageEntry(directory, {name}, entry)) return code;
        entries.push_back(entry);
        return Result::success;
    }
    if (!directory->isDirectory()) return failWith(Result::directoryMissing, source + ": not a directory");
    // The two names are joined with "or" in one test, so an entry that matches by both is listed
    // once. Matching directories are included and are later copied as trees.
    for (const DirectoryEntryPtr& child : directoryChildren(directory))
        if (wildcardMatch(pattern, child->getName()) || wildcardMatch(pattern, child->getAlternateName()))
            entries.push_back(child);
    if (entries.empty()) return failWith(Result::directoryMissing, source + ": nothing in the image matches");
    return Result::success;
}

int copyOut(ImageVolume& volume, const std::vector<std::string>& sources, const std::string& destination) {
    WString hostDestination;
    if (int code = wideArgument(destination, hostDestination)) return code;
    CopyOutState state;
    // Pairs each entry with the path shown for it. The list is complete before any host file is
    // written, so a mistyped source fails with nothing copied.
    std::vector<std::pair<std::string, DirectoryEntryPtr>> entries;
    SourceDirectory last;
    for (const std::string& source : sources) {
        if (!isImagePath(source)) return failWith(Result::hostFileNotOpened, source + ": not a path in the image (::/...)");
        std::vector<DirectoryEntryPtr> found;
        if (int code = expandSource(volume, source, last, found)) return code;
        std::string prefix = source.substr(0, source.find_last_of("/\\") + 1);
        for (const DirectoryEntryPtr& e : found)
            entries.emplace_back(hasWildcard(source) ? prefix + entryName(*e) : source, e);
    }
    if (state.progress.shown())
        for (const auto& named : entries) state.progress.expect(imageBytes(named.second, 0));
    // Determined once, before the loop, so a directory created by the copy itself does not change
    // how the destination is read.
    bool intoDirectory = isHostDirectory(hostDestination);
    // The count is taken after wildcard expansion: one pattern matching two files needs an
    // existing directory as much as two sources do.
    if (entries.size() > 1 && !intoDirectory)
        return failWith(Result::directoryMissing, destination + ": not a directory");
    for (const auto& [source, entry] : entries) {
        int code = Result::success;
        if (entry->isDirectory() && (!intoDirectory || imagePathComponents(source).empty())) {
            // An image directory to a new host directory, or the root's content into the
            // destination itself.
            code = copyTreeOut(entry, source, hostDestination, 0, state);
        } else {
            // For a single file and a destination that is not a directory, the destination is the
            // file's own path and the image name is not used. Otherwise hostPathFor replaces it
            // with a path inside the directory.
            WString hostPath = hostDestination;
            if (intoDirectory && !hostPathFor(hostDestination, entry, source, state, hostPath)) continue;
            code = entry->isDirectory() ? copyTreeOut(entry, source, hostPath, 0, state)
                                        : copyFileOut(entry, source, hostPath, state.progress);
        }
        if (code) return code;
    }
    // Reached when nothing else failed. The acceptable files have been copied by now, yet the
    // command still returns a failure, and no summary is printed.
    if (state.refused)
        return failWith(Result::targetNotCreated, std::to_string(state.refused) + " name" +
                                                      (state.refused == 1 ? "" : "s") +
                                                      " of the image refused as host file names (see above)");
    state.progress.end(copySummary(state.progress));
    return Result::success;
}

int runCopy(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("copy", arguments, {"partition"}, {}, args)) return kUsageError;
    // At least three are required: the image, one source and the destination.
    if (!checkCount("copy", args.positional, 3, SIZE_MAX)) return kUsageError;
    const std::string image = args.positional[0];
    const std::string destination = args.positional.back();
    // Everything between the image and the destination: with four arguments these are numbers 1
    // and 2, counted from 0.
    std::vector<std::string> sources(args.positional.begin() + 1, args.positional.end() - 1);
    // The destination alone sets the direction. Each source must then be of the opposite kind,
    // which rules out copies within the image or between host paths.
    bool in = isImagePath(destination);
    for (const std::string& s : sources)
        if (isImagePath(s) == in) {
            std::fprintf(stderr, "varnovp copy: copy host files into the image (DESTINATION ::/...) or image files "
                                 "out of it (SOURCES ::/...), not both\n");
            return kUsageError;
        }
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        // The second argument is true when the copy changes the image and false when it only reads
        // it; mkdir and rm pass true.
        if (int code = volume.open(image, in)) return code;
        // The result is kept rather than returned at once, so that the volume is closed after a
        // failed copy too.
        int code = in ? copyIn(volume, sources, destination) : copyOut(volume, sources, destination);
        volume.close();
        return code;
    });
}

int runMkdir(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("mkdir", arguments, {"partition"}, {}, args)) return kUsageError;
    if (!checkCount("mkdir", args.positional, 2, SIZE_MAX)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], true)) return code;
        // Argument 0 is the image. A directory that already exists is a success, so repeating the
        // command does no harm; the first path that fails ends the loop.
        for (size_t i = 1; i < args.positional.size(); ++i) {
            DirectoryEntryPtr directory;
            if (int code = ensurePath(volume.root(), imagePathComponents(args.positional[i]), directory)) return code;
        }
        volume.close();
        return Result::success;
    });
}

// "read-only, system" for the attributes that keep an entry from going without --force.
std::string protection(const Filesystem::DirectoryEntry& entry) {
    std::string kinds;
    auto add = [&](bool set, const char* kind) {
        // The separator goes in only when something is already listed, so one attribute gives
        // "system" and two give "read-only, system". An empty result means unprotected.
        if (set) kinds += (kinds.empty() ? "" : ", ") + std::string(kind);
    };
    add(!entry.isWritable(), "read-only");
    add(entry.isSystem(), "system");
    add(entry.isHidden(), "hidden");
    return kinds;
}

// The first protected entry of a tree (the directory itself included), checked before anything
// goes, so that a refusal removes nothing.
int refuseProtected(const DirectoryEntryPtr& entry, const std::string& shown, bool recursive, unsigned depth) {
    // The entry itself is checked first, then, for a recursive removal, everything below it. The
    // walk stops at the first protected entry, and the message names its path.
    std::string kinds = protection(*entry);
    if (!kinds.empty())
        return failWith(Result::targetNotRemoved,
                        shown + " is " + kinds + ": not removed without --force (varnovp attrib shows it)");
    if (!recursive || !entry->isDirectory()) return Result::success;
    // Uses the same limit as removeTree, so a tree that is too deep is turned down here, before
    // anything is deleted. With --force this pass does not run, and removeTree checks the depth
    // itself.
    if (depth > kMaxTreeDepth) return failWith(Result::targetNotRemoved, shown + ": tree too deep");
    for (const DirectoryEntryPtr& child : directoryChildren(entry))
        if (int code = refuseProtected(child, shown + "/" + entryName(*child), true, depth + 1)) return code;
    return Result::success;
}

// Deletes the content of `directory` but not the directory itself, which the caller removes from
// its parent. Subdirectories are emptied first, so that each is empty when deleteChild reaches it.
// A failure midway leaves the earlier deletions in effect.
int removeTree(const DirectoryEntryPtr& directory, unsigned depth) {
    if (depth > kMaxTreeDepth) return failWith(Result::targetNotRemoved, entryName(*directory) + ": tree too deep");
    for (const DirectoryEntryPtr& child : directoryChildren(directory)) {
        if (child->isDirectory())
            if (int code = removeTree(child, depth + 1)) return code;
        FilesystemError error;
        directory->deleteChild(error, child->getName());
        if (error.failed())
            return failWith(Result::targetNotRemoved,
                            entryName(*child) + ": " + error.text());
    }
    return Result::success;
}

int runRm(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("rm", arguments, {"partition"}, {"recursive", "force"}, args)) return kUsageError;
    if (!checkCount("rm", args.positional, 2, SIZE_MAX)) return kUsageError;
    const bool recursive = args.has("recursive"), force = args.has("force");
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], true)) return code;
        for (size_t i = 1; i < args.positional.size(); ++i) {
            const std::string& shown = args.positional[i];
            std::vector<std::string> path = imagePathComponents(shown);
            // Deleting goes through the parent's deleteChild, and the root has no parent.
            if (path.empty()) return failWith(Result::targetNotRemoved, shown + ": the root stays");
            DirectoryEntryPtr entry, parent;
            if (int code = findImageEntry(volume.root(), path, entry)) return code;
            // The same vector serves both lookups, so the entry must be found before its name is
            // dropped to leave the parent's path.
            path.pop_back();
            if (int code = findImageEntry(volume.root(), path, parent)) return code;
            // This covers one PATH at a time: when the second PATH is refused, the first has
            // already been removed.
            if (!force)
                if (int code = refuseProtected(entry, shown, recursive, 0)) return code;
            // Without --recursive a directory goes straight to deleteChild, and its error is what
            // the user sees when the directory cannot be removed.
            if (entry->isDirectory() && recursive)
                if (int code = removeTree(entry, 0)) return code;
            FilesystemError error;
            // The name is taken from the entry found, not from the argument as typed.
            parent->deleteChild(error, entry->getName());
            if (error.failed())
                return failWith(Result::targetNotRemoved, shown + ": " + error.text());
        }
        volume.close();
        return Result::success;
    });
}

const Subcommand copy = {
    "copy", "IMAGE SOURCE... DESTINATION", "copy host files and trees into a FAT image, or out of it",
    "Paths inside IMAGE start with :: (::/DIR/FILE). Into the image: SOURCE are host files or\n"
    "directories (copied with their whole tree) and DESTINATION is an image directory, made with\n"
    "its parents when missing, or, for one file, the file's new path. Out of the image: SOURCE are\n"
    "image files or directories (copied with their whole tree), and the last component may hold\n"
    "DOS wildcards (::/TOOLS/*.EXE, matched by long or short name); DESTINATION is a host file,\n"
    "or a host directory for several sources; one image directory to a host path that does not\n"
    "exist yet makes that directory. A file of the same name is replaced.\n"
    "\n"
    "Names are read and shown in the locale's encoding. Image names that cannot be host file\n"
    "names (with \\ or /, \"..\", a drive colon, control bytes, or a device name such as CON)\n"
    "are not copied: each is reported, the others are copied, and the exit status is 15. A\n"
    "symbolic link at the destination is not followed, and a name that is only the short alias\n"
    "of another host file there does not replace that file: such a file is refused (15).\n",
    runCopy};
const Subcommand mkdir = {"mkdir", "IMAGE PATH...", "make directories in a FAT image",
                          "Makes each directory PATH, with its missing parents, in the FAT volume in IMAGE.\n", runMkdir};
const Subcommand rm = {"rm", "[--recursive] [--force] IMAGE PATH...", "remove files and directories from a FAT image",
                       "Removes each file or empty directory PATH from the FAT volume in IMAGE.\n"
                       "\n"
                       "  -r, --recursive  directories go with everything in them\n"
                       "  -f, --force      remove read-only, system and hidden entries too; without it such an\n"
                       "                   entry (or one inside a tree) is refused with status 14 and nothing of\n"
                       "                   that PATH is removed\n",
                       runRm};
// These objects are constructed at program start. They stand after the three constants because
// objects in one source file are initialized in order of definition.
SubcommandRegistration registrations[] = {SubcommandRegistration(copy), SubcommandRegistration(mkdir),
                                          SubcommandRegistration(rm)};

}  // namespace

}  // namespace Cli
}  // namespace Varno
