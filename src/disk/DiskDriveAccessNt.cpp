/*
 * Reads, writes, verifies and locks one physical disk or floppy through a Win32 file handle and
 * device control requests. The factory opens the device, measures it, then looks for model and
 * serial texts, first from the drive itself and failing that from the registry. Reads and writes
 * share one routine that seeks once and sends buffers not aligned to the sector size through a
 * bounce buffer. Locking climbs and descends levels 0 to 3, with a count of requests for each
 * level deciding how far unlock may go down. Failed transfers surface as XDiskError, which
 * DiskDriveNormal catches to retry or change method.
 */
#include "disk/DiskDriveAccessNt.h"

#include <algorithm>
#include <cstring>

#include "core/TraceStack.h"
#include "disk/BlockDeviceNtVolume.h"
#include "disk/DiskIoControlCodes.h"
#include "disk/XDiskError.h"
#include "platform/ErrorWin32.h"
#include "platform/Win32File.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {

using namespace IoControl;

namespace {

// Counted in blocks: 128 of 512 bytes make 64 KiB. It is the limit reported to callers and the
// largest step through the bounce buffer; transfer does not cut an aligned request by it.
const uint64_t kMaxTransfer = 128;

// Identify texts: two characters per word, the first in the high byte.
std::string identifyText(const uint8_t* identify, unsigned firstWord, unsigned words) {
    // The byte at 2w + 1 comes out before the one at 2w. For firstWord 27 and 20 words the text is
    // 40 characters, taken from bytes 54 to 93, padding included.
    std::string text;
    for (unsigned w = firstWord; w < firstWord + words; ++w) {
        text += static_cast<char>(identify[2 * w + 1]);
        text += static_cast<char>(identify[2 * w]);
    }
    return text;
}

std::string printableTrimmed(std::string text) {
    // Unprintable bytes become blanks before the trim, so a text of zero bytes or blanks ends up
    // empty, and hasModelNumber or hasSerialNumber then answers false. Blanks inside the text
    // stay.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Words lie low byte first, whatever the byte order of the texts.
uint16_t word(const uint8_t* identify, unsigned w) {
    return static_cast<uint16_t>(identify[2 * w] | identify[2 * w + 1] << 8);
}

}  // namespace

// A null result has two meanings: with `absent` true the open failed, with it false the device
// opened but gave no usable size. Denied access and sharing conflicts throw, so the caller cannot
// take them for a missing disk.
Core::CountedPtr<DiskDriveAccessNt> DiskDriveAccessNt::make(const std::string& path, uint32_t driveNumber,
                                                            uint32_t secondaryNumber, bool floppy, bool* absent) {
    VARNO_TRACE("DiskDriveAccessNt", "make");
    if (absent) *absent = false;
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!file) {
        // Read at once, before another call can overwrite the thread's last error.
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            throw XDiskError(Core::SourceLocation{"DiskDriveAccessNt", 99}, Win32::ErrorWin32::make(error));
        // Another writer holds the disk: that is its own cause, not an absent disk.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            throw XDiskError(Core::SourceLocation{"DiskDriveAccessNt", 100},
                             path + ": the disk is in use by another program that writes to it; nothing was changed");
        if (absent) *absent = true;
        return Core::CountedPtr<DiskDriveAccessNt>();
    }
    Core::CountedPtr<DiskDriveAccessNt> method(new DiskDriveAccessNt(file, path, driveNumber, secondaryNumber, floppy));
    // Later code divides by the sector size, so a zero there or in the block count is refused
    // here. identify runs afterwards because it may raise the count that readGeometry set.
    if (!method->readGeometry() || method->blockCount_ == 0 || method->bytesPerSector_ == 0)
        return Core::CountedPtr<DiskDriveAccessNt>();
    method->identify();
    return method;
}

DiskDriveAccessNt::DiskDriveAccessNt(Core::CountedPtr<Win32::Win32File> file, const std::string& path,
                                     uint32_t driveNumber, uint32_t secondaryNumber, bool floppy)
    : file_(file), path_(path), driveNumber_(driveNumber), secondaryNumber_(secondaryNumber), floppy_(floppy) {
    VARNO_TRACE("DiskDriveAccessNt", "constructor");
}

