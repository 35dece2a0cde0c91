/*
 * Turns content named by the configuration into files to copy, files to write and batch lines. The
 * directory package walks a host tree through a DirectorySearch and decides for each file whether
 * to copy it, merge its lines or leave it out. The other two read numbered keys when they are
 * constructed or created, and generate only hands the stored values to the output lists. Their
 * writeSection numbers the entries afresh from 1, so a saved section has no gaps.
 */
#include "dosenv/DosPackageContent.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "dosenv/TextLineSource.h"
#include "os/win32api.h"

namespace Varno {

namespace {

// Changes only the ASCII letters a to z; other bytes, accented letters included, stay as they are
// whatever the locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Expects an upper-case partition path and compares all of it, so only files in the root match:
// "\IO.SYS" is a system file, "\OLD\IO.SYS" is not.
bool isSystemFile(const std::string& upperPath) {
    static const char* const names[] = {"\\IBMBIO.COM", "\\IBMDOS.COM", "\\COMMAND.COM", "\\IO.SYS", "\\MSDOS.SYS"};
    for (const char* name : names)
        if (upperPath == name) return true;
    return false;
}

}  // namespace

DirectorySearch::~DirectorySearch() = default;

bool Win32DirectorySearch::list(const std::string& directory, std::vector<Entry>& entries) {
    VARNO_TRACE("Win32DirectorySearch", "list");
    entries.clear();
    WIN32_FIND_DATAA data;
    // The pattern is formed by plain appending, which is why the directory must end in a
    // backslash: "C:\DATA\" searches "C:\DATA\*".
    HANDLE find = FindFirstFileA((directory + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    // FindFirstFileA has already delivered the first entry, so it is stored before the next one is
    // asked for.
    do {
        Entry entry;
        entry.name = data.cFileName;
        entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.push_back(entry);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return true;
}

// ---- from directory ----------------------------------------------------------------------------

DosPackageFromDirectory::DosPackageFromDirectory(const SectionValues& values)
    : directory_(values.getText("DIRECTORY")), copyToRoot_(values.getYes("COPYTOROOT", false)) {
    // The search pattern and the child paths are built by appending to this text, so it must end
    // in a backslash. An empty value stays empty instead of turning into the root "\".
    if (!directory_.empty() && directory_.back() != '\\') directory_ += '\\';
}

void DosPackageFromDirectory::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageFromDirectory", "writeSection");
    out << "[FROM_DIRECTORY]\n";
    writeKey(out, "DIRECTORY", directory_);
    writeSwitch(out, "COPYTOROOT", copyToRoot_);
    out << '\n';
}

bool DosPackageFromDirectory::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageFromDirectory", "generate");
    // Dropping the first two characters removes the drive: "C:\TOOLS\" is copied to "\TOOLS\", or
    // to "\" with COPYTOROOT. The size test also sends a text with nothing after the drive to the
    // root.
    std::string base = copyToRoot_ || directory_.size() <= 2 ? std::string("\\") : directory_.substr(2);
    size_t entries = 0;
    // The failure branch tells its two reasons apart by this member, so a path left from an
    // earlier run must not survive.
    unreadable_.clear();
    if (!copyDirectory(directory_, base, 0, entries)) {
        // A batch file of the tree that cannot be read is a file to copy that failed, not a
        // directory that cannot be listed.
        reason = unreadable_.empty() ? GenerateReason::unlistableDirectory : GenerateReason::unreadableFile;
        message = unreadable_.empty() ? directory_ : unreadable_;
        return false;
    }
    return true;
}

// Walks the tree depth first and calls itself for each subdirectory. The depth is passed by value
// and counts one branch, while entries is shared by reference and counts the whole tree. A false
// from any level ends the whole walk.
bool DosPackageFromDirectory::copyDirectory(const std::string& source, const std::string& destination, int depth,
                                            size_t& entries) {
    VARNO_TRACE("DosPackageFromDirectory", "copyDirectory");
    // The starting directory has depth 0, so 32 levels below it are still copied and the 33rd is
    // refused.
    if (depth > kMaxDepth) {
        traceMessage("directory tree deeper than %d levels at %s", kMaxDepth, source.c_str());
        return false;
    }
    Win32DirectorySearch win32;
    DirectorySearch& search = search_ ? *search_ : win32;
    std::vector<DirectorySearch::Entry> list;
    if (!search.list(source, list)) return false;
    // The count covers everything the search returned, "." and ".." and directories included.
    // Exactly 100000 entries still pass.
    entries += list.size();
    if (entries > kMaxEntries) {
        traceMessage("directory tree holds more than %u entries", static_cast<unsigned>(kMaxEntries));
        return false;
    }
    for (const DirectorySearch::Entry& entry : list) {
        if (entry.isDirectory) {
            // Following these two would walk the same directory or its parent again until a limit
            // stops it.
            if (entry.name == "." || entry.name == "..") continue;
            if (!copyDirectory(source + entry.name + "\\", destination + entry.name + "\\", depth + 1, entries))
                return false;
            continue;
        }
        std::string hostPath = source + entry.name;
        std::string partitionPath = destination + entry.name;
        // The upper-case path serves only the comparisons below; the copied file keeps the host's
        // spelling.
        std::string key = upper(partitionPath);
        // The two batch files in the partition root are merged line by line into the generated
        // ones, since a copy would compete with them. The same names deeper in the tree, such as
        // "\OLD\CONFIG.SYS", are copied as ordinary files.
        if (key == "\\AUTOEXEC.BAT" || key == "\\CONFIG.SYS") {
            if (!addLinesOf(hostPath, key == "\\AUTOEXEC.BAT")) return false;
        } else if (!isSystemFile(key)) addFileToCopy(hostPath, partitionPath);
    }
    return true;
}

bool DosPackageFromDirectory::addLinesOf(const std::string& hostFile, bool autoexec) {
    HostTextFile file;
    // A file that cannot be opened adds no lines and does not stop the walk; only an error while
    // reading does.
    if (!file.open(hostFile)) return true;
    std::string line;
    while (file.readLine(line)) {
        if (line.empty()) continue;
        if (autoexec) addAutoexecLine(line, AutoexecOrder::copiedDirectory, 0);
        else addConfigLine(line, ConfigOrder::copiedDirectory, 0);
    }
    // readLine ends the loop at the end of the file and on an error alike, so failed() has to tell
    // them apart.
    if (!file.failed()) return true;
    unreadable_ = hostFile;
    return false;
}

// ---- miscellaneous -----------------------------------------------------------------------------

namespace {

// Values of KEY1, KEY2 ... up to the first absent or empty one.
std::vector<std::string> numberedValues(const SectionValues& values, const std::string& key) {
    std::vector<std::string> result;
    // A gap ends the list: with AUTOEXEC1 and AUTOEXEC3 set, only the first is taken.
    for (size_t n = 1;; ++n) {
        std::string value = values.getText(key + std::to_string(n));
        if (value.empty()) break;
        result.push_back(value);
    }
    return result;
}

}  // namespace

DosPackageMisc::DosPackageMisc(const SectionValues& values)
    : autoexec_(numberedValues(values, "AUTOEXEC")), config_(numberedValues(values, "CONFIG")) {
    for (size_t n = 1;; ++n) {
        std::string source = values.getText("FILESOURCE" + std::to_string(n));
        if (source.empty()) break;
        std::string destination = values.getText("FILEDEST" + std::to_string(n));
        // A source without a destination is skipped but does not end the list, unlike a missing
        // source. If FILEDEST2 is empty, the third pair becomes the second when the section is
        // written again.
        if (!destination.empty()) files_.push_back(FileToCopy{source, destination});
    }
}

void DosPackageMisc::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageMisc", "writeSection");
    out << "[MISC]\n";
    for (size_t i = 0; i < files_.size(); ++i) {
        writeKey(out, "FILESOURCE" + std::to_string(i + 1), files_[i].source);
        writeKey(out, "FILEDEST" + std::to_string(i + 1), files_[i].destination);
    }
    for (size_t i = 0; i < autoexec_.size(); ++i) writeKey(out, "AUTOEXEC" + std::to_string(i + 1), autoexec_[i]);
    for (size_t i = 0; i < config_.size(); ++i) writeKey(out, "CONFIG" + std::to_string(i + 1), config_[i]);
    out << '\n';
}

bool DosPackageMisc::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageMisc", "generate");
    for (const FileToCopy& file : files_) addFileToCopy(file.source, file.destination);
    // All lines share one slot and suborder, so their numbering in the section alone decides their
    // order here.
    for (const std::string& line : autoexec_) addAutoexecLine(line, AutoexecOrder::freeLines, 70);
    for (const std::string& line : config_) addConfigLine(line, ConfigOrder::freeLines, 70);
    return true;
}

