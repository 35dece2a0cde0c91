/*
 * Gives sector access to mounted Windows NT volumes and finds the volumes of the system. A device
 * opens its volume for reading, asks the driver for geometry and disk extents, and hands each
 * request to its inner handler. The first write or lock swaps the handle for a writable one, and
 * the release of the last lock swaps it back. Lock requests are counted in two kinds, and the
 * counts decide when the volume is dismounted and unlocked. The manager lists volumes by name
 * where the system can do so, and otherwise tries the drive letters.
 */
#include "disk/BlockDeviceNtVolume.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/TraceStack.h"
#include "disk/DiskIoControlCodes.h"
#include "disk/IoRequest.h"
#include "disk/XDiskError.h"
#include "platform/ErrorWin32.h"
#include "platform/StringConverter.h"
#include "platform/SystemNames.h"
#include "platform/Win32File.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {

using namespace IoControl;

namespace {
// Largest step through the bounce buffer: 128 KiB with sectors of 512 bytes.
const uint64_t kBounceSectors = 256;
const unsigned kExtentsHeader = 8;  // count (u32) and padding
const unsigned kExtentSize = 24;    // disk number (u32, padded), start (i64), length (i64)
}  // namespace

// Holds the state of one volume and answers its requests. The members that do arithmetic on
// sectors need bytesPerSector to be set and nonzero, which make ensures before it returns a
// device.
class BlockDeviceNtVolume::Imp : public IoRequestHandler {
public:
    std::string path;
    Core::CountedPtr<Win32::Win32File> file;
    bool writable = false;
    uint64_t bytesPerSector = 0, cylinders = 0, heads = 0, sectors = 0;
    // byteOffset is where the first extent starts on its disk, in bytes; sectorCount is the sum
    // over all extents.
    uint64_t byteOffset = 0, sectorCount = 0;
    // Sector size minus one, used as a bit mask, which presumes a sector size that is a power of
    // two.
    uint64_t alignmentMask = 0;
    std::vector<uint8_t> bounce;
    int lockState = 0;  // 0 none, 1 locked, 2 locked and to be dismounted
    // Granted locks not yet released, by kind. doUnlock derives from them how much of the lock
    // must stay.
    unsigned plainLocks = 0, writeLocks = 0;
    uint64_t lastEnd = 0;
    std::vector<Extent> extents;