DiskDriveAccessNt::~DiskDriveAccessNt() {
    VARNO_TRACE("DiskDriveAccessNt", "destructor");
    // Requests not matched by unlock are dropped here. The descent to level 0 can still use file_,
    // because members are destroyed after this body.
    if (level_ > 0) {
        for (unsigned& c : lockCounts_) c = 0;
        setLevel(0);
    }
}

bool DiskDriveAccessNt::readGeometry() {
    VARNO_TRACE("DiskDriveAccessNt", "readGeometry");
    uint8_t out[kGeometryExSize] = {0};
    DWORD returned = 0;
    BOOL ok = file_->deviceIoControl(kDiskGetDriveGeometryEx, nullptr, 0, out, sizeof out, &returned, nullptr);
    // ERROR_MORE_DATA means the variable tail did not fit; the fixed part at the front is all that
    // is read here.
    bool ex = ok || GetLastError() == ERROR_MORE_DATA;
    if (!ex) {
        // The failed call may have left bytes behind, so the buffer is cleared before the plain
        // request, whose answer holds no disk size.
        std::memset(out, 0, sizeof out);
        if (!file_->deviceIoControl(kDiskGetDriveGeometry, nullptr, 0, out, kGeometrySize, &returned, nullptr))
            return false;
    }
    cylinders_ = le64(out + kGeometryCylinders);
    mediaType_ = le32(out + kGeometryMediaType);
    heads_ = le32(out + kGeometryTracksPerCylinder);
    sectors_ = le32(out + kGeometrySectorsPerTrack);
    bytesPerSector_ = le32(out + kGeometryBytesPerSector);
    if (bytesPerSector_ == 0) return false;
    // The extended answer gives the size in bytes. Without it the count is a product and covers
    // whole cylinders: 1,000 x 255 x 63 gives 16,065,000 blocks. The zero test above protects the
    // division.
    blockCount_ = ex ? le64(out + kGeometryExDiskSize) / bytesPerSector_ : cylinders_ * heads_ * sectors_;
    return true;
}

void DiskDriveAccessNt::identify() {
    VARNO_TRACE("DiskDriveAccessNt", "identify");
    uint8_t version[kVersionSize] = {0};
    DWORD returned = 0;
    // If this query fails, the device map is zero or the identify command below fails, control
    // drops to identifyFromRegistry at the end.
    if (file_->deviceIoControl(kSmartGetVersion, nullptr, 0, version, sizeof version, &returned, nullptr) &&
        version[kVersionIdeDeviceMap] != 0) {
        uint8_t in[kCmdInSize] = {0};
        std::vector<uint8_t> out(kCmdOutData + kIdentifySize, 0);
        putLe32(in + kCmdInBufferSize, kIdentifySize);
        in[kCmdInRegisters + 1] = 1;                                        // sector count
        in[kCmdInRegisters + 2] = 1;                                        // sector number
        // The low bit of the drive number moves to bit 4: drive 0 gives 0xA0 and drive 1 gives
        // 0xB0.
        in[kCmdInRegisters + 5] = static_cast<uint8_t>(0xA0 | ((driveNumber_ & 1) << 4));
        in[kCmdInRegisters + 6] = (version[kVersionIdeDeviceMap] & 0x10) ? 0xA1 : 0xEC;
        in[kCmdInDriveNumber] = static_cast<uint8_t>(driveNumber_);
        if (file_->deviceIoControl(kSmartRcvDriveData, in, sizeof in, out.data(), static_cast<DWORD>(out.size()),
                                   &returned, nullptr)) {
            const uint8_t* id = out.data() + kCmdOutData;
            // Words 60 and 61 form a 32-bit count, low word first. If it is zero, the count is a
            // product of cylinders, heads and sectors: words 54 to 56 when bit 0 of word 53 is
            // set, otherwise words 1, 3 and 6.
            uint64_t count = uint64_t(word(id, 60)) | uint64_t(word(id, 61)) << 16;
            if (count == 0) {
                if (word(id, 53) & 1)
                    count = uint64_t(word(id, 54)) * word(id, 55) * word(id, 56);
                else
                    count = uint64_t(word(id, 1)) * word(id, 3) * word(id, 6);
            } else if (word(id, 83) & (1u << 10)) {
                // Bit 10 of word 83 announces the wider count in words 100 to 103, which is used
                // when it is larger. With 268,435,455 in words 60 and 61 and 625,142,448 here, the
                // latter is taken; a zero here changes nothing.
                uint64_t large = uint64_t(word(id, 100)) | uint64_t(word(id, 101)) << 16 |
                                 uint64_t(word(id, 102)) << 32 | uint64_t(word(id, 103)) << 48;
                if ((large >> 32) != 0 || large > count) count = large;
            }
            // The drive's answer can raise the count from readGeometry but not lower it.
            if (count > blockCount_) blockCount_ = count;
            // The raw texts keep their padding for getAsciiId, while model_ and serial_ hold the
            // cleaned form.
            ids_[IdModel] = identifyText(id, 27, 20);
            ids_[IdSerial] = identifyText(id, 10, 10);
            ids_[IdFirmware] = identifyText(id, 23, 4);
            model_ = printableTrimmed(ids_[IdModel]);
            serial_ = printableTrimmed(ids_[IdSerial]);
            return;
        }
    }
    identifyFromRegistry();
}

