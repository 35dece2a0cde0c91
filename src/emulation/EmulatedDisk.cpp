// The emulated PC's disks: machine-file sections, "\\.\PhysicalDriveN" and
// "\\.\GLOBALROOT\Device\FloppyN" with the disk control codes and the ATA identify data.
#include "core/LittleEndian.h"
#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/InotifyEvents.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace Varno {
namespace Emulation {
namespace {

const unsigned kMaxDisks = 8;

// Control codes and layouts the disk devices answer.
const DWORD kGetDriveGeometry = 0x00070000;
const DWORD kVerify = 0x00070014;
const DWORD kGetDriveGeometryEx = 0x000700A0;
const DWORD kUpdateProperties = 0x00070140;
const DWORD kSmartGetVersion = 0x00074080;
const DWORD kSmartRcvDriveData = 0x0007C088;
const DWORD kScsiGetAddress = 0x00041018;
const DWORD kScsiPassThroughDirect = 0x0004D014;
const DWORD kMediaFixed = 12, kMediaRemovable = 11, kMedia144 = 2;

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool parseNumber(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || !end || *end) return false;
    *value = v;
    return true;
}

bool parseBool(const std::string& text, bool* value) {
    std::string t = asciiLower(text);
    if (t == "yes" || t == "true" || t == "1") *value = true;
    else if (t == "no" || t == "false" || t == "0") *value = false;
    else return false;
    return true;
}

bool parseRanges(const std::string& text, std::vector<std::pair<uint64_t, uint64_t>>* out) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string item = trimBlanks(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (!item.empty()) {
            size_t dash = item.find('-');
            uint64_t a = 0, b = 0;
            if (!parseNumber(trimBlanks(item.substr(0, dash)), &a)) return false;
            b = a;
            if (dash != std::string::npos && !parseNumber(trimBlanks(item.substr(dash + 1)), &b)) return false;
            if (b < a) return false;
            if (out) out->push_back({a, b});
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

std::string checkKey(const std::string& key, const std::string& value) {
    uint64_t n = 0;
    bool b = false;
    if (key == "image" || key == "device") return value.empty() ? "an image file is needed" : "";
    if (key == "cylinders" || key == "heads" || key == "sectors" || key == "sector size")
        return parseNumber(value, &n) && n > 0 ? "" : "'" + key + "' takes a positive number";
    if (key == "model" || key == "serial") return "";
    if (key == "bus") return (asciiLower(value) == "ata" || asciiLower(value) == "scsi") ? "" : "bus is ata or scsi";
    if (key == "removable") return parseBool(value, &b) ? "" : "removable is yes or no";
    if (key == "bad sectors") return parseRanges(value, nullptr) ? "" : "bad sectors are like 100-120, 300";
    if (key == "unit attention") return parseNumber(value, &n) ? "" : "'unit attention' takes a number";
    if (key == "not ready") return parseBool(value, &b) ? "" : "not ready is yes or no";
    return "unknown key '" + key + "' (image, cylinders, heads, sectors, sector size, model, serial, bus, "
           "removable, bad sectors, unit attention, not ready)";
}

struct SectionNames {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<MachineSectionRegistration>> registrations;
    SectionNames() {
        for (unsigned i = 0; i < kMaxDisks; ++i) {
            names.push_back("disk " + std::to_string(i));
            names.push_back("floppy " + std::to_string(i));
        }
        for (const std::string& name : names)
            registrations.emplace_back(new MachineSectionRegistration(name.c_str(), checkKey));
    }
};
SectionNames g_sections;

std::string hostPathOf(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    const std::string& base = machine().baseDirectory;
    return base.empty() ? path : base + "/" + path;
}

uint64_t imageBytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

bool configFor(bool floppy, unsigned index, EmulatedDiskConfig* out) {
    const auto& sections = machine().sections;
    auto it = sections.find((floppy ? "floppy " : "disk ") + std::to_string(index));
    if (it == sections.end()) return false;
    const std::map<std::string, std::string>& keys = it->second;
    EmulatedDiskConfig d;
    d.floppy = floppy;
    d.index = index;
    d.removable = floppy;
    auto value = [&](const char* key) {
        auto k = keys.find(key);
        return k == keys.end() ? std::string() : k->second;
    };
    d.image = hostPathOf(!value("image").empty() ? value("image") : value("device"));
    if (d.image.empty()) return false;
    parseNumber(value("sector size"), &d.bytesPerSector);
    if (d.bytesPerSector == 0) d.bytesPerSector = 512;
    d.blockCount = imageBytes(d.image) / d.bytesPerSector;
    parseNumber(value("heads"), &d.heads);
    parseNumber(value("sectors"), &d.sectors);
    parseNumber(value("cylinders"), &d.cylinders);
    if (!d.heads || !d.sectors) {
        if (floppy) {
            d.heads = 2;
            d.sectors = d.blockCount <= 1440 ? 9 : d.blockCount <= 2400 ? 15 : d.blockCount <= 2880 ? 18 : 36;
        } else {
            d.heads = 255;
            d.sectors = 63;
        }
    }
    if (!d.cylinders) d.cylinders = d.blockCount / (d.heads * d.sectors);
    d.model = value("model");
    d.serial = value("serial");
    d.scsi = asciiLower(value("bus")) == "scsi";
    parseBool(value("removable"), &d.removable);
    parseRanges(value("bad sectors"), &d.badSectors);
    parseNumber(value("unit attention"), &d.unitAttention);
    parseBool(value("not ready"), &d.notReady);
    *out = d;
    return true;
}

struct ImageLock {
    int fd = -1;
    ~ImageLock() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
    }
};

}  // namespace

bool writesData(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

std::shared_ptr<void> lockImageForWriting(const std::string& image, DWORD* error) {
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<ImageLock>> held;
    *error = ERROR_SUCCESS;
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) {
        *error = errnoToWin32(errno);
        return nullptr;
    }
    // A block device stands for itself: the system keeps its writers apart.
    if (!S_ISREG(st.st_mode)) return std::make_shared<ImageLock>();
    std::weak_ptr<ImageLock>& slot = held[std::make_pair(st.st_dev, st.st_ino)];
    if (std::shared_ptr<ImageLock> mine = slot.lock()) return mine;
    auto lock = std::make_shared<ImageLock>();
    // The lock the platform's writer lock takes on a host file (Win32File::lockWriterNoThrow: an
    // exclusive open-file-description lock of byte 2^62), so that the emulated PC and a command
    // that opens the image file itself keep each other out. An image nobody may write gets a
    // shared lock: it still meets a writer's lock, and no second writer can exist.
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(1ull << 62);
    range.l_len = 1;
    lock->fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (lock->fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        lock->fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        range.l_type = F_RDLCK;
    }
    if (lock->fd < 0) {
        *error = errnoToWin32(errno);
        return nullptr;
    }
    while (::fcntl(lock->fd, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        *error = errno == EAGAIN || errno == EACCES ? ERROR_SHARING_VIOLATION : errnoToWin32(errno);
        return nullptr;
    }
    slot = lock;
    return lock;
}

namespace {

// The images' descriptors stay open between transfers: opening the image for every request
// cost more than the transfer itself. A descriptor is used only while the path still names
// the same file, so an image replaced on the host is opened afresh. Looking the path up again
// for every transfer cost as much as the transfer, so the system is asked to report any change
// of a name on the path (the image's own, or a directory's on the way there), and the path is
// looked up again only after such a report, or for every transfer where none can be had.
class OpenImages {
public:
    ~OpenImages() {
        for (auto& entry : open_) ::close(entry.second.fd);
        if (notify_ >= 0) ::close(notify_);
    }

    // A descriptor for `path` (read-write when `write`), or -1 with errno set.
    int get(const std::string& path, bool write) {
        auto known = open_.find(path);
        if (known != open_.end() && known->second.watched && (known->second.writable || !write)) {
            drain();
            if (known->second.watched) return known->second.fd;
        }
        // Watched before it is looked up, so that no change after the lookup goes unreported.
        bool watched = watch(path);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return -1;
        auto it = open_.find(path);
        if (it != open_.end()) {
            Image& image = it->second;
            if (image.device == st.st_dev && image.inode == st.st_ino && (image.writable || !write)) {
                image.watched = watched;
                return image.fd;
            }
            ::close(image.fd);
            open_.erase(it);
        }
        // Read-write when the image allows it, so that reads and writes share one descriptor.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        bool writable = fd >= 0;
        if (fd < 0 && !write) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        if (open_.size() >= kMaxOpen) {
            for (auto& entry : open_) ::close(entry.second.fd);
            open_.clear();
        }
        // Opened after the lookup: only a descriptor of the file that was looked up is trusted.
        bool same = opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
        open_[path] = Image{fd, writable, opened.st_dev, opened.st_ino, watched && same, !S_ISREG(opened.st_mode)};
        return fd;
    }

    // Zeros over [offset, offset + size) of an open image by freeing its blocks, which then
    // read as zeros; false when the system cannot (the caller writes the zeros then).
    bool punch(const std::string& path, uint64_t offset, uint64_t size) {
        auto it = open_.find(path);
        if (it == open_.end() || !it->second.writable || it->second.cannotPunch) return false;
        if (::fallocate(it->second.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(size)) == 0)
            return true;
        it->second.cannotPunch = true;
        return false;
    }

    // After a failed transfer the descriptor is not trusted again.
    void drop(const std::string& path) {
        auto it = open_.find(path);
        if (it == open_.end()) return;
        ::close(it->second.fd);
        open_.erase(it);
    }

private:
    struct Image {
        int fd;
        bool writable;
        dev_t device;
        ino_t inode;
        bool watched;  // a change of the path would have been reported since the last lookup
        bool cannotPunch;
    };

    static const uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                     IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;

    // Watches every directory on an absolute path for changes of the next name on it; false
    // when the path cannot be watched so (relative, with "." or "..", through a symbolic link,
    // or no notices to be had).
    bool watch(const std::string& path) {
        if (path.empty() || path[0] != '/') return false;
        if (notify_ == -2) notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify_ < 0) return false;
        std::string directory = "/";
        size_t at = 1;
        while (at < path.size()) {
            size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            std::string name = path.substr(at, end - at);
            at = end + 1;
            if (name.empty()) continue;
            if (name == "." || name == "..") return false;
            int wd = ::inotify_add_watch(notify_, directory.c_str(), kWatched);
            if (wd < 0) return false;
            names_[wd].insert(name);
            directory += (directory.size() > 1 ? "/" : "") + name;
            // A link's target is named elsewhere, where nothing watches it.
            struct stat st;
            if (::lstat(directory.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        }
        return true;
    }

    // Applies the reports that came since the last call: any change of a watched name makes
    // every image be looked up again.
    void drain() {
        bool changed = false;
        drainInotify(notify_, [&](const struct inotify_event& e) {
            if (e.mask & IN_Q_OVERFLOW) {
                changed = true;
                return;
            }
            auto w = names_.find(e.wd);
            if (w == names_.end()) return;
            if (e.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED) ||
                (e.len && w->second.count(std::string(e.name))))
                changed = true;
        });
        if (!changed) return;
        for (auto& entry : open_) entry.second.watched = false;
        for (auto& entry : names_) ::inotify_rm_watch(notify_, entry.first);
        names_.clear();
    }

    static const size_t kMaxOpen = 2 * kMaxDisks;
    std::map<std::string, Image> open_;
    int notify_ = -2;
    std::map<int, std::set<std::string>> names_;  // watch -> the names on image paths in it
};

const uint64_t kPunchBytes = 256 * 1024;

bool allZero(const uint8_t* data, uint64_t size) {
    static const uint8_t zeros[4096] = {};
    for (uint64_t at = 0; at < size; at += sizeof zeros) {
        uint64_t n = std::min<uint64_t>(sizeof zeros, size - at);
        if (std::memcmp(data + at, zeros, static_cast<size_t>(n)) != 0) return false;
    }
    return true;
}

OpenImages& openImages() {
    static OpenImages images;
    return images;
}

DWORD transferBytes(const EmulatedDiskConfig& disk, uint64_t offset, void* buffer, uint64_t size, bool write) {
    if (offset % disk.bytesPerSector || size % disk.bytesPerSector) return ERROR_INVALID_PARAMETER;
    uint64_t total = disk.blockCount * disk.bytesPerSector;
    if (offset > total || size > total - offset) return ERROR_SECTOR_NOT_FOUND;
    if (size == 0) return ERROR_SUCCESS;
    if (disk.isBad(offset / disk.bytesPerSector, size / disk.bytesPerSector)) return ERROR_CRC;
    int fd = openImages().get(disk.image, write);
    if (fd < 0) return errnoToWin32(errno);
    // Large runs of zeros (a file made longer is zero-filled) free the image's blocks instead
    // of writing them: they read back as zeros all the same.
    if (write && size >= kPunchBytes && allZero(static_cast<const uint8_t*>(buffer), size) &&
        openImages().punch(disk.image, offset, size))
        return ERROR_SUCCESS;
    uint64_t done = 0;
    DWORD result = ERROR_SUCCESS;
    while (done < size) {
        ssize_t n = write ? ::pwrite(fd, static_cast<const uint8_t*>(buffer) + done, size - done, offset + done)
                          : ::pread(fd, static_cast<uint8_t*>(buffer) + done, size - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n < 0 ? errnoToWin32(errno) : ERROR_SECTOR_NOT_FOUND;
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    if (result != ERROR_SUCCESS) openImages().drop(disk.image);
    return result;
}

// ATA identify data: texts two characters a word, the first in the high byte.
void identifyText(uint8_t* id, unsigned word, unsigned words, const std::string& text) {
    for (unsigned i = 0; i < words * 2; ++i) {
        char c = i < text.size() ? text[i] : ' ';
        id[2 * (word + i / 2) + ((i & 1) ? 0 : 1)] = static_cast<uint8_t>(c);
    }
}

void identifyData(const EmulatedDiskConfig& d, uint8_t* id) {
    std::memset(id, 0, 512);
    uint64_t c = std::min<uint64_t>(d.cylinders, 16383), h = std::min<uint64_t>(d.heads, 16),
             s = std::min<uint64_t>(d.sectors, 63);
    putLe16(id + 2 * 1, static_cast<uint32_t>(c));
    putLe16(id + 2 * 3, static_cast<uint32_t>(h));
    putLe16(id + 2 * 6, static_cast<uint32_t>(s));
    identifyText(id, 10, 10, d.serial);
    identifyText(id, 23, 4, "1.0");
    identifyText(id, 27, 20, d.model);
    putLe16(id + 2 * 49, 0x0200);  // LBA supported
    uint64_t lba28 = std::min<uint64_t>(d.blockCount, 0x0FFFFFFF);
    putLe16(id + 2 * 60, static_cast<uint32_t>(lba28));
    putLe16(id + 2 * 61, static_cast<uint32_t>(lba28 >> 16));
    putLe16(id + 2 * 83, 1u << 10);
    putLe64(id + 2 * 100, d.blockCount);
}

class EmulatedDiskDevice : public IoObject {
public:
    explicit EmulatedDiskDevice(const EmulatedDiskConfig& disk) : disk_(disk) {}

    DWORD readAt(uint64_t offset, void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        DWORD error = transferBytes(disk_, offset, buffer, size, false);
        if (!error) *done = size;
        return error;
    }
    DWORD writeAt(uint64_t offset, const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        DWORD error = transferBytes(disk_, offset, const_cast<void*>(buffer), size, true);
        if (!error) *done = size;
        return error;
    }
    DWORD getSize(uint64_t* size) override {
        *size = disk_.blockCount * disk_.bytesPerSector;
        return ERROR_SUCCESS;
    }
    DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
        *returned = 0;
        uint8_t* o = static_cast<uint8_t*>(out);
        const uint8_t* i = static_cast<const uint8_t*>(in);
        switch (code) {
        case kGetDriveGeometry:
        case kGetDriveGeometryEx: {
            DWORD need = code == kGetDriveGeometry ? 24 : 32;
            if (!o || outSize < need) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(o, 0, outSize < 40 ? outSize : 40);
            putLe64(o, disk_.cylinders);
            putLe32(o + 8, disk_.floppy ? kMedia144 : disk_.removable ? kMediaRemovable : kMediaFixed);
            putLe32(o + 12, static_cast<uint32_t>(disk_.heads));
            putLe32(o + 16, static_cast<uint32_t>(disk_.sectors));
            putLe32(o + 20, static_cast<uint32_t>(disk_.bytesPerSector));
            if (code == kGetDriveGeometryEx) putLe64(o + 24, disk_.blockCount * disk_.bytesPerSector);
            *returned = code == kGetDriveGeometryEx && outSize >= 40 ? 40 : need;
            return ERROR_SUCCESS;
        }
        case kVerify: {
            if (!i || inSize < 12) return ERROR_INVALID_PARAMETER;
            uint64_t offset = get64(i);
            uint32_t length = static_cast<uint32_t>(i[8] | i[9] << 8 | i[10] << 16 | uint32_t(i[11]) << 24);
            uint64_t total = disk_.blockCount * disk_.bytesPerSector;
            if (offset > total || length > total - offset) return ERROR_SECTOR_NOT_FOUND;
            if (disk_.isBad(offset / disk_.bytesPerSector, (length + disk_.bytesPerSector - 1) / disk_.bytesPerSector))
                return ERROR_CRC;
            return ERROR_SUCCESS;
        }
        case kUpdateProperties:
            return ERROR_SUCCESS;
        case kSmartGetVersion:
            if (disk_.scsi || disk_.floppy) return ERROR_INVALID_FUNCTION;
            if (!o || outSize < 24) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(o, 0, 24);
            o[0] = 1;                           // version
            o[1] = 1;                           // revision
            o[3] = static_cast<uint8_t>(1u << (disk_.index & 3));  // IDE device map
            putLe32(o + 4, 7);                    // capabilities
            *returned = 24;
            return ERROR_SUCCESS;
        case kSmartRcvDriveData:
            if (disk_.scsi || disk_.floppy) return ERROR_INVALID_FUNCTION;
            if (!i || inSize < 32 || !o || outSize < 16 + 512) return ERROR_INVALID_PARAMETER;
            if (i[4 + 6] != 0xEC) return ERROR_INVALID_PARAMETER;
            std::memset(o, 0, 16);
            putLe32(o, 512);
            identifyData(disk_, o + 16);
            *returned = 16 + 512;
            return ERROR_SUCCESS;
        case kScsiGetAddress:
            if (!disk_.scsi) return ERROR_INVALID_FUNCTION;
            if (!o || outSize < 8) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(o, 0, 8);
            putLe32(o, 8);
            o[6] = static_cast<uint8_t>(disk_.index);
            *returned = 8;
            return ERROR_SUCCESS;
        case kScsiPassThroughDirect:
            return passThrough(i, inSize, o, outSize, returned);
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }

private:
    // SCSI_PASS_THROUGH_DIRECT, with the host's pointer size for the buffer field.
    DWORD passThrough(const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize, DWORD* returned) {
        const unsigned pointer = sizeof(void*);
        const unsigned buffer = (20 + pointer - 1) / pointer * pointer, senseOffset = buffer + pointer,
                       cdb = senseOffset + 4;
        if (!disk_.scsi) return ERROR_INVALID_FUNCTION;
        if (!in || !out || inSize < cdb + 16 || outSize < cdb + 16) return ERROR_INVALID_PARAMETER;
        if (out != in) std::memcpy(out, in, cdb + 16);
        uintptr_t address = 0;
        for (unsigned k = 0; k < pointer; ++k) address |= uintptr_t(in[buffer + k]) << (8 * k);
        uint32_t length = static_cast<uint32_t>(in[12] | in[13] << 8 | in[14] << 16 | uint32_t(in[15]) << 24);
        uint32_t sensePlace = static_cast<uint32_t>(in[senseOffset] | in[senseOffset + 1] << 8 |
                                                    in[senseOffset + 2] << 16 | uint32_t(in[senseOffset + 3]) << 24);
        uint8_t sense[14] = {0};
        out[2] = emulatedScsiCommand(disk_, in + cdb, reinterpret_cast<void*>(address), length, sense);
        uint8_t senseLength = in[7] < 14 ? in[7] : 14;
        if (out[2] && sensePlace + senseLength <= outSize) std::memcpy(out + sensePlace, sense, senseLength);
        *returned = outSize;
        return ERROR_SUCCESS;
    }

    EmulatedDiskConfig disk_;
};

bool numberAfter(const std::string& name, const char* prefix, unsigned* index) {
    size_t n = std::strlen(prefix);
    if (name.size() <= n || !equalsNoCase(name.substr(0, n), prefix)) return false;
    uint64_t value = 0;
    std::string digits = name.substr(n);
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    if (!parseNumber(digits, &value) || value >= kMaxDisks) return false;
    *index = static_cast<unsigned>(value);
    return true;
}

std::shared_ptr<IoObject> openDisk(const std::string& name, DWORD access, DWORD* error) {
    unsigned index = 0;
    bool floppy;
    if (numberAfter(name, "PhysicalDrive", &index))
        floppy = false;
    else if (numberAfter(name, "GLOBALROOT\\Device\\Floppy", &index))
        floppy = true;
    else
        return nullptr;
    EmulatedDiskConfig disk;
    if (!machine().isNt() || !findEmulatedDisk(floppy, index, &disk)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (imageBytes(disk.image) == 0 && ::access(disk.image.c_str(), R_OK) != 0) {
        *error = errnoToWin32(errno);
        return nullptr;
    }
    auto device = std::make_shared<EmulatedDiskDevice>(disk);
    if (writesData(access)) {
        device->writerLock = lockImageForWriting(disk.image, error);
        if (!device->writerLock) return nullptr;
    }
    return device;
}

DeviceRegistration g_disks(openDisk);

}  // namespace

bool EmulatedDiskConfig::isBad(uint64_t sector, uint64_t count) const {
    for (const auto& r : badSectors)
        if (sector <= r.second && sector + count > r.first) return true;
    return false;
}

std::vector<EmulatedDiskConfig> emulatedDisks() {
    std::vector<EmulatedDiskConfig> disks;
    for (int floppy = 0; floppy < 2; ++floppy)
        for (unsigned i = 0; i < kMaxDisks; ++i) {
            EmulatedDiskConfig d;
            if (configFor(floppy != 0, i, &d)) disks.push_back(d);
        }
    return disks;
}

bool findEmulatedDisk(bool floppy, unsigned index, EmulatedDiskConfig* out) { return configFor(floppy, index, out); }

DWORD emulatedDiskRead(const EmulatedDiskConfig& disk, uint64_t offset, void* buffer, uint64_t size) {
    return transferBytes(disk, offset, buffer, size, false);
}

DWORD emulatedDiskSync(const EmulatedDiskConfig& disk) {
    int fd = openImages().get(disk.image, true);
    if (fd < 0) return errnoToWin32(errno);
    // A block device or a file system that cannot sync (EINVAL) keeps nothing back either.
    if (::fdatasync(fd) != 0 && errno != EINVAL) {
        DWORD error = errnoToWin32(errno);
        openImages().drop(disk.image);
        return error;
    }
    return ERROR_SUCCESS;
}

DWORD emulatedDiskWrite(const EmulatedDiskConfig& disk, uint64_t offset, const void* buffer, uint64_t size) {
    DWORD error = transferBytes(disk, offset, const_cast<void*>(buffer), size, true);
    // A write past the filesystem driver makes what it holds of those sectors stale; even a
    // failed one may have reached part of them.
    PartitionFilesystemDriver* driver = partitionFilesystemDriver();
    if (driver && !disk.floppy && !DriverWriteScope::active()) driver->sectorsWritten(disk.index, offset, size);
    return error;
}

}  // namespace Emulation
}  // namespace Varno