// ---- file to write -----------------------------------------------------------------------------

DosPackageFileToWrite* DosPackageFileToWrite::create(const SectionValues& values) {
    VARNO_TRACE("DosPackageFileToWrite", "create");
    std::string name = values.getText("FILE_NAME");
    if (name.empty()) return nullptr;
    // A count of zero or below leaves the loop unused and the content empty; the upper cap bounds
    // the work for a huge number.
    int lines = std::min(values.getInt("NUMBER_OF_LINES", 0), kMaxLines);
    std::string content;
    for (int n = 1; n <= lines; ++n) {
        // A missing FILE_LINE_n becomes an empty line, so the later lines keep their positions.
        content += values.getText("FILE_LINE_" + std::to_string(n));
        content += '\n';
    }
    // The caller receives ownership of the new object.
    return new DosPackageFileToWrite(name, content);
}

void DosPackageFileToWrite::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageFileToWrite", "writeSection");
    out << "[FILE_TO_WRITE]\n";
    if (!fileName_.empty()) {
        writeKey(out, "FILE_NAME", fileName_);
        size_t count = 0, start = 0;
        // Splits the content back into lines. The final line feed starts no further line: "a\nb\n"
        // gives two lines and ends with start at 4, the size of the text. A last line without a
        // terminator is still written.
        while (start < content_.size()) {
            size_t end = content_.find('\n', start);
            if (end == std::string::npos) end = content_.size();
            writeKey(out, "FILE_LINE_" + std::to_string(++count), content_.substr(start, end - start));
            start = end + 1;
        }
        writeKey(out, "NUMBER_OF_LINES", std::to_string(count));
    }
    out << '\n';
}

bool DosPackageFileToWrite::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageFileToWrite", "generate");
    addFileToWrite(fileName_, content_, false);
    return true;
}

}  // namespace Varno