// Takes model_ and serial_ from the device instance text stored under the drive number, in the
// form bus\device\instance. ids_ stays empty on this path, so hasId still answers false for the
// three text kinds.
void DiskDriveAccessNt::identifyFromRegistry() {
    VARNO_TRACE("DiskDriveAccessNt", "identifyFromRegistry");
    std::string keyName = std::string("SYSTEM\\CurrentControlSet\\Services\\") + (floppy_ ? "FlpyDisk" : "Disk") + "\\Enum";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char value[512] = {0};
    // One byte is held back from the query, so the zeroed array keeps a terminator for strlen even
    // when the stored text has none.
    DWORD type = 0, size = sizeof value - 1;
    std::string name = std::to_string(driveNumber_);
    LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return;
    std::string instance(value, std::min<size_t>(size, std::strlen(value)));
    size_t first = instance.find('\\');
    if (first == std::string::npos) return;
    std::string bus = instance.substr(0, first);
    size_t second = instance.find('\\', first + 1);
    std::string device = instance.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // A floppy must be on bus FDC, a hard disk on IDE with a device part that begins with Disk or
    // DISK. Other devices leave both texts as they were.
    if (floppy_ ? bus != "FDC" : !(bus == "IDE" && (device.compare(0, 4, "Disk") == 0 || device.compare(0, 4, "DISK") == 0)))
        return;
    std::string modelText = device;
    // Underscores are read as blanks, so A_B___ becomes A B after the trim.
    std::replace(modelText.begin(), modelText.end(), '_', ' ');
    if (model_.empty()) model_ = printableTrimmed(modelText);
    if (floppy_ || second == std::string::npos) return;
    std::string tail = instance.substr(second + 1);
    // A further separator means the rest is not one plain field; the model is kept and no serial
    // is set.
    if (tail.find('\\') != std::string::npos) return;
    std::string decoded;
    // The text is read as pairs of hex digits. A pair that does not parse ends the attempt without
    // a serial, and a single character left over is ignored.
    for (size_t i = 0; i + 1 < tail.size(); i += 2) {
        char pair[3] = {tail[i], tail[i + 1], 0};
        char* end = nullptr;
        long c = std::strtol(pair, &end, 16);
        if (end != pair + 2) return;
        decoded += static_cast<char>(c);
    }
    // Neighbouring characters change places, as in the identify texts: 31323334 decodes to 1234
    // and becomes 2143.
    for (size_t i = 0; i + 1 < decoded.size(); i += 2) std::swap(decoded[i], decoded[i + 1]);
    serial_ = printableTrimmed(decoded);
}

uint64_t DiskDriveAccessNt::getBlockCount() { return blockCount_; }
uint64_t DiskDriveAccessNt::getBytesPerSector() { return bytesPerSector_; }
uint64_t DiskDriveAccessNt::getMaxTransferBlocks() { return kMaxTransfer; }
uint64_t DiskDriveAccessNt::getMaxAsyncBlocks() { return kMaxTransfer; }