    // The new handle is opened while the previous one may still exist, so both read and write
    // sharing are needed here. A failed open leaves no file at all.
    bool open(bool write) {
        file = Win32::Win32File::attemptOpen(path, write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        writable = write && file;
        return static_cast<bool>(file);
    }

    void openForReadWrite() {
        if (writable) return;
        if (!open(true)) throw XDiskError(Core::SourceLocation{"BlockDeviceNtVolume", 560}, Win32::ErrorWin32::last());
        // Volumes of this system take any buffer a sector aligned; a stricter device would say
        // so through its adapter properties.
        alignmentMask = bytesPerSector - 1;
    }

    // The input is only cast because the Windows call takes a non-const pointer. After false,
    // GetLastError still tells the reason, and callers depend on that.
    bool control(uint32_t code, const void* in, DWORD inSize, void* out, DWORD outSize) {
        DWORD returned = 0;
        return file->deviceIoControl(code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr) != 0;
    }

    // Asks for the extents with room for one, and again with the right size if the volume spans
    // several. When the driver does not know the request, a single extent is pieced together from
    // the partition information and the device name.
    bool addExtents() {
        std::vector<uint8_t> out(kExtentsHeader + kExtentSize, 0);
        bool ok = control(kVolumeGetVolumeDiskExtents, nullptr, 0, out.data(), static_cast<DWORD>(out.size()));
        if (!ok && GetLastError() == ERROR_MORE_DATA) {
            // The count is filled in even when the extents did not fit. Three extents need 8 + 3 *
            // 24 = 80 bytes.
            uint32_t count = le32(out.data());
            // The upper limit keeps a senseless count from causing a huge allocation.
            if (count > 1 && count < 4096) {
                out.assign(kExtentsHeader + kExtentSize * count, 0);
                ok = control(kVolumeGetVolumeDiskExtents, nullptr, 0, out.data(), static_cast<DWORD>(out.size()));
            }
        }
        if (ok) {
            uint32_t count = le32(out.data());
            // The size test keeps the loop inside the buffer even if the count claims more entries
            // than were asked for.
            for (uint32_t i = 0; i < count && kExtentsHeader + kExtentSize * (i + 1) <= out.size(); ++i) {
                const uint8_t* e = out.data() + kExtentsHeader + kExtentSize * i;
                // The driver answers in bytes: a start of 32256 becomes sector 63 when sectors
                // have 512 bytes.
                Extent x{le32(e), le64(e + 8) / bytesPerSector, le64(e + 16) / bytesPerSector};
                // One extent shorter than a sector spoils the whole list, as later blocks could no
                // longer be placed reliably.
                if (x.count == 0) {
                    extents.clear();
                    return false;
                }
                extents.push_back(x);
            }
            return !extents.empty();
        }
        // Without extents: the partition's place, and the disk from the name the volume links to.
        uint8_t info[144] = {0};
        uint64_t start = 0, length = 0;
        // The newer reply has start and length at bytes 8 and 16, the older one at 0 and 8.
        if (control(kDiskGetPartitionInfoEx, nullptr, 0, info, sizeof info)) {
            start = le64(info + 8);
            length = le64(info + 16);
        } else if (control(kDiskGetPartitionInfo, nullptr, 0, info, 32)) {
            start = le64(info);
            length = le64(info + 8);
        } else {
            return false;
        }
        std::string native = path;
        if (native.compare(0, 4, "\\\\.\\") == 0) native = "\\??\\" + native.substr(4);
        bool converted = false;
        WString target = Win32::resolveSymbolicLink(
            Utilities::getProcessStringConverter().toWide(native, &converted));
        std::string name = Utilities::getProcessStringConverter().toNarrow(target, &converted);
        uint32_t disk = 0;
        // A link target such as \Device\Harddisk0\Partition1 yields disk 0. Names of another form
        // leave the volume without extents.
        if (!diskNumberFromDeviceName(name, disk) || length / bytesPerSector == 0) return false;
        extents.push_back(Extent{disk, start / bytesPerSector, length / bytesPerSector});
        return true;
    }

    // Moves sectors between the volume and the caller's buffer, directly if the buffer is aligned
    // and otherwise in steps through the bounce buffer. An error may come after earlier steps have
    // already been done.
    void transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer) {
        const int line = write ? 668 : 614;
        if (count == 0) return;
        // Must come before the seek: it may replace the handle, and the file position belongs to
        // the handle.
        if (write) openForReadWrite();
        lastEnd = block + count;
        // One seek is enough, because each read or write moves the position on to the next step.
        Core::ErrorPtr error = file->seekNoThrow(static_cast<int64_t>(block * bytesPerSector), FILE_BEGIN, nullptr);
        if (error) throw XDiskError(Core::SourceLocation{"BlockDeviceNtVolume", line}, error);
        bool aligned = (reinterpret_cast<uintptr_t>(buffer) & alignmentMask) == 0;
        while (count > 0) {
            // An unaligned transfer of 600 sectors runs as 256, 256 and 88; an aligned one goes in
            // a single step.
            uint64_t chunk = aligned ? count : std::min(count, kBounceSectors);
            uint8_t* data = buffer;
            if (!aligned) {
                // Allocated on first need and kept for later transfers. The extra sector leaves
                // room to move the start up to an aligned address.
                if (bounce.empty()) bounce.resize((kBounceSectors + 1) * bytesPerSector);
                uintptr_t at = reinterpret_cast<uintptr_t>(bounce.data());
                // If the buffer starts 16 bytes past a 512-byte boundary, 512 - 16 = 496 bytes are
                // skipped. The outer remainder turns a skip of 512 into 0 when the start is
                // already aligned.
                data = bounce.data() + ((alignmentMask + 1) - (at & alignmentMask)) % (alignmentMask + 1);
                if (write) std::memcpy(data, buffer, chunk * bytesPerSector);
            }
            DWORD want = static_cast<DWORD>(chunk * bytesPerSector), done = 0;
            error = write ? file->writeNoThrow(want, data, &done) : file->readNoThrow(want, data, &done);
            // A short transfer carries no error of its own, so it gets one here.
            if (!error && done != want) error = Win32::ErrorWin32::make(ERROR_SECTOR_NOT_FOUND);
            if (error) throw XDiskError(Core::SourceLocation{"BlockDeviceNtVolume", line}, error);
            if (!aligned && !write) std::memcpy(buffer, data, chunk * bytesPerSector);
            buffer += chunk * bytesPerSector;
            count -= chunk;
        }
    }

