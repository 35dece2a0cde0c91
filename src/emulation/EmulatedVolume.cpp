// Volume devices of the emulated PC ("\\.\C:"): a [volume X] section puts drive X's volume on
// a range of an emulated disk, with its disk extents, partition information and locks.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/LittleEndian.h"
#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Presents a range of an emulated disk as a volume of its own. Opening looks up the drive letter's
// PartitionVolume and gives the device a copy, whose byte offset is added to each read and write
// position. Control codes go to the partition filesystem driver first, and the fixed answers here
// serve those it leaves unhandled. The device also remembers a lock granted by that driver, so
// that closing the device can release it.
const DWORD kGetDriveGeometry = 0x00070000;
const DWORD kGetPartitionInfo = 0x00074004;
const DWORD kGetPartitionInfoEx = 0x00070048;
const DWORD kVerify = 0x00070014;
const DWORD kGetVolumeDiskExtents = 0x00560000;
const DWORD kLockVolume = 0x00090018;
const DWORD kUnlockVolume = 0x0009001C;
const DWORD kDismountVolume = 0x00090020;

std::string checkKey(const std::string& key, const std::string& value) {
    uint64_t n = 0;
    // The parsed number is dropped here; this step just refuses text that is not a number when the
    // section is read.
    if (key == "disk" || key == "start" || key == "count")
        return volumeKeyNumber(value, &n) ? "" : "'" + key + "' takes a number";
    return "unknown key '" + key + "' (disk, start, count)";
}

struct Sections {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<MachineSectionRegistration>> registrations;
    Sections() {
        for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string("volume ") + c);
        for (const std::string& n : names) registrations.emplace_back(new MachineSectionRegistration(n.c_str(), checkKey));
    }
};
Sections g_sections;

class EmulatedVolumeDevice : public IoObject {
public:
    explicit EmulatedVolumeDevice(const PartitionVolume& v) : v_(v) {}
    uint64_t bytes() const { return v_.byteCount(); }
    uint64_t offset() const { return v_.byteOffset(); }

    DWORD readAt(uint64_t at, void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        // Testing `at` first keeps the subtraction from wrapping. With 1000 bytes, a read of 200
        // at 900 fails because 200 > 100, while a read of 0 at 1000 passes.
        if (at > bytes() || size > bytes() - at) return ERROR_SECTOR_NOT_FOUND;
        DWORD error = emulatedDiskRead(v_.disk, offset() + at, buffer, size);
        // A failed disk read reports zero bytes, so a caller never sees a partial count.
        if (!error) *done = size;
        return error;
    }
    DWORD writeAt(uint64_t at, const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        // Write permission is tested before the range, so a read-only handle gets access denied
        // even for a position past the end.
        if (!canWrite()) return ERROR_ACCESS_DENIED;
        if (at > bytes() || size > bytes() - at) return ERROR_SECTOR_NOT_FOUND;
        DWORD error = emulatedDiskWrite(v_.disk, offset() + at, buffer, size);
        if (!error) *done = size;
        return error;
    }
    DWORD getSize(uint64_t* size) override {
        *size = bytes();
        return ERROR_SUCCESS;
    }
    ~EmulatedVolumeDevice() override {
        // A volume lock belongs to the handle that took it.
        DWORD returned = 0;
        // Inside a destructor the virtual call still reaches this class's fsControl, and v_ is
        // still alive, so the driver receives the unlock for the right volume.
        if (locked_) fsControl(kUnlockVolume, nullptr, 0, nullptr, 0, &returned);
    }

    DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
        *returned = 0;
        bool handled = false;
        NTSTATUS status = driverControl(code, in, inSize, out, outSize, returned, &handled);
        // Once the driver has handled a code its result is final, even a failure. Its NTSTATUS
        // becomes a Win32 error here, while fsControl passes the status on unchanged.
        if (handled) return win32ErrorOfStatus(status);
        uint8_t* o = static_cast<uint8_t*>(out);
        switch (code) {
        case kGetDriveGeometry:
            if (!o || outSize < 24) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(o, 0, 24);
            putLe64(o, v_.disk.cylinders);
            // The media type follows DISK_GEOMETRY: 11 is removable media, 12 fixed media.
            putLe32(o + 8, v_.disk.removable ? 11 : 12);
            putLe32(o + 12, static_cast<uint32_t>(v_.disk.heads));
            putLe32(o + 16, static_cast<uint32_t>(v_.disk.sectors));
            putLe32(o + 20, static_cast<uint32_t>(v_.disk.bytesPerSector));
            *returned = 24;
            return ERROR_SUCCESS;
        case kGetVolumeDiskExtents:
            if (!o || outSize < 32) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(o, 0, 32);
            // VOLUME_DISK_EXTENTS with one extent: the count at 0, then an 8-byte aligned extent
            // with the disk number at 8, the start at 16 and the length at 24. That makes 32
            // bytes, with the gaps zeroed by the memset.
            putLe32(o, 1);
            putLe32(o + 8, v_.disk.index);
            putLe64(o + 16, offset());
            putLe64(o + 24, bytes());
            *returned = 32;
            return ERROR_SUCCESS;
        case kGetPartitionInfoEx:
            if (!o || outSize < 144) return ERROR_INSUFFICIENT_BUFFER;
            // The zero left in the first field is the partition style MBR; start and length follow
            // at 8 and 16, and the remaining fields stay zero.
            std::memset(o, 0, 144);
            putLe64(o + 8, offset());
            putLe64(o + 16, bytes());
            *returned = 144;
            return ERROR_SUCCESS;
        case kGetPartitionInfo:
            if (!o || outSize < 32) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(o, 0, 32);
            putLe64(o, offset());
            putLe64(o + 8, bytes());
            *returned = 32;
            return ERROR_SUCCESS;
        case kVerify:
            return ERROR_SUCCESS;
        // Reached when no driver handled the code. locked_ is left alone on this path, so the
        // destructor sends no unlock for it.
        case kLockVolume:
        case kUnlockVolume:
        case kDismountVolume:
            // The emulated volume has no filesystem driver of its own to flush.
            return ERROR_SUCCESS;
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }

    NTSTATUS fsControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
        bool handled = false;
        NTSTATUS status = driverControl(code, in, inSize, out, outSize, returned, &handled);
        return handled ? status : IoObject::fsControl(code, in, inSize, out, outSize, returned);
    }

private:
    // The filesystem driver's controls of a partition drive; `handled` false for the others.
    NTSTATUS driverControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                           bool* handled) {
        *handled = false;
        *returned = 0;
        PartitionFilesystemDriver* driver = isPartitionDrive(v_.letter) ? partitionFilesystemDriver() : nullptr;
        // The status means nothing while `handled` is false; callers must test `handled` first and
        // then use their own answer.
        if (!driver) return STATUS_SUCCESS;
        NTSTATUS status = driver->volumeControl(v_, code, in, inSize, out, outSize, returned, handled);
        // Changes on success alone: a refused lock leaves nothing to release, and a refused unlock
        // keeps the flag set, so the destructor tries once more.
        if (*handled && NT_SUCCESS(status) && (code == kLockVolume || code == kUnlockVolume)) locked_ = code == kLockVolume;
        return status;
    }

    PartitionVolume v_;
    bool locked_ = false;
};

std::shared_ptr<IoObject> openVolume(const std::string& name, DWORD, DWORD* error) {
    char letter = emulatedVolumeLetter(name);
    // Accepts two spellings, a volume name that leads back to a letter, or exactly a letter and a
    // colon such as `C:`. The cast keeps isalpha within its valid range for negative char values.
    if (!letter && (name.size() != 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0]))))
        return nullptr;
    PartitionVolume v;
    if (!machine().isNt() || !partitionVolumeOf(letter ? letter : name[0], &v)) return nullptr;
    (void)error;
    return std::make_shared<EmulatedVolumeDevice>(v);
}

DeviceRegistration g_volumes(openVolume);

}  // namespace

bool emulatedVolumeExists(char letter) {
    PartitionVolume v;
    // The same two conditions as in openVolume, so a letter reported here is one that can be
    // opened.
    return machine().isNt() && partitionVolumeOf(letter, &v);
}
}  // namespace Emulation
}  // namespace Varno
