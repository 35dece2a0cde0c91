// The running emulated PC: the default host, the machine file reader, and the switch between them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/BootSignature.h"
#include "core/LittleEndian.h"
#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/EmulatedPc.h"
#include "emulation/Machine.h"

namespace Varno {
namespace Emulation {
namespace {

// Builds a Machine from text or from the host's own settings and makes it the one that machine()
// returns. A load runs the lines through MachineFileReader, which fills a private Machine, checks
// it as a whole, reads the registry file and adds defaults; only then does installMachine swap it
// in, so a failed load leaves the running PC alone. This pointer stays null until the first load,
// reset or machine() call. Installing deletes the old Machine, so references obtained from
// machine() must not be kept across a load or reset.
Machine* g_machine = nullptr;
// Set only when the load at first use fails; a later successful load or a reset clears it.
std::string g_machineError;

// The name pointer is kept as it is, so it must outlive the program's use of the list. A null
// check accepts each key of its section.
struct SectionEntry {
    const char* name;
    MachineSectionRegistration::Check check;
};

std::vector<SectionEntry>& registeredSections() {
    // Registrations run in constructors of global objects in other source files, whose order
    // relative to this one is not fixed. A static inside the function exists by the first call,
    // whichever comes first.
    static std::vector<SectionEntry> sections;
    return sections;
}

// Gives a drive a volume serial that stays the same from load to load, because it depends only on
// the text; the multiplication wraps at 32 bits.
uint32_t fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string unquote(const std::string& text) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// With base "/etc/pc", "disk.img" becomes "/etc/pc/disk.img". An empty path would give the base
// directory itself, so callers that need a file name test for an empty value first.
std::string hostAbsolute(const std::string& path, const std::string& base) {
    if (!path.empty() && path[0] == '/') return path;
    std::string b = base.empty() ? "." : base;
    if (b.back() != '/') b += '/';
    return b + path;
}

// Tidies a host directory name: no "." components, no doubled or trailing slashes.
std::string tidyHostDirectory(const std::string& path) {
    char resolved[PATH_MAX];
    // Symbolic links are resolved as well. finish() compares these roots with the path from
    // /proc/self/exe, which is a resolved one too.
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

std::string currentHostDirectory() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer)) return buffer;
    return "/";
}

std::string runningProgram() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    buffer[n] = 0;
    return buffer;
}

