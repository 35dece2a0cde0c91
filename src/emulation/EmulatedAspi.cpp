// The ASPI manager "wnaspi32.dll" of the emulated PC: one host adapter whose targets are the
// machine's SCSI disks (target N is disk N), answering the SCSI commands of a direct-access
// device, with unit-attention and not-ready states set from the machine file.
#include <cstring>
#include <map>
#include <string>

#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Request blocks, with the host's pointer size in the pointer fields.
const unsigned kPointer = sizeof(void*);
const unsigned kBufferLength = 12, kBufferPointer = 16;
const unsigned kSenseLength = kBufferPointer + kPointer;
const unsigned kHostStatus = kSenseLength + 2, kTargetStatus = kSenseLength + 3;
const unsigned kPostProc = (kSenseLength + 4 + kPointer - 1) / kPointer * kPointer;
const unsigned kCdb = kPostProc + kPointer + 20, kSense = kCdb + 16;
const uint8_t kComplete = 1, kError = 4, kInvalidAdapter = 0x81, kInvalidCommand = 0x80, kNoDevice = 0x82;
const uint8_t kEventNotify = 0x40;

struct UnitState {
    uint64_t unitAttention = 0;
    bool notReady = false;
};

// Per image, so that a new machine starts from its own file's states.
std::map<std::string, UnitState>& states() {
    static std::map<std::string, UnitState> map;
    return map;
}

bool scsiDisk(unsigned target, EmulatedDiskConfig* disk) {
    return findEmulatedDisk(false, target, disk) && disk->scsi;
}

bool present(const Machine&) {
    for (const EmulatedDiskConfig& d : emulatedDisks())
        if (d.scsi) return true;
    return false;
}