    // Raises the lock to the wanted level. Going from 1 to 2 needs no call to the system, since
    // level 2 differs just in the dismount on release.
    bool doLock(int level, bool force, bool& inUse) {
        if (lockState >= level) return true;
        if (lockState == 0) {
            // May replace the handle, so it has to precede the lock, which belongs to the handle
            // that requested it.
            openForReadWrite();
            if (!control(kFsctlLockVolume, nullptr, 0, nullptr, 0)) {
                // Without force, a volume with files open elsewhere is reported as in use and left
                // mounted.
                if (!force) {
                    inUse = true;
                    return false;
                }
                // A dismount makes the handles that others hold on the volume invalid. Its result
                // is not checked, because the lock attempts below decide the outcome.
                control(kFsctlDismountVolume, nullptr, 0, nullptr, 0);
                bool locked = false;
                // Up to five attempts, each with a fresh handle and a pause of 100 ms before the
                // lock, so about half a second at most is spent waiting.
                for (int attempt = 0; attempt < 5 && !locked; ++attempt) {
                    file.reset();
                    // Without this, openForReadWrite would return at once and leave no open file.
                    writable = false;
                    openForReadWrite();
                    Sleep(100);
                    locked = control(kFsctlLockVolume, nullptr, 0, nullptr, 0) != 0;
                }
                if (!locked) {
                    inUse = true;
                    return false;
                }
            }
            lockState = 1;
        }
        if (level >= 2) lockState = 2;
        return true;
    }

    // Steps the lock down to what the counters still call for. With one lock of each kind,
    // releasing the write lock dismounts the volume but keeps it locked; releasing the plain one
    // then unlocks it.
    void doUnlock() {
        int wanted = writeLocks ? 2 : plainLocks ? 1 : 0;
        if (lockState == 2 && wanted < 2) {
            // Done while the lock is still held, so nobody can use the old mount in between. The
            // file system then reads the volume afresh at its next mount.
            control(kFsctlDismountVolume, nullptr, 0, nullptr, 0);
            lockState = 1;
        }
        if (lockState == 1 && wanted < 1) {
            control(kFsctlUnlockVolume, nullptr, 0, nullptr, 0);
            // Goes back to a read-only handle; the next write or lock opens a writable one again.
            file.reset();
            writable = false;
            GetLogicalDrives();
            open(false);
            lockState = 0;
        }
    }

