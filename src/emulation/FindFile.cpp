// Directory searches with the DOS wildcard rules, and the 8.3 aliases of long names.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/EmulatedPc.h"
#include "emulation/HostFile.h"

namespace Varno {
namespace Emulation {
namespace {

// Answers the FindFirstFile, FindNextFile and FindClose calls and GetShortPathNameA, for host
// directories and for drives on emulated disks. findFirst splits its argument into a directory and
// a last component, gathers the matches at once through search or searchOnDisk, and keeps them in
// a FindObject behind a handle; findNext walks that list. The size, times and attributes of a host
// entry are read only when it is handed out, so an entry that has gone by then is passed over.
// Host aliases come from shortNameAliasesOf, which needs the names of the whole directory because
// each "~N" depends on the others.
const char16_t kDosStar = u'<';
const char16_t kDosQm = u'>';
const char16_t kDosDot = u'"';

// The pattern as the system's name matcher sees it: "*.*" is "*", a '?' is a DOS question
// mark (matching nothing at a dot or the end), a dot before a wildcard or at the end may match
// the end of the name, and a '*' before a dot stops at the name's last dot.
std::u16string translatePattern(const std::u16string& pattern) {
    if (pattern == u"*.*") return u"*";
    // For example "*.txt" becomes <.TXT and "a?.*" becomes A>"*. Literal characters are
    // upper-cased here once, so matchFrom only has to upper-case the name.
    std::u16string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char16_t c = pattern[i];
        char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (c == u'?') {
            out.push_back(kDosQm);
        } else if (c == u'.' && (next == 0 || next == u'?' || next == u'*')) {
            out.push_back(kDosDot);
        } else if (c == u'*' && next == u'.') {
            out.push_back(kDosStar);
        } else {
            out.push_back(upcase(c));
        }
    }
    return out;
}

// Matches p from pi against n from ni, and succeeds only when both are used up. Plain characters
// advance in the loop; the two star forms try each possible length by recursion, shortest first.
// lastDot is an index into the whole name, so it stays valid at every depth.
bool matchFrom(const std::u16string& p, size_t pi, const std::u16string& n, size_t ni, size_t lastDot) {
    while (pi < p.size()) {
        char16_t c = p[pi];
        if (c == u'*') {
            // k may reach n.size(), so a star can also match nothing, even at the end of the name.
            for (size_t k = ni; k <= n.size(); ++k)
                if (matchFrom(p, pi + 1, n, k, lastDot)) return true;
            return false;
        }
        if (c == kDosStar) {
            // The star may stop at the last dot but not pass it. With "*." translated to <" the
            // name "readme" matches, since the star takes it all and the dot matches the end;
            // "a.txt" does not, since "txt" is left over. Once ni is past the last dot the star
            // runs to the end like an ordinary one.
            size_t limit = (lastDot != std::u16string::npos && lastDot >= ni) ? lastDot : n.size();
            for (size_t k = ni; k <= limit; ++k)
                if (matchFrom(p, pi + 1, n, k, lastDot)) return true;
            return false;
        }
        if (c == kDosQm) {
            if (ni >= n.size() || n[ni] == u'.') {
                ++pi;  // matches nothing here
                continue;
            }
            ++pi;
            ++ni;
            continue;
        }
        if (c == kDosDot) {
            if (ni >= n.size()) {
                ++pi;
                continue;
            }
            if (n[ni] != u'.') return false;
            ++pi;
            ++ni;
            continue;
        }
        if (ni >= n.size() || upcase(n[ni]) != c) return false;
        ++pi;
        ++ni;
    }
    return ni == n.size();
}

// The pattern must already have gone through translatePattern, as matchFrom compares its literals
// without changing their case.
bool wildcardMatch(const std::u16string& translated, const std::string& name) {
    std::u16string n = utf8ToUtf16(name);
    return matchFrom(translated, 0, n, 0, n.find_last_of(u'.'));
}

bool hasWildcards(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

const char* kShortSpecials = "!#$%&'()-@^_`{}~";

bool shortCharacter(char c) {
    // strchr also finds the terminating zero of the list, so a zero character has to be excluded
    // first.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr(kShortSpecials, c));
}

// The alias characters of a part of a long name: upper case, blanks and dots dropped, other
// characters that 8.3 names cannot hold replaced by '_'.
std::string aliasPart(const std::string& part) {
    std::string out;
    std::u16string wide = utf8ToUtf16(part);
    // Working on UTF-16 units gives one '_' for a character such as 'é', where its UTF-8 bytes
    // would give two.
    for (char16_t c : wide) {
        if (c == u' ' || c == u'.') continue;
        char16_t u = upcase(c);
        // The range test must come before the narrowing: U+0141 cut to a char would be 0x41 and
        // pass as 'A'.
        if (u < 0x80 && shortCharacter(static_cast<char>(u)))
            out.push_back(static_cast<char>(u));
        else
            out.push_back('_');
    }
    return out;
}

// One match of a search. Host entries carry hostPath and are examined later by entryData; entries
// of an emulated disk carry their data in info and leave hostPath empty.
struct SearchEntry {
    std::string name;   // host name (UTF-8)
    std::string alias;  // "" when the name is a valid 8.3 name
    std::string hostPath;
    bool dotEntry = false;
    bool onDisk = false;  // a drive on an emulated disk: `info` holds what it has
    PartitionEntryInfo info;
};

// The state behind a search handle: a fixed list of matches and the index of the one to look at
// next. Files created after the search began do not show up in it.
class FindObject : public FindObjectBase {
public:
    std::vector<SearchEntry> entries;
    size_t next = 0;
};

std::u16string sortKey(const std::string& name) {
    return upcase(utf8ToUtf16(name));
}

// Collects the matches of `pattern` in a directory, "." and ".." first as Windows lists them
// outside a root, then the entries by upper-case name.
// The same on a drive of an emulated disk, in directory order as its driver lists it.
std::vector<SearchEntry> searchOnDisk(const ResolvedPath& directory, const std::string& pattern) {
    std::vector<SearchEntry> out;
    PartitionVolume volume;
    PartitionFilesystemDriver* driver = driverOrSetError(directory.drive, &volume);
    std::vector<PartitionEntryInfo> entries;
    // A missing driver or a failed listing gives an empty list, which findFirst turns into
    // ERROR_FILE_NOT_FOUND.
    if (!driver || driver->list(volume, directory.parts, &entries) != ERROR_SUCCESS) return out;
    std::u16string translated = translatePattern(utf8ToUtf16(pattern));
    if (!directory.atRoot) {
        for (const char* dot : {".", ".."}) {
            if (!wildcardMatch(translated, dot)) continue;
            std::vector<std::string> parts = directory.parts;
            // pop_back needs at least one part, which the atRoot test above provides.
            if (std::string(dot) == "..") parts.pop_back();
            SearchEntry e;
            bool exists = false;
            // The parent of a first-level directory is the root, which is not looked up as an
            // entry; only the directory attribute is set for it.
            if (parts.empty()) {
                e.info.attributes = FILE_ATTRIBUTE_DIRECTORY;
            } else if (driver->lookup(volume, parts, &exists, &e.info) != ERROR_SUCCESS || !exists) {
                continue;
            }
            e.name = dot;
            e.info.name = dot;
            // The looked-up entry brings its own names, so both are replaced: the result must read
            // "." or ".." and show no alias.
            e.info.shortName.clear();
            e.dotEntry = true;
            e.onDisk = true;
            out.push_back(e);
        }
    }
    for (const auto& info : entries) {
        if (!wildcardMatch(translated, info.name) && (info.shortName.empty() || !wildcardMatch(translated, info.shortName)))
            continue;
        SearchEntry e;
        e.name = info.name;
        e.alias = info.shortName;
        e.onDisk = true;
        e.info = info;
        out.push_back(e);
    }
    return out;
}

// Lists a host directory. The aliases are worked out from all names before filtering, since
// leaving out the names that do not match would change the numbers of those that do.
std::vector<SearchEntry> search(const ResolvedPath& directory, const std::string& pattern) {
    if (directory.onDisk) return searchOnDisk(directory, pattern);
    std::vector<SearchEntry> out;
    // One read of the directory gives the names and their aliases.
    std::vector<std::string> names;
    if (!hostNames(directory.hostPath, &names)) return out;
    std::map<std::string, std::string> aliases = shortNameAliasesOf(names);
    std::vector<std::pair<std::u16string, std::string>> sorted;
    sorted.reserve(names.size());
    // std::move is only a cast here, so sortKey still reads the full name before the pair takes it
    // over. Names that differ only in case have equal keys and are then ordered by the host name
    // itself.
    for (std::string& name : names) sorted.emplace_back(sortKey(name), std::move(name));
    std::sort(sorted.begin(), sorted.end());
    names.clear();
    for (auto& keyed : sorted) names.push_back(std::move(keyed.second));
    std::u16string translated = translatePattern(utf8ToUtf16(pattern));
    std::string base = directory.hostPath == "/" ? "/" : directory.hostPath + "/";
    if (!directory.atRoot) {
        for (const char* dot : {".", ".."}) {
            if (wildcardMatch(translated, dot)) {
                SearchEntry e;
                e.name = dot;
                e.hostPath = std::string(dot) == "." ? directory.hostPath
                                                     : directory.hostPath.substr(0, directory.hostPath.find_last_of('/'));
                // For a directory such as "/data" the text before the last slash is empty, and the
                // parent is the host root.
                if (e.hostPath.empty()) e.hostPath = "/";
                e.dotEntry = true;
                out.push_back(e);
            }
        }
    }
    for (const auto& name : names) {
        auto a = aliases.find(name);
        std::string alias = a == aliases.end() ? std::string() : a->second;
        // A pattern may hit either name, so "progra~*" also finds "Program Files" through its
        // alias. The entry is still added once.
        if (!wildcardMatch(translated, name) && (alias.empty() || !wildcardMatch(translated, alias))) continue;
        SearchEntry e;
        e.name = name;
        e.alias = alias;
        e.hostPath = base + name;
        out.push_back(e);
    }
    return out;
}

struct EntryData {
    DWORD attributes;
    HostTimes times;
    uint64_t size;
};

bool entryData(const SearchEntry& e, EntryData* d) {
    if (e.onDisk) {
        // An entry with no attribute bits is reported as FILE_ATTRIBUTE_NORMAL rather than 0.
        d->attributes = e.info.attributes ? e.info.attributes : FILE_ATTRIBUTE_NORMAL;
        d->times = HostTimes{e.info.creation, e.info.access, e.info.write};
        d->size = e.info.size;
        return true;
    }
    // What a link points at, when it points anywhere; else the entry itself.
    struct stat st;
    // lstat succeeds for a link whose target is missing, so such a link is still listed; failure
    // here means the entry itself cannot be examined, and nextEntry skips it.
    if (lstat(e.hostPath.c_str(), &st) != 0) return false;
    const bool link = S_ISLNK(st.st_mode);
    struct stat target;
    if (link && stat(e.hostPath.c_str(), &target) == 0) st = target;
    // st is still a link only when the stat above failed, that is, when the target cannot be
    // reached.
    d->attributes = link && S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_NORMAL : hostAttributesOf(e.hostPath, st, link);
    d->times = hostTimes(e.hostPath, st);
    d->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

template <class Data, class Char>
void fillCommon(Data* data, const EntryData& d) {
    // Clears the whole structure, the name buffers included, so fill must call this before it
    // copies the names in.
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = d.attributes;
    data->ftCreationTime = d.times.creation;
    data->ftLastAccessTime = d.times.access;
    data->ftLastWriteTime = d.times.write;
    // A size of 5 GiB, 0x140000000, gives 1 in the high half and 0x40000000 in the low half.
    data->nFileSizeHigh = static_cast<DWORD>(d.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(d.size);
}

void fill(WIN32_FIND_DATAA* data, const SearchEntry& e, const EntryData& d) {
    fillCommon<WIN32_FIND_DATAA, char>(data, d);
    // Cut to leave room for the terminator in the MAX_PATH characters of cFileName.
    std::string name = utf8ToAnsi(e.name).substr(0, MAX_PATH - 1);
    std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
    // cAlternateFileName holds 14 characters with the terminator; a full 8.3 name needs 13 of
    // them.
    std::string alias = e.alias.substr(0, 13);
    std::memcpy(data->cAlternateFileName, alias.c_str(), alias.size() + 1);
}

void fill(WIN32_FIND_DATAW* data, const SearchEntry& e, const EntryData& d) {
    fillCommon<WIN32_FIND_DATAW, WCHAR>(data, d);
    std::u16string name = utf8ToUtf16(e.name).substr(0, MAX_PATH - 1);
    for (size_t i = 0; i < name.size(); ++i) data->cFileName[i] = static_cast<WCHAR>(name[i]);
    data->cFileName[name.size()] = 0;
    std::u16string alias = utf8ToUtf16(e.alias).substr(0, 13);
    for (size_t i = 0; i < alias.size(); ++i) data->cAlternateFileName[i] = static_cast<WCHAR>(alias[i]);
    data->cAlternateFileName[alias.size()] = 0;
}

template <class Data>
bool nextEntry(FindObject& find, Data* data) {
    while (find.next < find.entries.size()) {
        // The index moves on before the entry is examined, so a vanished entry is not tried again
        // by the next call.
        const SearchEntry& e = find.entries[find.next++];
        EntryData d;
        if (!entryData(e, &d)) continue;  // vanished since the search started
        fill(data, e, d);
        return true;
    }
    return false;
}

template <class Data>
HANDLE findFirst(const char* function, const std::string& pattern, Data* data) {
    if (!data) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (injectFault(function, pattern)) return INVALID_HANDLE_VALUE;
    std::string p = pattern;
    for (auto& c : p)
        if (c == '/') c = '\\';
    size_t slash = p.find_last_of('\\');
    // The separator stays with the directory because "C:\" is the root, while "C:" alone is the
    // drive's current directory.
    std::string directory = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    // A drive without a separator, as in "C:*.txt", splits after the colon into "C:" and "*.txt".
    if (slash == std::string::npos && p.size() >= 2 && p[1] == ':') {
        directory = p.substr(0, 2);
        last = p.substr(2);
    }
    // A path that ends in a separator names nothing to look for, even if the directory exists.
    if (last.empty()) {
        setError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ResolvedPath dir;
    DWORD error = 0;
    if (!resolvePath(directory.empty() ? std::string(".") : directory, &dir, &error)) {
        setError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!dir.exists || !dir.isDirectory) {
        setError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (last == "." || last == "..") {
        // These name a directory itself, not a pattern.
        ResolvedPath r;
        // A root has no name of its own to report, so it is not found.
        if (!resolvePath(p, &r, &error) || !r.exists || r.atRoot) {
            setError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // "C:\a\b\.." resolves to "C:\a", so the search becomes one for "a" in "C:\".
        last = r.windowsPath.substr(r.windowsPath.find_last_of('\\') + 1);
        resolvePath(r.windowsPath.substr(0, r.windowsPath.find_last_of('\\') + 1), &dir, &error);
    }
    // The characters <, > and " must not come from the caller, as matchFrom would take them for
    // its own wildcards. The unsigned cast keeps UTF-8 bytes from 0x80 up from counting as control
    // characters.
    for (char c : last)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|", c)) {
            setError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
    auto find = std::make_shared<FindObject>();
    if (hasWildcards(last)) {
        find->entries = search(dir, last);
    } else {
        // A plain name finds that one entry (or the one whose 8.3 alias it is).
        std::string stripped = last;
        while (!stripped.empty() && (stripped.back() == '.' || stripped.back() == ' ')) stripped.pop_back();
        for (auto& e : search(dir, "*"))
            if (!e.dotEntry && (equalsNoCase(e.name, stripped) || (!e.alias.empty() && equalsNoCase(e.alias, stripped)))) {
                find->entries.push_back(e);
                break;
            }
    }
    // The first match is handed out before a handle exists, so a search without results leaves
    // nothing to close, and findNext goes on with the second match.
    if (!nextEntry(*find, data)) {
        setError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    setError(ERROR_SUCCESS);
    return insertHandle(find);
}

template <class Data>
BOOL findNext(const char* function, HANDLE handle, Data* data) {
    auto find = lookupHandleAs<FindObject>(handle);
    if (!find || !data) {
        setError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectFault(function)) return FALSE;
    if (!nextEntry(*find, data)) {
        setError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

// Copies the short form out, with the trailing separator the caller gave.
DWORD finishShortPath(const std::string& given, std::string out, LPSTR shortPath, DWORD size) {
    // out already ends in a separator when the path is a root, and must not get a second one.
    if (!given.empty() && (given.back() == '\\' || given.back() == '/') && out.back() != '\\') out += '\\';
    std::string ansi = utf8ToAnsi(out);
    // The result counts the terminator only when nothing is copied. "C:\PROGRA~1" has 11
    // characters: a size of 11 returns 12, the size needed, while a size of 12 copies the text and
    // returns 11.
    if (!shortPath || size <= ansi.size()) return static_cast<DWORD>(ansi.size() + 1);
    std::memcpy(shortPath, ansi.c_str(), ansi.size() + 1);
    return static_cast<DWORD>(ansi.size());
}

}  // namespace

bool isValidShortName(const std::string& name) {
    // "." and ".." count as valid and so get no alias; the empty name does not.
    if (name.empty() || name == "." || name == "..") return !name.empty();
    // Splitting at the first dot leaves any second dot in the extension, where shortCharacter
    // refuses it: "a.b.c" is a long name.
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string::npos && ext.empty()) return false;
    for (char c : base + ext)
        if (!shortCharacter(c)) return false;
    return true;
}

std::map<std::string, std::string> shortNameAliases(const std::string& hostDirectory) {
    std::vector<std::string> names;
    // If the directory cannot be read, names stays empty and so does the result.
    hostNames(hostDirectory, &names);
    return shortNameAliasesOf(names);
}

bool hostNames(const std::string& hostDirectory, std::vector<std::string>* names) {
    names->clear();
    DIR* dir = opendir(hostDirectory.c_str());
    if (!dir) return false;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    closedir(dir);
    return true;
}

// Maps each long name to its alias; names that are already valid 8.3 names are absent from the
// result. All the valid ones are reserved in a first pass, so that no alias can equal a real name,
// whatever the order of the input.
std::map<std::string, std::string> shortNameAliasesOf(const std::vector<std::string>& names) {
    std::map<std::string, std::string> result;
    std::vector<std::string> longNames;
    std::set<std::string> taken;
    for (const std::string& name : names) {
        if (isValidShortName(name)) {
            std::string upper = name;
            for (auto& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            taken.insert(upper);
        } else {
            longNames.push_back(name);
        }
    }
    // Names are given their "~N" in sorted order, so the same directory always gives the same
    // aliases.
    std::sort(longNames.begin(), longNames.end());
    for (const auto& name : longNames) {
        // The last dot starts the extension: "archive.tar.gz" becomes "ARCHIV~1.GZ". A leading dot
        // does not, so ".settings" is all base and becomes "SETTIN~1".
        size_t dot = name.find_last_of('.');
        std::string base = aliasPart(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
        std::string ext = dot == std::string::npos || dot == 0 ? std::string() : aliasPart(name.substr(dot + 1));
        if (ext.size() > 3) ext = ext.substr(0, 3);
        // A base made only of blanks or dots leaves nothing, and an alias needs something before
        // its "~N".
        if (base.empty()) base = "_";
        for (unsigned n = 1; n < 1000000; ++n) {
            std::string tail = "~" + std::to_string(n);
            // The base shrinks as the number grows, so both fit in eight characters: six are left
            // beside "~1", five beside "~10". The loop limit keeps the tail at seven at most, so
            // the subtraction stays positive.
            std::string candidate = base.substr(0, 8 - tail.size()) + tail + (ext.empty() ? "" : "." + ext);
            // insert tests and reserves in one step. "Program Files" gets "PROGRA~1", and "Program
            // Files (x86)", sorted after it, finds that taken and gets "PROGRA~2".
            if (taken.insert(candidate).second) {
                result[name] = candidate;
                break;
            }
        }
    }
    return result;
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (!pattern) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return findFirst("FindFirstFileA", ansiToUtf8(pattern), data);
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern) {
        setError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return findFirst("FindFirstFileW", wideToUtf8(pattern), data);
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    return findNext("FindNextFileA", find, data);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    return findNext("FindNextFileW", find, data);
}

BOOL FindClose(HANDLE find) {
    // The type is checked first, so a handle of another kind is refused here and stays open.
    if (!lookupHandleAs<FindObject>(find)) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    removeHandle(find);
    return TRUE;
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size) {
    if (!longPath) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path = ansiToUtf8(longPath);
    if (injectFault("GetShortPathNameA", path)) return 0;
    ResolvedPath r;
    DWORD error = 0;
    if (!resolvePath(path, &r, &error)) {
        setError(error);
        return 0;
    }
    if (!r.exists) {
        setError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // Rebuild the full name component by component, each long name replaced by its alias.
    const DriveConfig* drive = machine().drive(r.drive);
    // The drive, colon and separator are kept as they are; for a root they are the whole result.
    std::string out = r.windowsPath.substr(0, 3);
    if (r.onDisk) {
        PartitionVolume volume;
        PartitionFilesystemDriver* driver = driverOrSetError(r.drive, &volume);
        if (!driver) return 0;
        std::vector<std::string> prefix;
        for (size_t k = 0; k < r.parts.size(); ++k) {
            // The lookup takes the path from the root, so prefix grows by one long name for each
            // level.
            prefix.push_back(r.parts[k]);
            PartitionEntryInfo info;
            bool exists = false;
            if (DWORD e = driver->lookup(volume, prefix, &exists, &info)) {
                setError(e);
                return 0;
            }
            out += (k ? "\\" : "") + (info.shortName.empty() ? info.name : info.shortName);
        }
        return finishShortPath(path, out, shortPath, size);
    }
    std::string host = drive->hostRoot;
    std::string rest = r.windowsPath.substr(3);
    size_t i = 0;
    bool first = true;
    while (i < rest.size()) {
        size_t end = rest.find('\\', i);
        if (end == std::string::npos) end = rest.size();
        std::string component = rest.substr(i, end - i);
        i = end + 1;
        std::string shortName = component;
        // The directory is read only for components that need an alias. A valid 8.3 name is copied
        // with its case unchanged.
        if (!isValidShortName(component)) {
            auto aliases = shortNameAliases(host);
            auto it = aliases.find(component);
            if (it != aliases.end()) shortName = it->second;
        }
        out += (first ? "" : "\\") + shortName;
        first = false;
        // The walk goes down by the long name, because the alias does not exist on the host.
        host = (host == "/" ? "/" : host + "/") + component;
    }
    return finishShortPath(path, out, shortPath, size);
}