void DiskDriveAccessNt::transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer) {
    // The two values tell in the error's source location whether a write or a read failed.
    const int line = write ? 306 : 268;
    if (count == 0) return;
    // There is one seek for the whole request; later chunks continue where the last one ended, so
    // nothing else may move the file position meanwhile.
    Core::ErrorPtr error = file_->seekNoThrow(static_cast<int64_t>(block * bytesPerSector_), FILE_BEGIN, nullptr);
    if (error) throw XDiskError(Core::SourceLocation{"DiskDriveAccessNt", line}, error);
    // An aligned buffer goes out in one call without a copy. Otherwise the data moves through
    // bounce_ in steps of at most 128 blocks: a request for 300 takes 128, 128 and 44.
    bool aligned = reinterpret_cast<uintptr_t>(buffer) % bytesPerSector_ == 0;
    while (count > 0) {
        uint64_t chunk = aligned ? count : std::min(count, kMaxTransfer);
        uint8_t* data = buffer;
        if (!aligned) {
            // The extra sector leaves room to skip to an aligned address. With 512-byte sectors
            // and a start 16 bytes past a boundary, 496 bytes are skipped and 65,552 remain for
            // the 65,536 needed.
            if (bounce_.empty()) bounce_.resize((kMaxTransfer + 1) * bytesPerSector_);
            uintptr_t at = reinterpret_cast<uintptr_t>(bounce_.data());
            data = bounce_.data() + (bytesPerSector_ - at % bytesPerSector_) % bytesPerSector_;
            if (write) std::memcpy(data, buffer, chunk * bytesPerSector_);
        }
        DWORD want = static_cast<DWORD>(chunk * bytesPerSector_), done = 0;
        error = write ? file_->writeNoThrow(want, data, &done) : file_->readNoThrow(want, data, &done);
        // A short transfer without an error is turned into one, so partial success is not reported
        // as success.
        if (!error && done != want) error = Win32::ErrorWin32::make(ERROR_SECTOR_NOT_FOUND);
        if (error) throw XDiskError(Core::SourceLocation{"DiskDriveAccessNt", line}, error);
        // The copy comes after the checks, so a failed chunk leaves its part of the caller's
        // buffer unchanged.
        if (!aligned && !write) std::memcpy(buffer, data, chunk * bytesPerSector_);
        buffer += chunk * bytesPerSector_;
        count -= chunk;
    }
}

void DiskDriveAccessNt::read(uint64_t block, uint64_t count, void* buffer) {
    VARNO_TRACE("DiskDriveAccessNt", "read");
    transfer(false, block, count, static_cast<uint8_t*>(buffer));
}

void DiskDriveAccessNt::write(uint64_t block, uint64_t count, const void* buffer) {
    VARNO_TRACE("DiskDriveAccessNt", "write");
    transfer(true, block, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)));
}

void DiskDriveAccessNt::verify(uint64_t block, uint64_t count) {
    VARNO_TRACE("DiskDriveAccessNt", "verify");
    if (count == 0) return;
    uint8_t in[kVerifySize] = {0};
    // The device checks the range itself and no data comes back. The length field has 32 bits;
    // requests cut to getMaxTransferBlocks, 65,536 bytes at 512 per sector, fit easily.
    putLe64(in + kVerifyOffset, block * bytesPerSector_);
    putLe32(in + kVerifyLength, static_cast<uint32_t>(count * bytesPerSector_));
    DWORD returned = 0;
    if (!file_->deviceIoControl(kDiskVerify, in, sizeof in, nullptr, 0, &returned, nullptr))
        throw XDiskError(Core::SourceLocation{"DiskDriveAccessNt", 340}, Win32::ErrorWin32::last());
}

bool DiskDriveAccessNt::supportsLocking() { return true; }

// Locks the volumes of this disk as a group: if one refuses, those already locked are given back.
// A volume spread over several disks belongs to the group when one of its extents lies here.
bool DiskDriveAccessNt::lockVolumes() {
    BlockDeviceNtVolumeManager volumes;
    for (uint32_t i = 0; i < volumes.getBlockDeviceNtVolumeCount(); ++i) {
        BlockDeviceNtVolumePtr volume = volumes.getBlockDeviceNtVolume(i);
        bool onThisDisk = false;
        for (const BlockDeviceNtVolume::Extent& e : volume->getVolumeExtents())
            onThisDisk = onThisDisk || e.diskNumber == driveNumber_;
        if (!onThisDisk) continue;
        if (!volume->lock(1, false)) {
            unlockVolumes();
            return false;
        }
        lockedVolumes_.push_back(volume);
    }
    return true;
}