std::string baseName(const std::string& hostPath) {
    size_t slash = hostPath.find_last_of('/');
    return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

std::string withTrailingBackslash(std::string path) {
    if (path.empty() || path.back() != '\\') path += '\\';
    return path;
}

// Needs the drive letter, the colon and a slash: "C:", "C:dir" and "\\server\share" are refused.
bool isWindowsAbsolute(const std::string& path) {
    return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// "c:/temp" becomes "C:\temp"; only the drive letter changes case, the rest keeps its spelling.
std::string tidyWindowsPath(std::string path) {
    for (auto& c : path)
        if (c == '/') c = '\\';
    if (path[0] >= 'a' && path[0] <= 'z') path[0] = static_cast<char>(path[0] - 32);
    return path;
}

struct VersionRow {
    // Unused name slots are null. versionKey compares them with the lower-cased value, so they
    // must be written in lower case.
    const char* names[3];
    DWORD major, minor, build, platform;
    const char* servicePack;
    const char* windowsDirectory;
};

// The order matters: start() takes the entry at index 6, XP, as the default, so a row inserted
// before it would change the default version.
const VersionRow kVersions[] = {
    {{"95", nullptr, nullptr}, 4, 0, 950, VER_PLATFORM_WIN32_WINDOWS, "", "C:\\WINDOWS"},
    {{"98", nullptr, nullptr}, 4, 10, 1998, VER_PLATFORM_WIN32_WINDOWS, "", "C:\\WINDOWS"},
    {{"98se", "98 se", nullptr}, 4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS, " A ", "C:\\WINDOWS"},
    {{"me", nullptr, nullptr}, 4, 90, 3000, VER_PLATFORM_WIN32_WINDOWS, "", "C:\\WINDOWS"},
    {{"nt4", "nt 4", "nt"}, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6", "C:\\WINNT"},
    {{"2000", nullptr, nullptr}, 5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4", "C:\\WINNT"},
    {{"xp", nullptr, nullptr}, 5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 3", "C:\\WINDOWS"},
};

void applyVersion(Machine& m, const VersionRow& row) {
    m.majorVersion = row.major;
    m.minorVersion = row.minor;
    m.buildNumber = row.build;
    m.platformId = row.platform;
    m.servicePack = row.servicePack;
    m.windowsDirectory = row.windowsDirectory;
}

void finishDirectories(Machine& m, bool windowsDirectorySet, bool systemDirectorySet) {
    (void)windowsDirectorySet;
    // Derived only after the whole file is read, since 'windows' and 'windows_directory' may come
    // in either order: NT4 ends up with C:\WINNT\system32, 98 with C:\WINDOWS\SYSTEM.
    if (!systemDirectorySet) m.systemDirectory = m.windowsDirectory + (m.isNt() ? "\\system32" : "\\SYSTEM");
}

DriveConfig makeDrive(char letter, const std::string& hostRoot, const Machine& m) {
    DriveConfig d;
    d.letter = letter;
    d.hostRoot = hostRoot;
    // Letter and root are hashed together, so the same directory under another letter gets a
    // serial of its own.
    d.serial = fnv1a(std::string(1, letter) + hostRoot);
    d.type = DRIVE_FIXED;
    d.fileSystem = m.isNt() ? "NTFS" : "FAT32";
    return d;
}

// HKLM\SYSTEM\Setup "SystemPartition" on NT machines, unless the registry file sets it: the
// device of the drive that holds the Windows directory, as the object namespace names it.
void addSystemPartition(Machine& m) {
    // A machine without a usable Windows drive letter is no error here; it just gets no value.
    if (!m.isNt() || m.windowsDirectory.size() < 2 || m.windowsDirectory[1] != ':' || !m.registry) return;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(m.windowsDirectory[0])));
    size_t index = 0;
    while (index < m.drives.size() && m.drives[index].letter != letter) ++index;
    if (index == m.drives.size()) return;
    RegistryKey* setup = m.registry->hives[2].obtain("SYSTEM")->obtain("Setup");
    // The registry file wins, which is why this has to run after readRegistry.
    if (setup->findValue("SystemPartition")) return;
    RegistryValue value;
    value.name = "SystemPartition";
    value.type = REG_SZ;
    // The volume number is the drive's place in the sorted list, counted from 1: with drives C and
    // D and Windows on D, the value is \Device\HarddiskVolume2. Running this before the sort in
    // finish() would number the drives in file order.
    value.data = "\\Device\\HarddiskVolume" + std::to_string(index + 1);
    setup->values.push_back(value);
}

// Reads one machine file in a single pass over its lines, then checks what can only be judged once
// everything is known. Use a new reader for each text: start() renews m_ but not the flags and
// line maps.
class MachineFileReader {
public:
    MachineFileReader(const std::string& fileName, const std::string& baseDirectory)
        : fileName_(fileName), base_(baseDirectory) {}

    bool read(const std::string& text, Machine* out, std::string* error);

private:
    // Where the reader stands: the line, the section it is in and, in a drive section, the
    // drive it describes (an index into m_.drives, -1 elsewhere).
    struct Cursor {
        int line = 0;
        std::string section;
        // An index rather than a pointer, because adding a drive can move the elements of
        // m_.drives.
        int drive = -1;
    };

    // Returns false so that a caller can record the problem and leave in one statement. A second
    // call replaces the first message.
    bool fail(int line, const std::string& message) {
        error_ = lineError(fileName_, line, message);
        return false;
    }
    void start();
    bool readLine(std::string raw, Cursor& at);
    bool sectionHeader(const std::string& header, Cursor& at);
    bool driveSection(const std::string& name, Cursor& at);
    bool keyLine(const std::string& text, Cursor& at);
    bool registeredKey(const Cursor& at, const std::string& key, const std::string& value);
    bool checkDrives(const Cursor& at);
    bool readRegistry();
    void finish(Machine* out);
    bool machineKey(int line, const std::string& key, const std::string& value);
    bool versionKey(int line, const std::string& value);
    bool codePageKey(int line, const std::string& key, const std::string& value);
    bool timeZoneBiasKey(int line, const std::string& value);
    bool driveKey(int line, DriveConfig& drive, const std::string& key, const std::string& value);
    bool windowsPathValue(int line, const std::string& key, const std::string& value, std::string* out);
    bool numberValue(int line, const std::string& key, const std::string& value, uint64_t* out, uint64_t max);
    bool checkReferences();
    int lineOf(const std::string& section, const std::string& key) const;

    std::string fileName_;
    std::string base_;
    std::string error_;
    // The machine under construction; finish() moves it out, and after an error it is simply
    // dropped with the reader.
    Machine m_;
    bool versionSet_ = false;
    // Remember that the file named the directory itself, so that a version row or the derived
    // default does not replace it.
    bool windowsDirectorySet_ = false, systemDirectorySet_ = false;
    std::string registryFile_;
    int registryLine_ = 0;
    std::map<std::string, int> sectionLines_;
    // Lines of the keys by section, so that checks made after the last line can still point at the
    // line to blame.
    std::map<std::string, std::map<std::string, int>> keyLines_;
    std::vector<int> driveLines_;  // the header line of each drive of m_.drives
};

int MachineFileReader::lineOf(const std::string& section, const std::string& key) const {
    auto s = keyLines_.find(section);
    if (s != keyLines_.end()) {
        auto k = s->second.find(key);
        if (k != s->second.end()) return k->second;
    }
    auto h = sectionLines_.find(section);
    return h == sectionLines_.end() ? 1 : h->second;
}

namespace {

// Entry `index` (1 to 4) of the partition table in sector 0 of a disk image: false when the
// image cannot be read, has no table or the entry is unused.
bool imageHasPartition(const std::string& image, unsigned index) {
    uint8_t sector[512];
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    // An image shorter than one sector fails here too, because pread then returns fewer than 512
    // bytes.
    if (n != static_cast<ssize_t>(sizeof sector) || !hasBootSignature(sector)) return false;
    // Entry 2, for example, starts at 446 + 16 = 462. Within an entry, byte 4 is the partition
    // type and bytes 12 to 15 are the sector count; a zero in either marks the entry as unused.
    const uint8_t* entry = sector + 446 + 16 * (index - 1);  // 16-byte entries after the boot code
    uint32_t count = le32(entry + 12);
    return entry[4] != 0 && count != 0;
}

}  // namespace

// What the machine file points at must be there when it is loaded: a disk image that does not
// exist, or a drive on a disk or partition that is not described, would otherwise surface much
// later as a PC without that disk.
bool MachineFileReader::checkReferences() {
    for (const auto& section : m_.sections) {
        const std::string& name = section.first;
        bool disk = name.compare(0, 5, "disk ") == 0, floppy = name.compare(0, 7, "floppy ") == 0;
        if (!disk && !floppy) continue;
        auto image = section.second.find("image");
        // 'image' goes before 'device', and an empty 'image' counts as absent. The iterator ends
        // on the key that was used, so the message below points at its line.
        if (image == section.second.end() || image->second.empty()) image = section.second.find("device");
        if (image == section.second.end() || image->second.empty())
            return fail(lineOf(name, ""), "[" + name + "] needs an 'image'");
        std::string host = hostAbsolute(image->second, base_);
        struct stat st;
        // Only directories are refused, so a block device node passes as well as a plain file.
        if (stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            return fail(lineOf(name, image->first), name + ": image file '" + host + "' does not exist");
    }
    for (const DriveConfig& d : m_.drives) {
        if (!d.onDisk()) continue;
        // Rebuilt in the lower-case form under which driveSection files its keys; otherwise lineOf
        // would not find them.
        std::string section = "drive " + std::string(1, static_cast<char>(std::tolower(d.letter)));
        std::string disk = "disk " + std::to_string(d.disk);
        std::string name = "drive " + std::string(1, d.letter) + ": ";
        auto described = m_.sections.find(disk);
        if (described == m_.sections.end())
            return fail(lineOf(section, "disk"), name + "there is no [" + disk + "]");
        // A drive given by 'start' and 'count' has no table entry to look up.
        if (!d.partition) continue;
        // The same choice of key as in the first loop, which has already refused a disk with
        // neither; so the iterator is valid when it is used below.
        auto image = described->second.find("image");
        if (image == described->second.end() || image->second.empty()) image = described->second.find("device");
        if (!imageHasPartition(hostAbsolute(image->second, base_), d.partition))
            return fail(lineOf(section, "partition"),
                        name + disk + " has no partition " + std::to_string(d.partition) + " in its partition table");
    }
    for (const auto& section : m_.sections) {
        if (section.first.compare(0, 7, "volume ") != 0) continue;
        auto key = section.second.find("disk");
        if (key == section.second.end())
            return fail(lineOf(section.first, ""), "[" + section.first + "] needs 'disk'");
        uint64_t n = 0;
        // A value that reads as a number is written back in decimal to match a header such as
        // [disk 1]; other text is looked up as it stands, and the message then quotes it.
        std::string disk = "disk " + (volumeKeyNumber(key->second, &n) ? std::to_string(n) : key->second);
        if (m_.sections.find(disk) == m_.sections.end())
            return fail(lineOf(section.first, "disk"), section.first + ": there is no [" + disk + "]");
    }
    return true;
}

bool MachineFileReader::windowsPathValue(int line, const std::string& key, const std::string& value,
                                         std::string* out) {
    // Also guarantees that tidyWindowsPath gets at least a letter, a colon and a slash.
    if (!isWindowsAbsolute(value)) return fail(line, "'" + key + "' needs a Windows path such as C:\\DIR, not '" + value + "'");
    *out = tidyWindowsPath(value);
    return true;
}

bool MachineFileReader::numberValue(int line, const std::string& key, const std::string& value, uint64_t* out,
                                    uint64_t max) {
    if (value.empty()) return fail(line, "'" + key + "' needs a number");
    // strtoull sets errno on overflow but does not clear it on success, so an older error would be
    // taken for this one.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8.
    unsigned long long n = std::strtoull(value.c_str(), &end, 0);
    // strtoull would accept "-1" and wrap it to the largest value, hence the test for the sign;
    // *end catches trailing characters such as "12k".
    if (errno || *end || value[0] == '-' || n > max) return fail(line, "'" + key + "' is not a valid number: '" + value + "'");
    *out = n;
    return true;
}

bool MachineFileReader::versionKey(int line, const std::string& value) {
    std::string v = asciiLower(value);
    for (const auto& row : kVersions)
        for (const char* name : row.names)
            if (name && v == name) {
                // applyVersion also sets the Windows directory. A 'windows_directory' line that
                // came earlier is put back; one that comes later overwrites it anyway.
                bool keepWindows = windowsDirectorySet_;
                std::string windows = m_.windowsDirectory;
                applyVersion(m_, row);
                if (keepWindows) m_.windowsDirectory = windows;
                versionSet_ = true;
                return true;
            }
    return fail(line, "unknown Windows version '" + value + "' (95, 98, 98SE, Me, NT4, 2000 or XP)");
}

bool MachineFileReader::codePageKey(int line, const std::string& key, const std::string& value) {
    uint64_t page = 0;
    if (!numberValue(line, key, value, &page, 65535)) return false;
    bool ansi = key == "ansi_code_page";
    // The number is checked against the pages on offer for each role, so 850 is fine for OEM but
    // refused for ANSI.
    if (ansi ? page != 1252 : (page != 437 && page != 850))
        return fail(line, std::string("code page ") + value + " is not available as " +
                              (ansi ? "ANSI code page (1252)" : "OEM code page (437 or 850)"));
    (ansi ? m_.ansiCodePage : m_.oemCodePage) = static_cast<UINT>(page);
    return true;
}

bool MachineFileReader::timeZoneBiasKey(int line, const std::string& value) {
    errno = 0;
    char* end = nullptr;
    long bias = std::strtol(value.c_str(), &end, 10);
    // The empty value needs its own test: strtol would return 0 for it with *end at the
    // terminator, which looks like a valid bias.
    if (value.empty() || *end || errno || bias < -24 * 60 || bias > 24 * 60)
        return fail(line, "'timezone_bias' needs minutes between -1440 and 1440");
    m_.timeZoneSet = true;
    m_.timeZoneBias = static_cast<LONG>(bias);
    return true;
}

// The [machine] keys that hold a Windows path as they are.
const struct {
    const char* key;
    // A pointer to member lets one loop in machineKey fill all these fields. Paths that also need
    // a flag or a trailing backslash have their own branches there.
    std::string Machine::*path;
} kWindowsPathKeys[] = {
    {"common_appdata", &Machine::commonAppData}, {"appdata", &Machine::appData},
    {"program_files", &Machine::programFiles},   {"module", &Machine::modulePath},
    {"current_directory", &Machine::currentDirectory},
};

bool MachineFileReader::machineKey(int line, const std::string& key, const std::string& value) {
    if (key == "windows") return versionKey(line, value);
    if (key == "service_pack") {
        m_.servicePack = value;
        return true;
    }
    if (key == "ansi_code_page" || key == "oem_code_page") return codePageKey(line, key, value);
    if (key == "registry") {
        if (value.empty()) return fail(line, "'registry' needs a file name");
        // Only noted here and read after the last line, so that 'ansi_code_page' applies wherever
        // it stands in the file.
        registryFile_ = hostAbsolute(value, base_);
        registryLine_ = line;
        return true;
    }
    for (const auto& k : kWindowsPathKeys)
        if (key == k.key) return windowsPathValue(line, key, value, &(m_.*k.path));
    if (key == "temp") {
        if (!windowsPathValue(line, key, value, &m_.tempPath)) return false;
        m_.tempPath = withTrailingBackslash(m_.tempPath);
        return true;
    }
    if (key == "windows_directory") {
        windowsDirectorySet_ = true;
        return windowsPathValue(line, key, value, &m_.windowsDirectory);
    }
    if (key == "system_directory") {
        systemDirectorySet_ = true;
        return windowsPathValue(line, key, value, &m_.systemDirectory);
    }
    if (key == "timezone_bias") return timeZoneBiasKey(line, value);
    if (key == "timezone_name") {
        m_.timeZoneSet = true;
        m_.timeZoneName = value;
        return true;
    }
    if (key == "free_physical_memory") {
        uint64_t n = 0;
        if (!numberValue(line, key, value, &n, UINT64_MAX)) return false;
        m_.freePhysicalMemory = n;
        return true;
    }
    if (key == "disk_compression") {
        // Whether disk compression software answers on a Windows 9x machine (interrupt 2Fh).
        std::string v = asciiLower(value);
        // Nothing is stored here: keyLine has already kept the text in m_.sections, where
        // machineSectionValue finds it.
        return v == "yes" || v == "no" ? true : fail(line, "'disk_compression' is yes or no");
    }
    return fail(line, "unknown key '" + key + "' in [machine]");
}

bool MachineFileReader::driveKey(int line, DriveConfig& drive, const std::string& key, const std::string& value) {
    if (key == "path") {
        std::string host = hostAbsolute(value, base_);
        struct stat st;
        // stat follows links, so a link to a directory is accepted. The empty value is tested
        // because hostAbsolute would turn it into the base directory.
        if (value.empty() || stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(line, "drive " + std::string(1, drive.letter) + ": directory '" + host + "' does not exist");
        drive.hostRoot = tidyHostDirectory(host);
        // Zero means no serial yet. A 'serial' line before this one is kept, and one after it
        // overwrites the derived number.
        if (drive.serial == 0) drive.serial = fnv1a(std::string(1, drive.letter) + drive.hostRoot);
        return true;
    }
    if (key == "disk" || key == "partition" || key == "start" || key == "count") {
        uint64_t n = 0;
        // Disks run from 0 to 7 and partitions up to 4; 'start' and 'count' may use the full 64
        // bits.
        if (!numberValue(line, key, value, &n, key == "disk" ? 7 : (key == "partition" ? 4 : ~0ull))) return false;
        if (key == "disk") drive.disk = static_cast<int>(n);
        if (key == "partition") {
            if (n == 0) return fail(line, "'partition' is 1 to 4, a primary entry of the disk's table");
            drive.partition = static_cast<unsigned>(n);
        }
        if (key == "start") drive.start = n;
        if (key == "count") drive.count = n;
        return true;
    }
    if (key == "label") {
        if (value.size() > 32) return fail(line, "volume label longer than 32 characters");
        drive.label = value;
        return true;
    }
    if (key == "serial") {
        std::string v = value;
        // "1234-ABCD" becomes "1234ABCD"; the "0x" form is stripped next. At most eight hex digits
        // are then left, which fit the 32-bit serial.
        if (v.size() == 9 && v[4] == '-') v = v.substr(0, 4) + v.substr(5);
        if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v = v.substr(2);
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(v.c_str(), &end, 16);
        if (v.empty() || v.size() > 8 || *end || errno) return fail(line, "serial must look like 1234-ABCD");
        drive.serial = static_cast<uint32_t>(n);
        return true;
    }
    if (key == "type") {
        static const struct {
            const char* name;
            UINT type;
        } types[] = {{"fixed", DRIVE_FIXED}, {"removable", DRIVE_REMOVABLE}, {"cdrom", DRIVE_CDROM},
                     {"remote", DRIVE_REMOTE}, {"ramdisk", DRIVE_RAMDISK}};
        for (const auto& t : types)
            if (asciiLower(value) == t.name) {
                drive.type = t.type;
                return true;
            }
        return fail(line, "unknown drive type '" + value + "' (fixed, removable, cdrom, remote, ramdisk)");
    }
    if (key == "filesystem") {
        if (value.empty() || value.size() > 15) return fail(line, "'filesystem' needs a name such as NTFS");
        drive.fileSystem = value;
        return true;
    }
    if (key == "compressed_host") {
        // The drive is a compressed volume file on the host drive of that letter.
        std::string v = value;
        // "D" and "D:" are both accepted. The value is only checked here and stays available as
        // text in m_.sections.
        if (!v.empty() && v.back() == ':') v.pop_back();
        if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0])))
            return fail(line, "'compressed_host' takes a drive letter");
        return true;
    }
    return fail(line, "unknown key '" + key + "' in a drive section");
}

void MachineFileReader::start() {
    m_ = Machine();
    // Each load gets a registry of its own, so keys of the PC still running cannot leak into the
    // new one or be changed by a failed load.
    m_.registry = std::make_shared<Registry>();
    m_.source = fileName_;
    m_.baseDirectory = base_;
    applyVersion(m_, kVersions[6]);
}

bool MachineFileReader::readLine(std::string raw, Cursor& at) {
    if (at.line == 1 && raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw = raw.substr(3);
    // Every name ends at a NUL in the Win32 calls: the rest of the value would vanish.
    if (raw.find('\0') != std::string::npos) return fail(at.line, "a NUL byte in the line");
    std::string t = trimBlanks(raw);
    // A comment must start its line: a ';' after a value becomes part of the value.
    if (t.empty() || t[0] == ';' || t[0] == '#') return true;
    if (t[0] == '[') return sectionHeader(t, at);
    return keyLine(t, at);
}

bool MachineFileReader::sectionHeader(const std::string& header, Cursor& at) {
    // The header starts with '[', so ending in ']' means at least two characters and the
    // subtraction below cannot wrap.
    if (header.back() != ']') return fail(at.line, "section header without ']'");
    std::string name = asciiLower(trimBlanks(header.substr(1, header.size() - 2)));
    // Leaving a drive section must drop its index, or keyLine would send the next section's keys
    // to that drive.
    at.drive = -1;
    at.section = name;
    // Apart from drives, a section may appear again: its keys are merged and the last header's
    // line is remembered.
    sectionLines_[name] = at.line;
    if (name == "machine" || name == "environment") return true;
    if (name.compare(0, 6, "drive ") == 0) return driveSection(name, at);
    // The name is lower-cased by now, so registrations must use lower-case names to match.
    for (const auto& s : registeredSections())
        if (name == s.name) return true;
    return fail(at.line, "unknown section [" + name + "]");
}

bool MachineFileReader::driveSection(const std::string& name, Cursor& at) {
    std::string letter = trimBlanks(name.substr(6));
    if (!letter.empty() && letter.back() == ':') letter.pop_back();
    if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'z')
        return fail(at.line, "a drive section is named like [drive C]");
    char up = static_cast<char>(letter[0] - 32);
    // The letter identifies the drive in Machine::drive, so a second section for it could never be
    // reached.
    for (const auto& d : m_.drives)
        if (d.letter == up) return fail(at.line, "drive " + std::string(1, up) + ": is described twice");
    m_.drives.push_back(DriveConfig());
    m_.drives.back().letter = up;
    // Empty stands for "not stated". The default depends on the Windows version, which may only
    // come further down, so checkDrives fills it in.
    m_.drives.back().fileSystem = "";
    // Runs parallel to m_.drives. The sort in finish() breaks that pairing, so errors by drive
    // line must be reported before it.
    driveLines_.push_back(at.line);
    at.drive = static_cast<int>(m_.drives.size()) - 1;
    // "[drive C:]" and "[drive c]" are both filed as "drive c".
    at.section = "drive " + letter;
    sectionLines_[at.section] = at.line;
    return true;
}

bool MachineFileReader::keyLine(const std::string& text, Cursor& at) {
    // Only the first '=' separates, so a value may contain more of them.
    size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(at.line, "expected 'key = value'");
    std::string key = asciiLower(trimBlanks(text.substr(0, eq)));
    std::string quoted = trimBlanks(text.substr(eq + 1));
    // An opening quote needs a partner at the end, and a single quote character cannot be its own;
    // unquote then removes the pair.
    if (!quoted.empty() && quoted[0] == '"' && (quoted.size() < 2 || quoted.back() != '"'))
        return fail(at.line, "the value of '" + key + "' has no closing quote");
    std::string value = unquote(quoted);
    if (at.section.empty()) return fail(at.line, "'" + key + "' stands before any section");
    if (key.empty()) return fail(at.line, "empty key");
    // The text is stored before it is checked, also for [machine] and drive keys. A repeated key
    // keeps its last value and line.
    m_.sections[at.section][key] = value;
    keyLines_[at.section][key] = at.line;
    if (at.section == "machine") return machineKey(at.line, key, value);
    if (at.section == "environment") {
        // The key was lower-cased with the others; variable names are stored in capitals.
        std::string upper = key;
        for (auto& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        m_.environment[upper] = value;
        return true;
    }
    if (at.drive >= 0) return driveKey(at.line, m_.drives[static_cast<size_t>(at.drive)], key, value);
    return registeredKey(at, key, value);
}

// Each registration of the section checks the key; the last problem found is the one reported.
bool MachineFileReader::registeredKey(const Cursor& at, const std::string& key, const std::string& value) {
    bool ok = true;
    for (const auto& s : registeredSections())
        if (at.section == s.name && s.check) {
            // An empty string means that the key is accepted; unknown keys are refused by the
            // section's own check.
            std::string problem = s.check(key, value);
            if (!problem.empty()) ok = fail(at.line, problem);
        }
    return ok;
}

// Each drive is either a host directory or a range of a disk, never both.
bool MachineFileReader::checkDrives(const Cursor& at) {
    for (size_t i = 0; i < m_.drives.size(); ++i) {
        DriveConfig& d = m_.drives[i];
        std::string name = "drive " + std::string(1, d.letter) + ": ";
        if (d.onDisk() && !d.hostRoot.empty())
            return fail(driveLines_[i], name + "takes either 'path' or 'disk', not both");
        // Equal truth values mean both or neither were given. 'partition = 1' alone compares true
        // with false and passes; 'start' without 'count' compares false with false and fails.
        if (d.onDisk() && (d.partition != 0) == (d.count != 0))
            return fail(driveLines_[i], name + "'disk' needs either 'partition' or 'start' and 'count'");
        if (!d.onDisk() && (d.partition || d.count || d.start))
            return fail(driveLines_[i], name + "'partition', 'start' and 'count' need 'disk'");
        if (d.hostRoot.empty() && !d.onDisk()) return fail(driveLines_[i], name + "has no 'path'");
        // There is no host directory to hash, so the letter and the disk number are used.
        if (d.onDisk() && d.serial == 0) d.serial = fnv1a(name + std::to_string(d.disk));
        if (d.fileSystem.empty()) d.fileSystem = m_.isNt() ? "NTFS" : "FAT32";
    }
    // finish() takes the first drive without looking, so an empty list must stop here. The line
    // reported is the last one read.
    if (m_.drives.empty()) return fail(at.line, "the machine has no drives (add a [drive C] section)");
    return true;
}

bool MachineFileReader::readRegistry() {
    // Without a 'registry' key the machine keeps the empty registry from start().
    if (registryFile_.empty()) return true;
    std::ifstream reg(registryFile_, std::ios::binary);
    if (!reg) return fail(registryLine_, "cannot read the registry file '" + registryFile_ + "'");
    std::ostringstream content;
    content << reg.rdbuf();
    // The parser writes its message straight into error_, so fail() is not needed.
    return parseRegistryText(content.str(), registryFile_, m_.ansiCodePage, m_.registry.get(), &error_);
}

// What the file left out, once it has been read without an error.
void MachineFileReader::finish(Machine* out) {
    // Puts the lowest letter first for the defaults below and for the volume numbers of
    // addSystemPartition. Indexes taken while reading are no longer valid after this.
    std::sort(m_.drives.begin(), m_.drives.end(),
              [](const DriveConfig& a, const DriveConfig& b) { return a.letter < b.letter; });
    finishDirectories(m_, windowsDirectorySet_, systemDirectorySet_);
    addSystemPartition(m_);
    std::string firstRoot = std::string(1, m_.drives[0].letter) + ":\\";
    if (m_.currentDirectory.empty()) m_.currentDirectory = firstRoot;
    if (m_.tempPath.empty()) m_.tempPath = firstRoot;
    if (m_.programFiles.empty()) m_.programFiles = "C:\\Program Files";
    *out = std::move(m_);
    // m_ has been moved from, so the rest works on *out.
    if (out->modulePath.empty()) {
        std::string program = runningProgram();
        std::string mapped;
        for (const auto& d : out->drives) {
            if (d.onDisk()) continue;
            // The closing slash keeps a root "/home/a" from matching a program in "/home/ab".
            std::string root = d.hostRoot == "/" ? "/" : d.hostRoot + "/";
            // With drive C on /opt/vp, the program /opt/vp/bin/tool becomes C:\bin\tool. The first
            // match in letter order is taken.
            if (program.compare(0, root.size(), root) == 0) {
                mapped = std::string(1, d.letter) + ":\\" + program.substr(root.size());
                for (auto& c : mapped)
                    if (c == '/') c = '\\';
                break;
            }
        }
        // A program outside each host directory is shown under its bare name in the first drive's
        // root.
        out->modulePath = mapped.empty() ? firstRoot + baseName(program) : mapped;
    }
}

bool MachineFileReader::read(const std::string& text, Machine* out, std::string* error) {
    start();
    std::istringstream in(text);
    std::string raw;
    Cursor at;
    bool ok = true;
    // Reading stops at the first bad line, so error_ describes that one.
    while (ok && std::getline(in, raw)) {
        ++at.line;
        ok = readLine(raw, at);
    }
    // The order counts: checkReferences relies on checkDrives having settled disk against path,
    // and the registry needs the final code page. The && keeps the first failure's message. On
    // failure *out is untouched.
    ok = ok && checkDrives(at) && checkReferences() && readRegistry();
    if (!ok) {
        if (error) *error = error_;
        return false;
    }
    finish(out);
    return true;
}

// Grows with each installed Machine, so a changed number means the PC was replaced. Changes made
// in place, such as loadRegistryText, do not raise it.
unsigned g_generation = 0;

// Takes ownership of `replacement`. Handles are closed while the old Machine still exists, and
// only then is it deleted.
void installMachine(Machine* replacement) {
    closeAllHandles();
    delete g_machine;
    g_machine = replacement;
    ++g_generation;
}

}  // namespace

Machine defaultHost() {
    Machine m;
    m.registry = std::make_shared<Registry>();
    m.windowsDirectory = "C:\\WINDOWS";
    m.systemDirectory = "C:\\WINDOWS\\system32";
    m.programFiles = "C:\\Program Files";
    // With Z: at the host's root, each absolute host path has a Windows name: toWindows turns /tmp
    // into Z:\tmp.
    m.drives.push_back(makeDrive('Z', "/", m));
    auto toWindows = [](const std::string& host) {
        std::string w = "Z:" + host;
        for (auto& c : w)
            if (c == '/') c = '\\';
        if (w == "Z:") w = "Z:\\";
        return w;
    };
    m.currentDirectory = toWindows(currentHostDirectory());
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since toWindows only makes sense for a path that starts with a
    // slash.
    std::string temp = (tmp && tmp[0] == '/') ? tidyHostDirectory(tmp) : std::string("/tmp");
    m.tempPath = withTrailingBackslash(toWindows(temp));
    std::string program = runningProgram();
    m.modulePath = program.empty() ? "Z:\\varnovp" : toWindows(program);
    return m;
}

// Does not create the machine, so it returns 0 until something has been installed.
unsigned machineGeneration() {
    return g_generation;
}

const DriveConfig* Machine::drive(char letter) const {
    // Drives are stored under capital letters. The result points into `drives` and is null for a
    // letter without a drive.
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    for (const auto& d : drives)
        if (d.letter == letter) return &d;
    return nullptr;
}

Machine& machine() {
    if (!g_machine) {
        const char* file = std::getenv("VARNO_MACHINE");
        if (file && *file) {
            std::string error;
            // On success loadMachine has installed the machine itself, so g_machine is set when
            // control comes back.
            if (!loadMachine(file, &error)) {
                g_machineError = error;
                Machine* broken = new Machine();
                broken->registry = std::make_shared<Registry>();
                broken->source = file;
                broken->currentDirectory = "C:\\";
                broken->tempPath = "C:\\";
                broken->modulePath = "C:\\varnovp";
                broken->windowsDirectory = "C:\\WINDOWS";
                broken->systemDirectory = "C:\\WINDOWS\\system32";
                installMachine(broken);
            }
        }
        // Still null only when VARNO_MACHINE is unset or empty.
        if (!g_machine) installMachine(new Machine(defaultHost()));
    }
    return *g_machine;
}

std::string machineSectionValue(const std::string& section, const std::string& key) {
    const Machine& m = machine();
    // Section and key names are stored in lower case, so the lookup ignores case. A missing
    // section, a missing key and an empty value all give an empty string.
    auto s = m.sections.find(asciiLower(section));
    if (s == m.sections.end()) return std::string();
    auto k = s->second.find(asciiLower(key));
    return k == s->second.end() ? std::string() : k->second;
}

MachineSectionRegistration::MachineSectionRegistration(const char* name, Check check) {
    // Must happen before a machine file is read, as the reader refuses sections that are not in
    // the list.
    registeredSections().push_back(SectionEntry{name, check});
}

bool loadMachine(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot read the machine file: " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Made absolute so that paths in the file keep their meaning if the process changes its
    // directory later.
    std::string absolute = hostAbsolute(path, currentHostDirectory());
    size_t slash = absolute.find_last_of('/');
    // For "/pc.ini" the part before the slash is empty, which hostAbsolute would take for the
    // current directory; hence the explicit "/".
    std::string base = slash == 0 ? "/" : absolute.substr(0, slash);
    Machine m;
    MachineFileReader reader(path, base);
    if (!reader.read(content.str(), &m, error)) return false;
    installMachine(new Machine(std::move(m)));
    g_machineError.clear();
    return true;
}

bool loadMachineText(const std::string& text, const std::string& baseDirectory, std::string* error) {
    Machine m;
    // "machine" takes the place of a file name in error messages.
    MachineFileReader reader("machine", baseDirectory);
    if (!reader.read(text, &m, error)) return false;
    installMachine(new Machine(std::move(m)));
    g_machineError.clear();
    return true;
}

void resetMachine() {
    installMachine(new Machine(defaultHost()));
    g_machineError.clear();
    // Loading a machine leaves injected faults and held transfers in force; a reset ends both.
    clearFaults();
    holdOverlapped(false);
}

bool loadRegistryText(const std::string& text, std::string* error) {
    Machine& m = machine();
    // Parsed into a registry of its own, so that an error leaves the current one unchanged.
    auto registry = std::make_shared<Registry>();
    if (!parseRegistryText(text, "registry", m.ansiCodePage, registry.get(), error)) return false;
    // Exactly these keys: a test that replaces the registry gets no generated values.
    m.registry = registry;
    return true;
}

const std::string& machineError() {
    // Called for its side effect: the load at first use must have been tried before the message
    // means anything.
    machine();
    return g_machineError;
}

void setFreePhysicalMemory(uint64_t bytes) {
    // Changes only the machine installed now; the next load or reset brings its own figure.
    machine().freePhysicalMemory = bytes;
}

}  // namespace Emulation
}  // namespace Varno

namespace Varno {
namespace Os {

std::string machineLoadError() {
    return Emulation::machineError();
}

// Replaces the PC at once on success, with its handles closed; on failure the current one stays.
bool loadMachine(const std::string& path, std::string* error) {
    return Emulation::loadMachine(path, error);
}

}  // namespace Os
}  // namespace Varno
