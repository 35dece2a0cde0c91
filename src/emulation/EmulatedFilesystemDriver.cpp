// Where partition drives lie, and the registration point of their filesystem driver.
#include "emulation/EmulatedFilesystemDriver.h"

#include <cctype>
#include <cstdlib>

#include "core/BootSignature.h"
#include "core/LittleEndian.h"

namespace Varno {
namespace Emulation {
namespace {

// Works out which sectors of an emulated disk a drive letter covers, and hands callers that range
// together with the registered driver. The letter's drive entry is tried first and a volume
// section second, and both end in the same bounds check. The driver pointer is set by constructing
// a registration object and stays null until then. The write-scope counter and the list of pending
// move displacements are process-wide too, and two switches translate between Win32 errors and NT
// statuses.
PartitionFilesystemDriver* g_driver = nullptr;
int g_driverWrites = 0;

struct Displacement {
    unsigned remaining;
    uint64_t clusters;
};
// Built on first use and never destroyed, so it works from static constructors and during exit,
// whatever the order of the files.
std::vector<Displacement>& displacements() {
    static std::vector<Displacement>* list = new std::vector<Displacement>;
    return *list;
}

// Primary entry `index` (1..4) of the disk's partition table.
bool primaryEntry(const EmulatedDiskConfig& disk, unsigned index, uint64_t* start, uint64_t* count) {
    uint8_t sector[512];
    if (index < 1 || index > 4 || emulatedDiskRead(disk, 0, sector, sizeof sector) != ERROR_SUCCESS) return false;
    if (!hasBootSignature(sector)) return false;
    // Entry 2, for example, begins at 446 + 16 = 462; its type is byte 4, its first sector bytes 8
    // to 11 and its length bytes 12 to 15.
    const uint8_t* entry = sector + 446 + 16 * (index - 1);  // 16-byte entries after the boot code
    if (entry[4] == 0) return false;                         // type 0: unused
    *start = le32(entry + 8);
    *count = le32(entry + 12);
    return *count != 0;
}

bool fits(const PartitionVolume& v) {
    // Subtracting avoids the overflow that start + count could have, and testing start first keeps
    // the difference from wrapping. With 1000 blocks and start 900, a count of 100 fits and 101
    // does not.
    return v.count != 0 && v.start < v.disk.blockCount && v.count <= v.disk.blockCount - v.start;
}

}  // namespace

bool partitionVolumeOf(char letter, PartitionVolume* out) {
    *out = PartitionVolume();
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    out->letter = up;
    const DriveConfig* d = machine().drive(up);
    if (d && d->onDisk()) {
        if (!findEmulatedDisk(false, static_cast<unsigned>(d->disk), &out->disk)) return false;
        if (d->partition) {
            if (!primaryEntry(out->disk, d->partition, &out->start, &out->count)) return false;
        } else {
            out->start = d->start;
            out->count = d->count;
        }
        return fits(*out);
    }
    const auto& sections = machine().sections;
    // Section names are stored in lower case, so drive 'C' looks for "volume c".
    auto it = sections.find(std::string("volume ") + static_cast<char>(std::tolower(static_cast<unsigned char>(up))));
    if (it == sections.end()) return false;
    auto value = [&](const char* key) {
        auto k = it->second.find(key);
        return k == it->second.end() ? std::string() : k->second;
    };
    uint64_t disk = 0;
    if (!volumeKeyNumber(value("disk"), &disk) || !findEmulatedDisk(false, static_cast<unsigned>(disk), &out->disk)) return false;
    // The result is ignored because a failed parse leaves start at the 0 set by the reset above.
    volumeKeyNumber(value("start"), &out->start);
    // A missing, malformed or zero count means the rest of the disk: start 100 of 1000 blocks
    // gives 900.
    if (!volumeKeyNumber(value("count"), &out->count) || out->count == 0) {
        if (out->start >= out->disk.blockCount) return false;
        out->count = out->disk.blockCount - out->start;
    }
    return fits(*out);
}

bool volumeKeyNumber(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The whole text must be a number, so "12k" fails and *value keeps its old content.
    if (!end || *end) return false;
    *value = v;
    return true;
}

bool isPartitionDrive(char letter) {
    const DriveConfig* d = machine().drive(letter);
    return d && d->onDisk();
}

NTSTATUS IoObject::fsControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    // Errors without a case of their own become the general failure status, so their exact code is
    // lost to the caller.
    switch (ioControl(code, in, inSize, out, outSize, returned)) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_MORE_DATA: return static_cast<NTSTATUS>(0x80000005u);
    case ERROR_INVALID_PARAMETER: return static_cast<NTSTATUS>(0xC000000Du);
    case ERROR_INVALID_FUNCTION: return static_cast<NTSTATUS>(0xC0000010u);
    case ERROR_ACCESS_DENIED: return static_cast<NTSTATUS>(0xC0000022u);
    case ERROR_INSUFFICIENT_BUFFER: return STATUS_BUFFER_TOO_SMALL;
    case ERROR_NOT_READY: return static_cast<NTSTATUS>(0xC00000A3u);
    default: return static_cast<NTSTATUS>(0xC0000001u);
    }
}