uint64_t getBe(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void putBe(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

void* pointerAt(const uint8_t* p) {
    uintptr_t v = 0;
    for (unsigned i = 0; i < sizeof v; ++i) v |= uintptr_t(p[i]) << (8 * i);
    return reinterpret_cast<void*>(v);
}

struct Outcome {
    uint8_t* sense;
    uint8_t targetStatus = 0;
};

bool checkCondition(Outcome& o, uint8_t key, uint8_t asc) {
    o.targetStatus = 0x02;
    std::memset(o.sense, 0, 14);
    o.sense[0] = 0xF0;
    o.sense[2] = key;
    o.sense[7] = 6;
    o.sense[12] = asc;
    return false;
}

void padded(uint8_t* out, const std::string& text, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

bool scsiCommand(const EmulatedDiskConfig& disk, const uint8_t* cdb, uint8_t* data, uint32_t length, Outcome& o) {
    UnitState& state = states().emplace(disk.image, UnitState{disk.unitAttention, disk.notReady}).first->second;
    uint8_t op = cdb[0];
    if (op != 0x12 && state.unitAttention > 0) {
        --state.unitAttention;
        return checkCondition(o, 6, 0x29);
    }
    if (state.notReady && op != 0x12 && op != 0x1B) return checkCondition(o, 2, 0x04);
    switch (op) {
    case 0x12: {
        if (!data) return checkCondition(o, 5, 0x24);
        uint8_t answer[64] = {0};
        size_t size = 36;
        if (cdb[1] & 1) {
            if (cdb[2] != 0x80 || disk.serial.empty()) return checkCondition(o, 5, 0x24);
            answer[1] = 0x80;
            answer[3] = static_cast<uint8_t>(disk.serial.size() > 32 ? 32 : disk.serial.size());
            std::memcpy(answer + 4, disk.serial.data(), answer[3]);
            size = 4u + answer[3];
        } else {
            answer[1] = disk.removable ? 0x80 : 0;
            answer[2] = 0x05;
            answer[4] = 31;
            padded(answer + 8, "VARNO", 8);
            padded(answer + 16, disk.model, 16);
            padded(answer + 32, "1.0", 4);
        }
        std::memcpy(data, answer, length < size ? length : size);
        return true;
    }
    case 0x00:
        return true;
    case 0x1B:
        state.notReady = false;
        return true;
    case 0x25: {
        if (!data) return checkCondition(o, 5, 0x24);
        uint64_t last = disk.blockCount ? disk.blockCount - 1 : 0;
        if (cdb[1] == 0x02) {
            if (length < 12) return checkCondition(o, 5, 0x24);
            putBe(data, last, 8);
            putBe(data + 8, disk.bytesPerSector, 4);
        } else {
            if (length < 8) return checkCondition(o, 5, 0x24);
            putBe(data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : last, 4);
            putBe(data + 4, disk.bytesPerSector, 4);
        }
        return true;
    }
    case 0x28: case 0x2A: case 0x2F: case 0x88: case 0x8A: case 0x8F: {
        bool wide = op >= 0x88;
        uint64_t block = wide ? getBe(cdb + 2, 8) : getBe(cdb + 2, 4);
        uint64_t count = wide ? getBe(cdb + 10, 4) : getBe(cdb + 7, 2);
        if (block > disk.blockCount || count > disk.blockCount - block) return checkCondition(o, 5, 0x21);
        if (disk.isBad(block, count)) return checkCondition(o, 3, 0x11);
        uint64_t bytes = count * disk.bytesPerSector;
        if ((op == 0x28 || op == 0x88 || op == 0x2A || op == 0x8A) && (!data || length < bytes))
            return checkCondition(o, 5, 0x24);
        DWORD error = ERROR_SUCCESS;
        if (op == 0x28 || op == 0x88)
            error = emulatedDiskRead(disk, block * disk.bytesPerSector, data, bytes);
        else if (op == 0x2A || op == 0x8A)
            error = emulatedDiskWrite(disk, block * disk.bytesPerSector, data, bytes);
        return error ? checkCondition(o, 4, 0x44) : true;
    }
    default:
        return checkCondition(o, 5, 0x20);
    }
}

uint8_t execute(uint8_t* srb) {
    EmulatedDiskConfig disk;
    srb[kHostStatus] = 0;
    srb[kTargetStatus] = 0;
    if (srb[9] != 0 || !scsiDisk(srb[8], &disk)) {
        srb[kHostStatus] = 0x11;  // selection timeout
        return kError;
    }
    uint8_t* data = static_cast<uint8_t*>(pointerAt(srb + kBufferPointer));
    uint32_t length = static_cast<uint32_t>(srb[kBufferLength] | srb[kBufferLength + 1] << 8 |
                                            srb[kBufferLength + 2] << 16 | uint32_t(srb[kBufferLength + 3]) << 24);
    Outcome o{srb + kSense};
    bool ok = scsiCommand(disk, srb + kCdb, data, length, o);
    srb[kTargetStatus] = o.targetStatus;
    return ok ? kComplete : kError;
}

DWORD WINAPI GetASPI32SupportInfo() { return (DWORD(kComplete) << 8) | 1; }

DWORD WINAPI SendASPI32Command(void* block) {
    uint8_t* srb = static_cast<uint8_t*>(block);
    if (!srb) return kInvalidCommand;
    uint8_t status;
    if (srb[2] != 0) {
        status = kInvalidAdapter;
    } else {
        switch (srb[0]) {
        case 0:  // host-adapter inquiry
            srb[8] = 1;
            srb[9] = 7;
            padded(srb + 10, "ASPI for WIN32", 16);
            padded(srb + 26, "EMULATED SCSI", 16);
            std::memset(srb + 42, 0, 16);
            srb[42 + 3] = 8;
            srb[42 + 6] = 0x01;  // 65536-byte transfers
            status = kComplete;
            break;
        case 6: {  // disk information: the BIOS unit of a 9x machine's disk
            EmulatedDiskConfig disk;
            if (!scsiDisk(srb[8], &disk)) {
                status = kNoDevice;
                break;
            }
            srb[10] = machine().is9x() ? 1 : 0;
            srb[11] = static_cast<uint8_t>(0x80 + disk.index);
            status = kComplete;
            break;
        }
        case 2:
            status = execute(srb);
            break;
        case 3:
        case 4:
            status = kComplete;
            break;
        default:
            status = kInvalidCommand;
            break;
        }
    }
    srb[1] = status;
    if ((srb[3] & kEventNotify) && (srb[0] == 2 || srb[0] == 4)) {
        HANDLE event = static_cast<HANDLE>(pointerAt(srb + kPostProc));
        if (event) SetEvent(event);
    }
    return status;
}

}  // namespace

uint8_t emulatedScsiCommand(const EmulatedDiskConfig& disk, const uint8_t* cdb, void* data, uint32_t length,
                            uint8_t* sense) {
    Outcome o{sense};
    scsiCommand(disk, cdb, static_cast<uint8_t*>(data), length, o);
    return o.targetStatus;
}

namespace {

const ModuleExport kExports[] = {
    {"GetASPI32SupportInfo", procAddress(&GetASPI32SupportInfo)},
    {"SendASPI32Command", procAddress(&SendASPI32Command)},
};

const ModuleDefinition kAspi = {"wnaspi32.dll", present, nullptr, kExports, 2, false};
ModuleRegistration g_registration(&kAspi);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