void DiskDriveAccessNt::unlockVolumes() {
    // Volumes are released in the reverse order of locking; with none locked this does nothing.
    for (auto it = lockedVolumes_.rbegin(); it != lockedVolumes_.rend(); ++it) (*it)->unlock(1);
    lockedVolumes_.clear();
}

// Level 3 holds the volumes of the disk locked; stepping down from level 2 makes the system
// read the disk's layout again.
bool DiskDriveAccessNt::setLevel(int target) {
    // The step from 2 to 3 is the one that can fail, and it leaves the disk at level 2.
    while (level_ < target) {
        if (level_ == 2 && !lockVolumes()) return false;
        ++level_;
    }
    while (level_ > target) {
        // Going from 3 to 0 frees the volumes in the first pass, then sends the update request
        // twice, on leaving 2 and on leaving 1. Its result is ignored.
        if (level_ == 3) unlockVolumes();
        if (level_ <= 2) {
            DWORD returned = 0;
            file_->deviceIoControl(kDiskUpdateProperties, nullptr, 0, nullptr, 0, &returned, nullptr);
            GetLogicalDrives();
        }
        --level_;
    }
    return true;
}

bool DiskDriveAccessNt::lock(int level) {
    VARNO_TRACE("DiskDriveAccessNt", "lock");
    if (level < 0 || level > 3) return false;
    // The maximum keeps a lower request from reducing the level. The request is counted even when
    // the climb falls short, so a false answer still leaves a count that unlock removes.
    setLevel(std::max(level_, level));
    ++lockCounts_[level];
    return level_ >= level;
}

bool DiskDriveAccessNt::unlock(int level) {
    VARNO_TRACE("DiskDriveAccessNt", "unlock");
    if (level < 0 || level > 3) return false;
    // An unmatched unlock does not take the count below zero. The level then falls to the highest
    // one still requested: after lock(1), lock(3) and unlock(3) it goes from 3 to 1, freeing the
    // volumes and refreshing once.
    if (lockCounts_[level]) --lockCounts_[level];
    int highest = 0;
    for (int l = 3; l > 0 && !highest; --l)
        if (lockCounts_[l]) highest = l;
    setLevel(highest);
    return level_ == highest;
}

bool DiskDriveAccessNt::hasGeometry() { return true; }
uint64_t DiskDriveAccessNt::getSectorsPerTrack() { return sectors_; }
uint64_t DiskDriveAccessNt::getCylinders() { return cylinders_; }
uint64_t DiskDriveAccessNt::getHeads() { return heads_; }

bool DiskDriveAccessNt::hasId(int kind) {
    if (kind == IdNtDiskNumber) return true;
    // The kind is the index into ids_, so the range test must come before the array access.
    return kind >= IdModel && kind <= IdFirmware && !ids_[kind].empty();
}

std::string DiskDriveAccessNt::getAsciiId(int kind) {
    return kind >= IdModel && kind <= IdFirmware ? ids_[kind] : std::string();
}

uint32_t DiskDriveAccessNt::getNumericId(int kind) { return kind == IdNtDiskNumber ? driveNumber_ : 0; }
bool DiskDriveAccessNt::hasSerialNumber() { return !serial_.empty(); }
std::string DiskDriveAccessNt::getSerialNumber() { return serial_; }
bool DiskDriveAccessNt::hasModelNumber() { return !model_.empty(); }
std::string DiskDriveAccessNt::getModelNumber() { return model_; }
bool DiskDriveAccessNt::hasDriveNumber() { return true; }
uint32_t DiskDriveAccessNt::getDriveNumber() { return driveNumber_; }
uint32_t DiskDriveAccessNt::getSecondaryDriveNumber() { return secondaryNumber_; }
// DiskDriveNormal compares getPriority first and this value on a tie; the higher number wins.
int DiskDriveAccessNt::getSubPriority() { return 10; }
int DiskDriveAccessNt::getPriority() { return 10; }
// Any type other than kMediaFixed counts as removable, and DiskDriveNormal then accepts its method
// without a test read.
bool DiskDriveAccessNt::isRemovable() { return mediaType_ != kMediaFixed; }
std::string DiskDriveAccessNt::getName() { return "WinNT"; }

}  // namespace Disk
}  // namespace Varno