    bool handleRead(IoRequestRead& r) override {
        VARNO_TRACE("BlockDeviceNtVolume", "handleRead");
        transfer(false, r.block, r.count, r.buffer);
        return true;
    }
    bool handleWrite(IoRequestWrite& r) override {
        VARNO_TRACE("BlockDeviceNtVolume", "handleWrite");
        transfer(true, r.block, r.count, const_cast<uint8_t*>(r.buffer));
        return true;
    }
    bool handleVerify(IoRequestVerify& r) override {
        VARNO_TRACE("BlockDeviceNtVolume", "handleVerify");
        // The drive checks the sectors itself, so just the byte offset and length are passed and
        // no data comes back.
        uint8_t in[kVerifySize] = {0};
        putLe64(in + kVerifyOffset, r.block * bytesPerSector);
        putLe32(in + kVerifyLength, static_cast<uint32_t>(r.count * bytesPerSector));
        if (!control(kDiskVerify, in, sizeof in, nullptr, 0))
            throw XDiskError(Core::SourceLocation{"BlockDeviceNtVolume", 703}, Win32::ErrorWin32::last());
        return true;
    }
    // Splits a range of the volume at the extent borders. With extents of 100 and 50 sectors,
    // block 90 and count 20 give 10 sectors at offset 90 of the first and 10 at the start of the
    // second. Blocks past the last extent are left out without an error.
    bool handleGetExtents(IoRequestGetExtents& r) override {
        uint64_t block = r.block, count = r.count;
        for (const Extent& e : extents) {
            if (count == 0) break;
            // Extents wholly before the range are passed over, and block becomes relative to the
            // next one.
            if (block >= e.count) {
                block -= e.count;
                continue;
            }
            uint64_t n = std::min(count, e.count - block);
            DiskExtentInfo info;
            info.hasDriveNumber = true;
            info.driveNumber = info.secondaryDriveNumber = e.diskNumber;
            info.startBlock = e.start + block;
            info.blockCount = n;
            r.extents.push_back(info);
            count -= n;
            block = 0;
        }
        return true;
    }
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) override { return true; }
    bool handleGetChsGeometry(IoRequestGetChsGeometry& r) override {
        r.cylinders = cylinders;
        r.heads = heads;
        r.sectorsPerTrack = sectors;
        r.valid = true;
        return true;
    }
    bool handleLock(IoRequestLock& r) override {
        VARNO_TRACE("BlockDeviceNtVolume", "lock");
        int level = r.levelFlag ? 2 : 1;
        bool inUse = false;
        r.locked = doLock(level, r.force, inUse);
        r.inUse = inUse;
        // Refused locks are not counted, so they need no matching unlock.
        if (r.locked) ++(level == 2 ? writeLocks : plainLocks);
        return true;
    }
    bool handleUnlock(IoRequestUnlock& r) override {
        VARNO_TRACE("BlockDeviceNtVolume", "unlock");
        unsigned& counter = r.levelFlag ? writeLocks : plainLocks;
        // A surplus unlock must not wrap the unsigned counter, which would hold the lock for good.
        if (counter) --counter;
        doUnlock();
        r.unlocked = true;
        return true;
    }
};

// Returns null if the volume cannot be opened, reports no sector size or has no usable extents.
BlockDeviceNtVolumePtr BlockDeviceNtVolume::make(const std::string& path) {
    VARNO_TRACE("BlockDeviceNtVolume", "make");
    Imp* imp = new Imp;
    // The device owns imp from here on, so each early return below frees it and closes the file.
    BlockDeviceNtVolumePtr device(new BlockDeviceNtVolume(imp));
    imp->path = path;
    if (!imp->open(false)) return BlockDeviceNtVolumePtr();
    uint8_t geometry[kGeometrySize] = {0};
    if (!imp->control(kDiskGetDriveGeometry, nullptr, 0, geometry, sizeof geometry)) return BlockDeviceNtVolumePtr();
    imp->bytesPerSector = le32(geometry + kGeometryBytesPerSector);
    // Has to be ruled out before addExtents, which divides by it.
    if (imp->bytesPerSector == 0) return BlockDeviceNtVolumePtr();
    imp->cylinders = le64(geometry + kGeometryCylinders);
    imp->heads = le32(geometry + kGeometryTracksPerCylinder);
    imp->sectors = le32(geometry + kGeometrySectorsPerTrack);
    imp->alignmentMask = imp->bytesPerSector - 1;
    if (!imp->addExtents()) return BlockDeviceNtVolumePtr();
    for (const Extent& e : imp->extents) imp->sectorCount += e.count;
    imp->byteOffset = imp->extents[0].start * imp->bytesPerSector;
    return device;
}