PartitionFilesystemDriver::~PartitionFilesystemDriver() {}

PartitionFilesystemDriver* partitionFilesystemDriver() { return g_driver; }

PartitionFilesystemDriver* driverOrSetError(char letter, PartitionVolume* volume) {
    if (!g_driver || !partitionVolumeOf(letter, volume)) {
        setError(ERROR_NOT_READY);
        return nullptr;
    }
    return g_driver;
}

// The pointer is not owned and a later registration replaces it, so the driver must outlive its
// use.
PartitionDriverRegistration::PartitionDriverRegistration(PartitionFilesystemDriver* driver) { g_driver = driver; }

// A count rather than a flag, so nested scopes stay active until the outermost one ends.
DriverWriteScope::DriverWriteScope() { ++g_driverWrites; }
DriverWriteScope::~DriverWriteScope() { --g_driverWrites; }
bool DriverWriteScope::active() { return g_driverWrites > 0; }

DWORD win32ErrorOfStatus(NTSTATUS status) {
    switch (static_cast<uint32_t>(status)) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0x80000005u: return ERROR_MORE_DATA;            // buffer overflow
    case 0x80000011u: return 170;                        // device busy: ERROR_BUSY
    case 0xC0000001u: return ERROR_GEN_FAILURE;          // unsuccessful
    case 0xC0000002u: return ERROR_INVALID_FUNCTION;     // not implemented
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;     // invalid device request
    case 0xC0000011u: return ERROR_HANDLE_EOF;
    case 0xC0000021u: return ERROR_ACCESS_DENIED;        // already committed
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;  // buffer too small
    case 0xC000002Au: return 158;                        // not locked: ERROR_NOT_LOCKED
    case 0xC0000043u: return ERROR_SHARING_VIOLATION;
    case 0xC000007Fu: return ERROR_DISK_FULL;
    case 0xC00000A3u: return ERROR_NOT_READY;            // device not ready
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;
    case 0xC000010Eu: return ERROR_NOT_READY;            // volume dismounted
    case 0xC000014Fu: return ERROR_UNRECOGNIZED_VOLUME;
    case 0xC0000185u: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

// 0 is taken as 1, since the countdown decrements before testing and would wrap.
void displaceMove(unsigned nth, uint64_t clusters) { displacements().push_back({nth == 0 ? 1 : nth, clusters}); }

void clearMoveDisplacements() { displacements().clear(); }

// Call once per move request, as each call counts down every armed entry. With (1, 8) and (2, 4)
// armed, successive calls return 8, 4 and 0; entries due together add up.
uint64_t takeMoveDisplacement() {
    uint64_t due = 0;
    auto& list = displacements();
    for (auto it = list.begin(); it != list.end();) {
        if (--it->remaining == 0) {
            due += it->clusters;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

}  // namespace Emulation
}  // namespace Varno
