// Windows paths on the host: normalisation, drive mapping, case-insensitive lookup, and the
// directory functions that only deal in names.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/InotifyEvents.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

std::map<std::string, DWORD>& attributeTable() {
    static std::map<std::string, DWORD> table;
    return table;
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upperLetter(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string slashesToBackslashes(std::string path) {
    for (auto& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Windows drops trailing dots and blanks of a name ("file." is "file").
std::string stripTrailing(const std::string& component) {
    if (component == "." || component == "..") return component;
    size_t end = component.size();
    while (end > 0 && (component[end - 1] == '.' || component[end - 1] == ' ')) --end;
    return component.substr(0, end);
}

// Joins `relative` onto the components already in `parts`, with "." and ".." applied and
// never climbing above the first `fixed` components.
void applyComponents(std::vector<std::string>& parts, const std::string& relative) {
    size_t i = 0;
    while (i <= relative.size()) {
        size_t end = relative.find('\\', i);
        if (end == std::string::npos) end = relative.size();
        std::string c = relative.substr(i, end - i);
        i = end + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        c = stripTrailing(c);
        if (c.empty()) continue;
        parts.push_back(c);
    }
}

std::string joinParts(const std::string& root, const std::vector<std::string>& parts, bool trailing) {
    std::string out = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += parts[i];
    }
    if (trailing && !parts.empty()) out += '\\';
    return out;
}

bool hasBadCharacter(const std::string& component, bool allowWildcards) {
    for (unsigned char c : component) {
        if (c < 0x20) return true;
        if (std::strchr("<>:\"|", c)) return true;
        if (!allowWildcards && (c == '?' || c == '*')) return true;
    }
    return false;
}

// The names of recently searched host directories by their case-folded form, so that a name
// missing in its exact spelling is not looked for by reading the whole directory each time, and
// a path's directories are not each looked up again for every file in them. The system reports
// every change to a watched directory (ours and other processes'); a listing whose directory
// moved or went away is dropped with every listing below it. Only filesystems whose changes
// all pass through this system are listed; elsewhere every lookup asks the filesystem.
class DirectoryNames {
public:
    ~DirectoryNames() {
        if (notify_ >= 0) ::close(notify_);
    }

    // The entry of `directory` that equals `name` without regard to case, or "". False when
    // the directory could not be read.
    bool find(const std::string& directory, const std::string& name, std::string* found) {
        found->clear();
        struct stat st;
        if (::stat(directory.c_str(), &st) != 0) return false;
        Listing* listing = worthListing() ? current(directory, &st) : nullptr;
        if (!listing) return scan(directory, name, found);
        auto it = listing->names.find(fold(name));
        if (it == listing->names.end()) return true;
        for (const std::string& candidate : it->second)
            if (equalsNoCase(candidate, name)) {
                *found = candidate;
                break;
            }
        return true;
    }

    // Whether the listing of `root` can be trusted now (it is the directory the path names),
    // made when missing.
    bool trustRoot(const std::string& root) {
        if (!worthListing()) return false;
        // Nothing can take the place of "/": its listing needs no check of what the path names.
        if (root == "/") return current(root, nullptr) != nullptr;
        struct stat st;
        if (::stat(root.c_str(), &st) != 0) return false;
        return current(root, &st) != nullptr;
    }

    // The spelling of `name` in `directory`, whose listing the caller reached from a trusted
    // root through names found here: itself when listed so, else the listed entry that equals
    // it without regard to case, else "". False when that listing is not known.
    bool findListed(const std::string& directory, const std::string& name, std::string* found) {
        found->clear();
        Listing* listing = current(directory, nullptr, false);
        if (!listing) return false;
        auto it = listing->names.find(fold(name));
        if (it == listing->names.end()) return true;
        for (const std::string& candidate : it->second)
            if (candidate == name) {
                *found = candidate;
                return true;
            }
        for (const std::string& candidate : it->second)
            if (equalsNoCase(candidate, name)) {
                *found = candidate;
                break;
            }
        return true;
    }

    // The host directory that the previous walk reached through listings for the same Windows
    // directory, when no listing has been dropped or changed its directories since.
    bool recall(const std::string& windowsDirectory, std::string* host) const {
        if (recalled_.generation != generation_ || recalled_.windows != windowsDirectory) return false;
        *host = recalled_.host;
        return true;
    }

    void remember(const std::string& windowsDirectory, const std::string& host) {
        recalled_ = Recalled{windowsDirectory, host, generation_};
    }

    // Whether `name`, spelled so, is a directory (not a link to one) inside `directory`, whose
    // listing the caller reached from a trusted root through names found here. False when
    // that is not known.
    bool hasDirectory(const std::string& directory, const std::string& name) {
        // The root's check just took in the changes reported.
        Listing* listing = current(directory, nullptr, false);
        if (!listing) return false;
        auto it = listing->directories.find(name);
        return it != listing->directories.end();
    }

private:
    struct Listing {
        int watch = -1;
        dev_t device = 0;
        ino_t inode = 0;
        uint64_t used = 0;
        std::unordered_map<std::u16string, std::vector<std::string>> names;
        std::unordered_set<std::string> directories;
    };
    static const size_t kMaxDirectories = 32;
    // The system ends a process's watches at its exit with a wait of some milliseconds, more
    // than a command of a few lookups (a format, a listing) spends asking the filesystem; the
    // listings begin once the lookups are that many.
    static const unsigned kLookupsBeforeListing = 16;
    static const uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

    static std::u16string fold(const std::string& name) { return upcase(utf8ToUtf16(name)); }

    // Local filesystems, where no change bypasses the notification.
    static bool notifiesEveryChange(const std::string& directory) {
        struct statfs fs;
        if (::statfs(directory.c_str(), &fs) != 0) return false;
        switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x01021994UL:  // tmpfs
        case 0x0000EF53UL:  // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0xF2F52010UL:  // f2fs
        case 0x794C7630UL:  // overlay
            return true;
        default:
            return false;
        }
    }

    // A full read with no listing kept.
    static bool scan(const std::string& directory, const std::string& name, std::string* found) {
        DIR* dir = opendir(directory.c_str());
        if (!dir) return false;
        while (struct dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (equalsNoCase(e->d_name, name)) {
                *found = e->d_name;
                break;
            }
        }
        closedir(dir);
        return true;
    }

    static void add(Listing& listing, const std::string& name, bool directory) {
        if (directory) listing.directories.insert(name);
        std::vector<std::string>& same = listing.names[fold(name)];
        for (const std::string& n : same)
            if (n == name) return;
        same.push_back(name);
    }

    static void remove(Listing& listing, const std::string& name) {
        listing.directories.erase(name);
        auto it = listing.names.find(fold(name));
        if (it == listing.names.end()) return;
        auto& same = it->second;
        for (size_t i = 0; i < same.size(); ++i)
            if (same[i] == name) {
                same.erase(same.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        if (same.empty()) listing.names.erase(it);
    }

    static std::string below(const std::string& directory) { return directory == "/" ? "/" : directory + "/"; }

    // Drops the listing of `directory` and those of the directories below it, whose paths no
    // longer say where they are.
    void forget(std::string directory) {
        ++generation_;
        const std::string prefix = below(directory);
        for (auto it = listings_.begin(); it != listings_.end();) {
            if (it->first == directory || it->first.compare(0, prefix.size(), prefix) == 0) {
                byWatch_.erase(it->second.watch);
                ::inotify_rm_watch(notify_, it->second.watch);
                it = listings_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void forgetBelow(const std::string& directory) {
        ++generation_;
        const std::string prefix = below(directory);
        for (auto it = listings_.begin(); it != listings_.end();) {
            if (it->first.size() > prefix.size() && it->first.compare(0, prefix.size(), prefix) == 0) {
                byWatch_.erase(it->second.watch);
                ::inotify_rm_watch(notify_, it->second.watch);
                it = listings_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void forgetAll() {
        ++generation_;
        for (auto& entry : listings_) ::inotify_rm_watch(notify_, entry.second.watch);
        listings_.clear();
        byWatch_.clear();
    }

    // Applies the changes the system reported since the last call.
    void drain() {
        drainInotify(notify_, [&](const struct inotify_event& e) {
            if (e.mask & IN_Q_OVERFLOW) {
                forgetAll();
                return;
            }
            auto w = byWatch_.find(e.wd);
            if (w == byWatch_.end()) return;
            auto l = listings_.find(w->second);
            if (l == listings_.end()) return;
            if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
                forget(w->second);
                return;
            }
            if (!e.len) return;
            std::string name(e.name);
            if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
                remove(l->second, name);
                // What was below that name is somewhere else now, or gone.
                forget(below(w->second) + name);
            }
            if (e.mask & (IN_CREATE | IN_MOVED_TO)) add(l->second, name, (e.mask & IN_ISDIR) != 0);
        });
    }

    // The listing of `directory`, read when missing or (with its status `st`) stale; null when
    // none can be kept. Without `st` an existing listing is taken as it is.
    Listing* current(const std::string& directory, const struct stat* st, bool changes = true) {
        if (notify_ == -2) notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify_ < 0) return nullptr;
        if (changes) drain();
        auto it = listings_.find(directory);
        if (it != listings_.end() && st && (it->second.device != st->st_dev || it->second.inode != st->st_ino)) {
            forget(directory);
            it = listings_.end();
        }
        if (it != listings_.end()) {
            it->second.used = ++clock_;
            return &it->second;
        }
        struct stat own;
        if (!st) {
            if (::stat(directory.c_str(), &own) != 0) return nullptr;
            st = &own;
        }
        if (!S_ISDIR(st->st_mode) || !notifiesEveryChange(directory)) return nullptr;
        // Listings below a directory that was not watched may have missed its moves.
        forgetBelow(directory);
        if (listings_.size() >= kMaxDirectories) {
            auto oldest = listings_.begin();
            for (auto l = listings_.begin(); l != listings_.end(); ++l)
                if (l->second.used < oldest->second.used) oldest = l;
            forget(oldest->first);
        }
        // Watched before it is read, so that nothing changed in between goes unseen.
        int watch = ::inotify_add_watch(notify_, directory.c_str(), kWatched);
        if (watch < 0) return nullptr;
        if (byWatch_.count(watch)) {
            // The same directory under another path: one listing per watch.
            forget(byWatch_[watch]);
            watch = ::inotify_add_watch(notify_, directory.c_str(), kWatched);
            if (watch < 0) return nullptr;
        }
        Listing listing;
        listing.watch = watch;
        DIR* dir = opendir(directory.c_str());
        struct stat opened;
        if (!dir || ::fstat(dirfd(dir), &opened) != 0 || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) {
            if (dir) closedir(dir);
            ::inotify_rm_watch(notify_, watch);
            return nullptr;
        }
        while (struct dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            add(listing, e->d_name, e->d_type == DT_DIR);
        }
        closedir(dir);
        listing.device = st->st_dev;
        listing.inode = st->st_ino;
        listing.used = ++clock_;
        byWatch_[watch] = directory;
        listings_[directory] = std::move(listing);
        // Changes made while the directory was read.
        drain();
        auto again = listings_.find(directory);
        return again == listings_.end() ? nullptr : &again->second;
    }

    bool worthListing() { return notify_ != -2 || ++lookups_ > kLookupsBeforeListing; }

    struct Recalled {
        std::string windows;
        std::string host;
        uint64_t generation = 0;
    };

    int notify_ = -2;
    unsigned lookups_ = 0;
    uint64_t clock_ = 0;
    // Counts the changes that can make a walk through the listings lead elsewhere: a listing
    // dropped, a directory's name removed.
    uint64_t generation_ = 1;
    Recalled recalled_;
    std::unordered_map<std::string, Listing> listings_;
    std::unordered_map<int, std::string> byWatch_;
};

DirectoryNames& directoryNames() {
    static DirectoryNames names;
    return names;
}

// The long name whose 8.3 alias `name` is, or "".
std::string entryOfAlias(const std::string& directory, const std::string& name) {
    if (name.find('~') == std::string::npos || !isValidShortName(name)) return std::string();
    for (const auto& alias : shortNameAliases(directory))
        if (equalsNoCase(alias.second, name)) return alias.first;
    return std::string();
}

// The host name of `name` inside `directory`: itself when it exists, else the entry that
// equals it without regard to case, else "". `listed`: the directory was reached through
// trusted listings, so its own listing answers without asking the filesystem.
std::string findEntry(const std::string& directory, const std::string& name, bool listed) {
    std::string found;
    if (listed && directoryNames().findListed(directory, name, &found))
        return found.empty() ? entryOfAlias(directory, name) : found;
    std::string exact = (directory == "/" ? "/" : directory + "/") + name;
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0) return name;
    if (!directoryNames().find(directory, name, &found)) return std::string();
    return found.empty() ? entryOfAlias(directory, name) : found;
}

std::string realOf(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// A host path must not lead out of its drive's directory through a symbolic link.
bool staysInside(const std::string& root, const std::string& hostPath) {
    if (root == "/") return true;
    std::string probe = hostPath;
    std::string real;
    while (!probe.empty()) {
        real = realOf(probe);
        if (!real.empty()) break;
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return true;
        probe = probe.substr(0, slash);
    }
    std::string realRoot = realOf(root);
    if (realRoot.empty() || real.empty()) return true;
    return real == realRoot || real.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

// A path on a drive of an emulated disk: its filesystem driver finds the entry.
bool resolveOnDisk(const DriveConfig& drive, std::vector<std::string>& parts, ResolvedPath* out, DWORD* error) {
    PartitionFilesystemDriver* driver = partitionFilesystemDriver();
    PartitionVolume volume;
    if (!driver || !partitionVolumeOf(drive.letter, &volume)) {
        *error = ERROR_NOT_READY;
        return false;
    }
    PartitionEntryInfo info;
    bool exists = false;
    if (DWORD e = driver->lookup(volume, parts, &exists, &info)) {
        *error = e;
        return false;
    }
    out->drive = drive.letter;
    out->onDisk = true;
    out->atRoot = parts.empty();
    out->exists = exists;
    // An entry without attribute bits is a normal file to Windows.
    out->attributes = !exists ? 0 : (info.attributes ? info.attributes : FILE_ATTRIBUTE_NORMAL);
    out->isDirectory = exists && (info.attributes & FILE_ATTRIBUTE_DIRECTORY);
    // The names as the volume spells them, for the path; a missing last one as given.
    if (exists && !parts.empty()) parts.back() = info.name;
    out->parts = parts;
    out->windowsPath = joinParts(std::string(1, drive.letter) + ":\\", parts, false);
    return true;
}

}  // namespace

bool isDevicePath(const std::string& path, std::string* deviceName) {
    if (path.size() > 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
        path[2] == '.' && (path[3] == '\\' || path[3] == '/')) {
        if (deviceName) *deviceName = path.substr(4);
        return true;
    }
    return false;
}

bool fullWindowsPath(const std::string& input, std::string* full, DWORD* error) {
    if (input.empty()) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    std::string path = slashesToBackslashes(input);
    if (path.compare(0, 4, "\\\\?\\") == 0 || path.compare(0, 4, "\\\\.\\") == 0) {
        *full = path;
        return true;
    }
    bool trailing = path.back() == '\\';
    std::vector<std::string> parts;
    if (path.compare(0, 2, "\\\\") == 0) {
        size_t serverEnd = path.find('\\', 2);
        std::string server = path.substr(2, serverEnd == std::string::npos ? std::string::npos : serverEnd - 2);
        std::string rest = serverEnd == std::string::npos ? std::string() : path.substr(serverEnd + 1);
        size_t shareEnd = rest.find('\\');
        std::string share = rest.substr(0, shareEnd);
        std::string tail = shareEnd == std::string::npos ? std::string() : rest.substr(shareEnd + 1);
        if (server.empty()) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        std::string root = "\\\\" + server + (share.empty() ? "" : "\\" + share) + "\\";
        applyComponents(parts, tail);
        *full = joinParts(root, parts, trailing);
        if (parts.empty() && !trailing && !share.empty()) full->pop_back();
        return true;
    }
    const Machine& m = machine();
    std::string root;
    std::string relative;
    if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
        root = std::string(1, upperLetter(path[0])) + ":\\";
        if (path.size() >= 3 && path[2] == '\\') {
            relative = path.substr(3);
        } else {
            // A drive-relative name: relative to the current directory when it is on that drive.
            const std::string& cwd = m.currentDirectory;
            if (cwd.size() >= 3 && upperLetter(cwd[0]) == root[0]) relative = cwd.substr(3) + "\\";
            relative += path.substr(2);
        }
    } else if (path[0] == '\\') {
        root = m.currentDirectory.substr(0, 3);
        relative = path.substr(1);
    } else {
        root = m.currentDirectory.substr(0, 3);
        relative = m.currentDirectory.substr(3) + "\\" + path;
    }
    applyComponents(parts, relative);
    *full = joinParts(root, parts, trailing);
    return true;
}

namespace {

// The full Windows path of a file name, or the error a file call fails with: device names,
// network paths and names too long without the \\?\ form are no files here.
bool fullFilePath(const std::string& input, std::string* full, DWORD* error) {
    if (input.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string path = slashesToBackslashes(input);
    bool longForm = false;
    if (path.compare(0, 4, "\\\\?\\") == 0) {
        path = path.substr(4);
        longForm = true;
        if (path.compare(0, 4, "UNC\\") == 0) {
            *error = ERROR_BAD_NETPATH;
            return false;
        }
    }
    if (isDevicePath(path, nullptr)) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (path.compare(0, 2, "\\\\") == 0) {
        *error = ERROR_BAD_NETPATH;
        return false;
    }
    if (!fullWindowsPath(path, full, error)) return false;
    if (!longForm && utf16Length(*full) >= MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    return true;
}

bool checkComponents(const std::vector<std::string>& parts, bool allowWildcards, DWORD* error) {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (hasBadCharacter(parts[i], allowWildcards && i + 1 == parts.size())) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        if (utf16Length(parts[i]) > 255) {
            *error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
    }
    return true;
}

std::string hostChild(const std::string& host, const std::string& name) {
    return (host == "/" ? "/" : host + "/") + name;
}

// The names of a host-backed drive's path in their host spelling, and its host path; `exists`
// false when only the last name is missing.
bool walkHostPath(const DriveConfig& drive, std::vector<std::string>& parts, std::string& host, bool& exists,
                  DWORD* error) {
    host = drive.hostRoot;
    exists = true;
    DirectoryNames& names = directoryNames();
    // While every directory so far was found in a listing reached from the drive's root, the
    // next name is looked up in the listing too, without asking the filesystem.
    bool listed = !parts.empty() && names.trustRoot(host);
    // Files of one directory, one after another: its walk is the previous one.
    std::string directoryKey;
    size_t first = 0;
    if (listed && parts.size() > 1) {
        directoryKey = std::string(1, drive.letter) + ":";
        for (size_t i = 0; i + 1 < parts.size(); ++i) directoryKey += "\\" + parts[i];
        if (names.recall(directoryKey, &host)) first = parts.size() - 1;
    }
    for (size_t i = first; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        if (listed && !last && names.hasDirectory(host, parts[i])) {
            host = hostChild(host, parts[i]);
            continue;
        }
        if (listed && last && !directoryKey.empty()) names.remember(directoryKey, host);
        std::string name = exists ? findEntry(host, parts[i], listed && last) : std::string();
        listed = false;
        if (name.empty()) {
            if (!last) {
                *error = ERROR_PATH_NOT_FOUND;
                return false;
            }
            exists = false;
            name = parts[i];
        } else if (!last) {
            struct stat st;
            std::string next = hostChild(host, name);
            if (stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                *error = ERROR_PATH_NOT_FOUND;
                return false;
            }
        }
        parts[i] = name;
        host = hostChild(host, name);
    }
    return true;
}

}  // namespace

bool resolvePath(const std::string& input, ResolvedPath* out, DWORD* error, bool allowWildcards) {
    *out = ResolvedPath();
    std::string full;
    if (!fullFilePath(input, &full, error)) return false;
    const DriveConfig* drive = machine().drive(full[0]);
    if (!drive) {
        // A letter that only a volume section gives has no filesystem this machine can read.
        *error = emulatedVolumeExists(full[0]) ? ERROR_UNRECOGNIZED_VOLUME : ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::vector<std::string> parts;
    applyComponents(parts, full.substr(3));
    if (!checkComponents(parts, allowWildcards, error)) return false;
    if (drive->onDisk()) return resolveOnDisk(*drive, parts, out, error);
    std::string host;
    bool exists = true;
    if (!walkHostPath(*drive, parts, host, exists, error)) return false;
    if (!staysInside(drive->hostRoot, host)) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    out->drive = drive->letter;
    out->windowsPath = joinParts(std::string(1, drive->letter) + ":\\", parts, false);
    out->hostPath = host;
    out->atRoot = parts.empty();
    // A last name found in no spelling needs no second look.
    out->exists = exists && stat(host.c_str(), &out->status) == 0;
    out->isDirectory = out->exists && S_ISDIR(out->status.st_mode);
    return true;
}

bool resolveOrSetError(const std::string& path, ResolvedPath* out) {
    DWORD error = 0;
    if (!resolvePath(path, out, &error)) {
        setError(error);
        return false;
    }
    return true;
}

bool resolveDirectory(const std::string& path, ResolvedPath* out) {
    if (!resolveOrSetError(path, out)) return false;
    if (!out->exists || !out->isDirectory) {
        setError(out->exists ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

std::string hostToWindowsPath(const std::string& hostPath) {
    const DriveConfig* best = nullptr;
    for (const auto& d : machine().drives) {
        if (d.onDisk()) continue;
        std::string root = d.hostRoot == "/" ? "/" : d.hostRoot + "/";
        if ((hostPath == d.hostRoot || hostPath.compare(0, root.size(), root) == 0) &&
            (!best || d.hostRoot.size() > best->hostRoot.size()))
            best = &d;
    }
    if (!best) return std::string();
    std::string rest = hostPath.size() > best->hostRoot.size() ? hostPath.substr(best->hostRoot.size()) : "";
    if (!rest.empty() && rest[0] == '/') rest = rest.substr(1);
    if (best->hostRoot == "/") rest = hostPath.substr(1);
    return std::string(1, best->letter) + ":\\" + slashesToBackslashes(rest);
}

DWORD storedAttributes(const std::string& hostPath, bool isDirectory) {
    auto it = attributeTable().find(hostPath);
    if (it != attributeTable().end()) return it->second;
    return isDirectory ? 0 : FILE_ATTRIBUTE_ARCHIVE;
}

void storeAttributes(const std::string& hostPath, DWORD attributes) {
    attributeTable()[hostPath] = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                              FILE_ATTRIBUTE_TEMPORARY);
}

void forgetAttributes(const std::string& hostPath) {
    attributeTable().erase(hostPath);
}

void moveAttributes(const std::string& from, const std::string& to) {
    auto it = attributeTable().find(from);
    if (it == attributeTable().end()) {
        attributeTable().erase(to);
        return;
    }
    DWORD value = it->second;
    attributeTable().erase(it);
    attributeTable()[to] = value;
}

DWORD hostAttributes(const std::string& hostPath, DWORD* error) {
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) {
        *error = errnoToWin32(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    return hostAttributesOf(hostPath, st, isHostLink(hostPath));
}

bool isHostLink(const std::string& hostPath) {
    struct stat link;
    return lstat(hostPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
}

DWORD hostAttributesOf(const std::string& hostPath, const struct stat& st, bool link) {
    bool directory = S_ISDIR(st.st_mode);
    DWORD a = storedAttributes(hostPath, directory);
    if (directory) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    if (link) a |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
    return a;
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

namespace {

// Copies `text` and its terminator into a caller's buffer of `size` characters: the length on
// success, the size needed (with the terminator) when the buffer is too small.
DWORD copyString(const std::string& text, LPSTR buffer, DWORD size) {
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string full;
    DWORD error = 0;
    if (injectFault("GetFullPathNameA", ansiToUtf8(name))) return 0;
    if (!fullWindowsPath(ansiToUtf8(name), &full, &error)) {
        setError(error);
        return 0;
    }
    std::string ansi = utf8ToAnsi(full);
    DWORD n = copyString(ansi, buffer, size);
    if (filePart) {
        *filePart = nullptr;
        if (n == ansi.size() && !ansi.empty() && ansi.back() != '\\') {
            size_t slash = ansi.find_last_of('\\');
            *filePart = buffer + (slash == std::string::npos ? 0 : slash + 1);
        }
    }
    return n;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    return copyString(utf8ToAnsi(machine().currentDirectory), buffer, size);
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (!path) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ResolvedPath r;
    if (injectFault("SetCurrentDirectoryA", ansiToUtf8(path)) || !resolveDirectory(ansiToUtf8(path), &r)) return FALSE;
    machine().currentDirectory = r.windowsPath;
    return TRUE;
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
    if (injectFault("GetTempPathA")) return 0;
    return copyString(utf8ToAnsi(machine().tempPath), buffer, size);
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    return copyString(utf8ToAnsi(machine().windowsDirectory), buffer, size);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    return copyString(utf8ToAnsi(machine().systemDirectory), buffer, size);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string upper = ansiToUtf8(name);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const Machine& m = machine();
    std::string value;
    bool found = false;
    auto it = m.environment.find(upper);
    if (it != m.environment.end()) {
        value = it->second;
        found = true;
    } else if (upper == "TEMP" || upper == "TMP") {
        value = m.tempPath;
        if (value.size() > 3 && value.back() == '\\') value.pop_back();
        found = true;
    } else if (upper == "WINDIR" || upper == "SYSTEMROOT") {
        value = m.windowsDirectory;
        found = true;
    } else if (m.source.empty()) {
        // The default host is this computer: its own environment shows through.
        const char* host = std::getenv(name);
        if (host) {
            value = host;
            found = true;
        }
    }
    if (!found) {
        setError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return copyString(utf8ToAnsi(value), buffer, size);
}