BlockDeviceNtVolume::BlockDeviceNtVolume(Imp* imp) : imp_(imp) { VARNO_TRACE("BlockDeviceNtVolume", "constructor"); }

BlockDeviceNtVolume::~BlockDeviceNtVolume() {
    VARNO_TRACE("BlockDeviceNtVolume", "destructor");
    try {
        // With both counters at zero, doUnlock gives up whatever lock is left, even if its holders
        // did not release it.
        imp_->plainLocks = imp_->writeLocks = 0;
        if (imp_->file) imp_->doUnlock();
    } catch (...) {
    }
    delete imp_;
}

uint64_t BlockDeviceNtVolume::getBytesPerBlock() { return imp_->bytesPerSector; }
uint64_t BlockDeviceNtVolume::getBlockCount() { return imp_->sectorCount; }
void BlockDeviceNtVolume::handleIoRequest(IoRequest& request) { request.dispatch(*imp_); }
const std::vector<BlockDeviceNtVolume::Extent>& BlockDeviceNtVolume::getVolumeExtents() const { return imp_->extents; }

std::string BlockDeviceNtVolume::getVolumePath() {
    if (!root_.empty()) return root_;
    const std::string& p = imp_->path;
    if (p.size() == 6 && p.compare(0, 4, "\\\\.\\") == 0 && p[5] == ':') return p.substr(4, 2) + "\\";
    return std::string();
}

