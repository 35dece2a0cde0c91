/*
 * Finds the drive or share root that holds a host path and serves files and directories below it.
 * The factories make the path absolute, split off the root, check that it is an existing directory
 * and give the remainder back to the caller. Later requests join their relative path to the stored
 * root path and go on to the entry or stream factories. The root entry, root path and remote flag
 * are set once at construction, while volume name and disk sizes are asked of the system on each
 * call.
 */
#include "filesystem/Win32LfoFilesystem.h"

#include <utility>
#include <vector>

#include "core/TraceStack.h"
#include "filesystem/Win32LfoNonRootDirectoryEntry.h"
#include "filesystem/Win32LfoStream.h"
#include "filesystem/Win32LfoSupport.h"
#include "platform/OsFamily.h"
#include "platform/StringConverter.h"

namespace Varno {
namespace Filesystem {

namespace {

// GetFullPathNameA, first into a small buffer, then once more at the size the system asks for.
bool fullPathName(const std::string& path, std::string& full) {
    std::vector<char> buffer(100);
    DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0) return false;
    // On success the system returns the length without the closing null; when the buffer is too
    // small it returns the size needed with it. A 120-character path first gives 121, the buffer
    // grows to 122, and the second call gives 120.
    if (n >= buffer.size()) {
        buffer.assign(n + 1, 0);
        n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        // A relative path depends on the current directory, which can change between the two
        // calls, so the second result is checked as well.
        if (n == 0 || n >= buffer.size()) return false;
    }
    full.assign(buffer.data(), n);
    return true;
}

}  // namespace

bool Win32LfoFilesystem::splitRootPath(const std::string& full, std::string& root, std::string& rest) {
    // Must come before the share test: this prefix also starts with two backslashes and would be
    // split as a server named "?".
    if (full.compare(0, 4, "\\\\?\\") == 0) return false;
    if (full.compare(0, 2, "\\\\") == 0) {
        // For \\server\share\dir the backslash after the server is at 8 and the one after the
        // share at 14, so the root is the first 15 characters and the rest is dir. An empty server
        // or share name is refused.
        const size_t serverEnd = full.find('\\', 2);
        if (serverEnd == std::string::npos || serverEnd == 2) return false;
        size_t shareEnd = full.find('\\', serverEnd + 1);
        if (shareEnd == serverEnd + 1) return false;
        if (shareEnd == std::string::npos) {
            if (serverEnd + 1 >= full.size()) return false;
            root = full + "\\";
            rest.clear();
            return true;
        }
        root = full.substr(0, shareEnd + 1);
        rest = full.substr(shareEnd + 1);
        return true;
    }
    // A drive root is exactly three characters, as in C:\, so C: alone is refused.
    if (full.size() < 3 || full[1] != ':' || full[2] != '\\') return false;
    root = full.substr(0, 3);
    rest = full.substr(3);
    return true;
}

Core::CountedPtr<Win32LfoFilesystem> Win32LfoFilesystem::make(const std::string& path, std::string& rest) {
    VARNO_TRACE("Win32LfoFilesystem", "make");
    typedef Core::CountedPtr<Win32LfoFilesystem> Result;
    std::string full, root;
    if (!fullPathName(path, full)) return Result();
    if (!splitRootPath(full, root, rest)) return Result();
    // The closing backslash of the root matters here: C: without it would mean the current
    // directory of that drive.
    const DWORD attributes = GetFileAttributesA(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Result();
    const WString rootPath = Win32Lfo::fromAnsi(root.c_str());
    Core::CountedPtr<Win32LfoRootDirectoryEntry> entry(
        new Win32LfoRootDirectoryEntry(rootPath, static_cast<uint32_t>(attributes)));
    return Result(new Win32LfoFilesystem(entry, rootPath, GetDriveTypeA(root.c_str()) == DRIVE_REMOTE));
}

// Works through the ANSI overload, so a path that does not convert gives null. `rest` is changed
// only on success.
Core::CountedPtr<Win32LfoFilesystem> Win32LfoFilesystem::make(const WString& path, WString& rest) {
    std::string ansi, ansiRest;
    if (!Win32Lfo::toAnsi(path, ansi)) return Core::CountedPtr<Win32LfoFilesystem>();
    Core::CountedPtr<Win32LfoFilesystem> result = make(ansi, ansiRest);
    if (result) rest = Win32Lfo::fromAnsi(ansiRest.c_str());
    return result;
}

Win32LfoFilesystem::Win32LfoFilesystem(Core::CountedPtr<Win32LfoRootDirectoryEntry> root,
                                       const WString& rootPath, bool isRemote)
    : root_(std::move(root)), rootPath_(rootPath), isRemote_(isRemote) {
    VARNO_TRACE("Win32LfoFilesystem", "constructor");
}

Win32LfoFilesystem::~Win32LfoFilesystem() { VARNO_TRACE("Win32LfoFilesystem", "destructor"); }

// Failures give an empty name instead of throwing, so a caller cannot tell them from a volume
// without a label.
WString Win32LfoFilesystem::getVolumeName() {
    VARNO_TRACE("Win32LfoFilesystem", "getVolumeName");
    std::string root;
    if (!Win32Lfo::toAnsi(rootPath_, root)) return WString();
    char name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationA(root.c_str(), name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0))
        return WString();
    return Win32Lfo::fromAnsi(name);
}

LfoDirectoryEntryPtr Win32LfoFilesystem::getRootDirectory() {
    VARNO_TRACE("Win32LfoFilesystem", "getRootDirectory");
    return root_;
}

// An empty path means the root, which needs its own entry because the system's find call cannot
// describe a root directory. For other paths a missing entry throws, whereas findDirectoryEntry
// returns null.
LfoDirectoryEntryPtr Win32LfoFilesystem::getDirectoryEntry(const LfoPath& path) {
    VARNO_TRACE("Win32LfoFilesystem", "getDirectoryEntry");
    if (path.empty()) return root_;
    return Win32LfoNonRootDirectoryEntry::make(path.fullPath(rootPath_), false);
}

LfoDirectoryEntryPtr Win32LfoFilesystem::findDirectoryEntry(const LfoPath& path) {
    VARNO_TRACE("Win32LfoFilesystem", "findDirectoryEntry");
    if (path.empty()) return root_;
    return Win32LfoNonRootDirectoryEntry::make(path.fullPath(rootPath_), true);
}

LfoStreamPtr Win32LfoFilesystem::openFile(const LfoPath& path, int mode, int share, int flags) {
    VARNO_TRACE("Win32LfoFilesystem", "openFile");
    return Win32LfoStream::make(path.fullPath(rootPath_), mode, share, flags, false);
}

LfoStreamPtr Win32LfoFilesystem::openFileIfFound(const LfoPath& path, int mode, int share, int flags) {
    VARNO_TRACE("Win32LfoFilesystem", "openFileIfFound");
    return Win32LfoStream::make(path.fullPath(rootPath_), mode, share, flags, true);
}

// Looks the directory up after creating it, so the returned entry holds the attributes and times
// the system gave it.
LfoDirectoryEntryPtr Win32LfoFilesystem::createDirectory(const LfoPath& path) {
    VARNO_TRACE("Win32LfoFilesystem", "createDirectory");
    Win32Lfo::createDirectoryAt(path.fullPath(rootPath_), Core::SourceLocation{"Win32LfoFilesystem", 480});
    return getDirectoryEntry(path);
}

// The lookup tells whether to remove a file or a directory, and it throws first when the path does
// not exist.
void Win32LfoFilesystem::remove(const LfoPath& path) {
    VARNO_TRACE("Win32LfoFilesystem", "remove");
    LfoDirectoryEntryPtr entry = getDirectoryEntry(path);
    Win32Lfo::removePath(entry->getFullPath(), entry->isDirectory(),
                         Core::SourceLocation{"Win32LfoFilesystem", 496},
                         Core::SourceLocation{"Win32LfoFilesystem", 488});
}

bool Win32LfoFilesystem::isCaseSensitive() {
    VARNO_TRACE("Win32LfoFilesystem", "isCaseSensitive");
    return false;
}

bool Win32LfoFilesystem::hasSecurity() {
    VARNO_TRACE("Win32LfoFilesystem", "hasSecurity");
    return Win32::isWindowsNT();
}

bool Win32LfoFilesystem::hasRemoteSecurity() {
    VARNO_TRACE("Win32LfoFilesystem", "hasRemoteSecurity");
    return hasSecurity() && isRemote_;
}

uint32_t Win32LfoFilesystem::getMaximumPathLength() {
    VARNO_TRACE("Win32LfoFilesystem", "getMaximumPathLength");
    return 0x8000;
}

bool Win32LfoFilesystem::hasLongNames() {
    VARNO_TRACE("Win32LfoFilesystem", "hasLongNames");
    return true;
}

uint32_t Win32LfoFilesystem::getMaximumComponentLength() {
    VARNO_TRACE("Win32LfoFilesystem", "getMaximumComponentLength");
    return 0x8000;
}

// Remote roots are refused on all systems. Local ones qualify on Windows 9x and from XP on, which
// leaves out the NT versions between them.
bool Win32LfoFilesystem::canUseAsyncIo() {
    VARNO_TRACE("Win32LfoFilesystem", "canUseAsyncIo");
    return !isRemote_ && (Win32::isWindows9x() || Win32::isWindowsAtLeastXP());
}

uint64_t Win32LfoFilesystem::diskBytes(bool total) {
    std::string root;
    if (!Win32Lfo::toAnsi(rootPath_, root)) return 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
        return 0;
    // The cast makes the whole product 64-bit. With 8 sectors of 512 bytes and 10,000,000 clusters
    // it is 40,960,000,000, which would overflow 32 bits.
    return static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector * (total ? totalClusters : freeClusters);
}

uint64_t Win32LfoFilesystem::getTotalBytes() {
    VARNO_TRACE("Win32LfoFilesystem", "getTotalBytes");
    return diskBytes(true);
}

uint64_t Win32LfoFilesystem::getFreeBytes() {
    VARNO_TRACE("Win32LfoFilesystem", "getFreeBytes");
    return diskBytes(false);
}

// This object buffers no file data; a stream flushes its own through sync.
void Win32LfoFilesystem::flush() { VARNO_TRACE("Win32LfoFilesystem", "flush"); }

}  // namespace Filesystem
}  // namespace Varno