// Takes the digits between the two words: \Device\Harddisk12\Partition3 gives 12. On failure
// number keeps its value.
bool BlockDeviceNtVolume::diskNumberFromDeviceName(const std::string& name, uint32_t& number) {
    size_t at = name.find("\\Harddisk");
    if (at == std::string::npos) return false;
    at += 9;
    size_t end = name.find("\\Partition", at);
    // At most nine digits are accepted, so the value cannot overflow 32 bits.
    if (end == std::string::npos || end == at || end - at > 9) return false;
    uint32_t value = 0;
    for (size_t i = at; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
        value = value * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    number = value;
    return true;
}

BlockDeviceNtVolumeManager::BlockDeviceNtVolumeManager() {
    VARNO_TRACE("BlockDeviceNtVolumeManager", "constructor");
    // The first method returns false just before it has added any volume, so the fallback cannot
    // list one twice.
    if (!loadBlockDeviceNtVolumesW2k()) loadBlockDeviceNtVolumesNt();
}

namespace {

// These functions are looked up at run time, because a direct import would keep the program from
// starting on systems that lack them.
typedef HANDLE(WINAPI* FindFirstVolumeProc)(LPWSTR, DWORD);
typedef BOOL(WINAPI* FindNextVolumeProc)(HANDLE, LPWSTR, DWORD);
typedef BOOL(WINAPI* FindVolumeCloseProc)(HANDLE);
typedef BOOL(WINAPI* GetVolumeNameProc)(LPCWSTR, LPWSTR, DWORD);

template <class F>
F kernelProc(HMODULE kernel, const char* name) {
    // Through the generic function pointer type, which may stand for any function.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, name)));
}

// Volume names are plain ASCII ("\\?\Volume{...}\"); anything else is not one we can open.
bool asciiName(const WCHAR* wide, std::string& out) {
    out.clear();
    for (; *wide; ++wide) {
        if (*wide > 0x7F) return false;
        out += static_cast<char>(*wide);
    }
    return true;
}

const DWORD kVolumeNameSize = 260;

}  // namespace

bool BlockDeviceNtVolumeManager::loadBlockDeviceNtVolumesW2k() {
    VARNO_TRACE("BlockDeviceNtVolumeManager", "loadBlockDeviceNtVolumesW2k");
    HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
    if (!kernel) return false;
    FindFirstVolumeProc findFirst = kernelProc<FindFirstVolumeProc>(kernel, "FindFirstVolumeW");
    FindNextVolumeProc findNext = kernelProc<FindNextVolumeProc>(kernel, "FindNextVolumeW");
    FindVolumeCloseProc findClose = kernelProc<FindVolumeCloseProc>(kernel, "FindVolumeClose");
    GetVolumeNameProc nameOf = kernelProc<GetVolumeNameProc>(kernel, "GetVolumeNameForVolumeMountPointW");
    if (!findFirst || !findNext || !findClose || !nameOf) return false;

    // Which drive root each volume name is mounted at.
    std::vector<std::pair<std::string, std::string>> roots;
    DWORD drives = GetLogicalDrives();
    WCHAR name[kVolumeNameSize];
    for (int i = 0; i < 26; ++i) {
        // Bit 0 stands for A, bit 1 for B and so on.
        if (!(drives & (1u << i))) continue;
        WCHAR root[4] = {static_cast<WCHAR>('A' + i), ':', '\\', 0};
        std::string text;
        if (nameOf(root, name, kVolumeNameSize) && asciiName(name, text))
            roots.push_back({text, std::string(1, static_cast<char>('A' + i)) + ":\\"});
    }

    HANDLE search = findFirst(name, kVolumeNameSize);
    // A system that cannot list its volumes may still open them by letter.
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        std::string text;
        // In this loop continue jumps to the condition, so the search still moves on to the next
        // name.
        if (!asciiName(name, text) || text.size() < 5 || text.compare(0, 4, "\\\\?\\") != 0) continue;
        // The device is the name without its closing backslash, in the device namespace.
        std::string device = "\\\\.\\" + text.substr(4, text.back() == '\\' ? text.size() - 5 : std::string::npos);
        BlockDeviceNtVolumePtr volume = BlockDeviceNtVolume::make(device);
        // A volume that cannot be opened or placed on a disk is left out, and the listing goes on.
        if (!volume) continue;
        // The roots were stored with the closing backslash, so the full name is compared and not
        // the device path.
        for (const auto& r : roots)
            if (r.first == text) volume->setRootPath(r.second);
        volumes_.push_back(volume);
    } while (findNext(search, name, kVolumeNameSize));
    findClose(search);
    return true;
}

void BlockDeviceNtVolumeManager::loadBlockDeviceNtVolumesNt() {
    VARNO_TRACE("BlockDeviceNtVolumeManager", "loadBlockDeviceNtVolumesNt");
    DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        // Opened by letter, the volume derives its root from this path, so none has to be set.
        std::string path = std::string("\\\\.\\") + static_cast<char>('A' + i) + ":";
        BlockDeviceNtVolumePtr volume = BlockDeviceNtVolume::make(path);
        if (volume) volumes_.push_back(volume);
    }
}

uint32_t BlockDeviceNtVolumeManager::getBlockDeviceNtVolumeCount() { return static_cast<uint32_t>(volumes_.size()); }

// An index past the end gives null.
BlockDeviceNtVolumePtr BlockDeviceNtVolumeManager::getBlockDeviceNtVolume(uint32_t index) {
    return index < volumes_.size() ? volumes_[index] : BlockDeviceNtVolumePtr();
}

BlockDeviceNtVolumePtr BlockDeviceNtVolumeManager::findBlockDevice(const std::string& root) {
    for (const BlockDeviceNtVolumePtr& v : volumes_)
        if (v->getVolumePath().size() == root.size() &&
            std::equal(root.begin(), root.end(), v->getVolumePath().begin(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                   std::toupper(static_cast<unsigned char>(b)); }))
            return v;
    return BlockDeviceNtVolumePtr();
}

}  // namespace Disk
}  // namespace Varno
