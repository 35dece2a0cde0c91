// The ASPI manager "wnaspi32.dll" of the emulated PC: one host adapter whose targets are the
// machine's SCSI disks (target N is disk N), answering the SCSI commands of a direct-access
// device, with unit-attention and not-ready states set from the machine file. Tests can hold
// requests so that they stay pending after SendASPI32Command returns.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedPc.h"
#include "emulation/Machine.h"

namespace Varno {
namespace Emulation {
namespace {

// Request blocks, with the host's pointer size in the pointer fields.
const unsigned kPointer = sizeof(void*);
// Offsets follow the host's pointer size. With 4-byte pointers the sense length sits at 20, the
// CDB at 48 and the sense data at 64; with 8-byte pointers at 24, 60 and 76.
const unsigned kBufferLength = 12, kBufferPointer = 16;
const unsigned kSenseLength = kBufferPointer + kPointer;
const unsigned kHostStatus = kSenseLength + 2, kTargetStatus = kSenseLength + 3;
// Rounded up to a multiple of the pointer size: 28 becomes 32 with 8-byte pointers, while 24 stays
// 24 with 4-byte ones.
const unsigned kPostProc = (kSenseLength + 4 + kPointer - 1) / kPointer * kPointer;
const unsigned kCdb = kPostProc + kPointer + 20, kSense = kCdb + 16;
const uint8_t kPending = 0, kComplete = 1, kAborted = 2, kAbortFailed = 3, kError = 4;
const uint8_t kInvalidCommand = 0x80, kInvalidAdapter = 0x81, kNoDevice = 0x82;
const uint8_t kPosting = 0x01, kEventNotify = 0x40;
const unsigned kAbortTarget = 8;  // pointer to the request to abort

struct UnitState {
    // Number of coming commands, inquiries aside, that still fail with unit attention.
    uint64_t unitAttention = 0;
    bool notReady = false;
};

// Per image, so that a new machine starts from its own file's states.
std::map<std::string, UnitState>& states() {
    static std::map<std::string, UnitState> map;
    return map;
}

// Targets share their numbering with all fixed disks, so a disk that is not SCSI leaves a gap
// instead of moving later targets down.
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

// Assembled byte by byte, lowest first, so the field needs no alignment inside the request block.
void* pointerAt(const uint8_t* p) {
    uintptr_t v = 0;
    for (unsigned i = 0; i < sizeof v; ++i) v |= uintptr_t(p[i]) << (8 * i);
    return reinterpret_cast<void*>(v);
}

// The sense pointer refers to the caller's memory, which must hold at least 14 bytes; it is
// written only when a command fails.
struct Outcome {
    uint8_t* sense;
    uint8_t targetStatus = 0;
};

// Returns false in every case, so a command can fail in a single return statement. Byte 7 counts
// the bytes after the first eight: 8 + 6 = 14, the length cleared above it.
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

// emplace keeps an existing entry, so the configured values count only at the first use of an
// image; later calls see what commands and resets have changed since.
UnitState& stateOf(const EmulatedDiskConfig& disk) {
    return states().emplace(disk.image, UnitState{disk.unitAttention, disk.notReady}).first->second;
}

bool scsiCommand(const EmulatedDiskConfig& disk, const uint8_t* cdb, uint8_t* data, uint32_t length, Outcome& o) {
    UnitState& state = stateOf(disk);
    uint8_t op = cdb[0];
    // Each command uses up one pending attention and does nothing else. With a count of 2, two
    // commands fail and the third runs. A start command (1Bh) caught here does not make the unit
    // ready.
    if (op != 0x12 && state.unitAttention > 0) {
        --state.unitAttention;
        return checkCondition(o, 6, 0x29);
    }
    // The start command must pass, since it is what clears the not-ready state.
    if (state.notReady && op != 0x12 && op != 0x1B) return checkCondition(o, 2, 0x04);
    switch (op) {
    case 0x12: {
        if (!data) return checkCondition(o, 5, 0x24);
        uint8_t answer[64] = {0};
        size_t size = 36;
        if (cdb[1] & 1) {
            if (cdb[2] != 0x80 || disk.serial.empty()) return checkCondition(o, 5, 0x24);
            answer[1] = 0x80;
            // The cap keeps header and serial within the answer: 4 + 32 = 36 of 64 bytes.
            answer[3] = static_cast<uint8_t>(disk.serial.size() > 32 ? 32 : disk.serial.size());
            std::memcpy(answer + 4, disk.serial.data(), answer[3]);
            size = 4u + answer[3];
        } else {
            answer[1] = disk.removable ? 0x80 : 0;
            answer[2] = 0x05;
            // Counts the bytes that follow this one: 36 - 5 = 31.
            answer[4] = 31;
            padded(answer + 8, "VARNO", 8);
            padded(answer + 16, disk.model, 16);
            padded(answer + 32, "1.0", 4);
        }
        // A short buffer gets the beginning of the answer and the command still succeeds.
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
        // The answer carries the last block's number, not the count: 1000 blocks give 999. An
        // empty disk gives 0 instead of wrapping around.
        uint64_t last = disk.blockCount ? disk.blockCount - 1 : 0;
        if (cdb[1] == 0x02) {
            if (length < 12) return checkCondition(o, 5, 0x24);
            putBe(data, last, 8);
            putBe(data + 8, disk.bytesPerSector, 4);
        } else {
            if (length < 8) return checkCondition(o, 5, 0x24);
            // A number too large for four bytes is reported as the highest value, not cut to its
            // low bits.
            putBe(data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : last, 4);
            putBe(data + 4, disk.bytesPerSector, 4);
        }
        return true;
    }
    case 0x28: case 0x2A: case 0x2F: case 0x88: case 0x8A: case 0x8F: {
        // Opcodes from 88h up are the 16-byte forms, with an 8-byte block number and a 4-byte
        // count; the others hold 4 and 2 bytes.
        bool wide = op >= 0x88;
        uint64_t block = wide ? getBe(cdb + 2, 8) : getBe(cdb + 2, 4);
        uint64_t count = wide ? getBe(cdb + 10, 4) : getBe(cdb + 7, 2);
        // Subtracting avoids the overflow that block + count could have. On 1000 blocks, block 998
        // with count 3 fails because only 2 remain.
        if (block > disk.blockCount || count > disk.blockCount - block) return checkCondition(o, 5, 0x21);
        // One bad block in the range fails the whole command before any data moves, for writes and
        // verifies too.
        if (disk.isBad(block, count)) return checkCondition(o, 3, 0x11);
        uint64_t bytes = count * disk.bytesPerSector;
        // Verify commands (2Fh, 8Fh) move no data, so they need no buffer and are done once the
        // range checks pass.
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

// Returns the request's final status but leaves storing it to post(), so that status and
// notification stay together. Only logical unit 0 of a SCSI disk answers.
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

// A request that does not finish inside SendASPI32Command: it finishes when released, when
// waits on its event have lasted `remaining` milliseconds, or when one waits without a limit.
struct HeldRequest {
    // The caller's own block, not a copy: it must stay valid until the request finishes or is
    // aborted.
    uint8_t* srb;
    uint32_t remaining;
};

struct Holding {
    bool on = false;
    // Copied into each request as it is queued, so a later change does not touch those already
    // held. The highest value means that timed waits never finish it.
    uint32_t duration = 0xFFFFFFFFu;
    bool abortable = true;
    std::vector<HeldRequest> requests;
};

Holding& holding() {
    static Holding h;
    return h;
}

// Sets the final status and tells the caller the way the request asked for.
void post(uint8_t* srb, uint8_t status) {
    // Stored before the event or callback, so whoever is notified already finds the final status.
    srb[1] = status;
    if (srb[0] != 2 && srb[0] != 4) return;
    void* target = pointerAt(srb + kPostProc);
    if (!target) return;
    // Event notification wins when both flags are set, because the same field holds either the
    // event handle or the callback.
    if (srb[3] & kEventNotify)
        SetEvent(static_cast<HANDLE>(target));
    else if (srb[3] & kPosting)
        reinterpret_cast<void (*)(void*)>(target)(srb);
}

// A device reset leaves the unit to report it, as real units do, with unit attention.
uint8_t resetDevice(const uint8_t* srb) {
    EmulatedDiskConfig disk;
    // A target without a SCSI disk is ignored, and the reset still completes.
    if (srb[9] == 0 && scsiDisk(srb[8], &disk)) ++stateOf(disk).unitAttention;
    return kComplete;
}

uint8_t run(uint8_t* srb) { return srb[0] == 2 ? execute(srb) : resetDevice(srb); }

// Runs the held requests that `done` picks, in the order they were sent.
template <typename Pick>
void finishHeld(Pick done) {
    std::vector<HeldRequest>& held = holding().requests;
    for (size_t i = 0; i < held.size();) {
        HeldRequest request = held[i];
        // The predicate gets the list's own entry, not the copy, so that time it subtracts is kept
        // for the next wait.
        if (!done(held[i])) {
            ++i;
            continue;
        }
        // Removed before it runs, so a callback that sends or aborts requests no longer finds this
        // one in the list. The index stays, as the next entry moves into its place.
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        post(request.srb, run(request.srb));
    }
}

uint8_t abortHeld(const uint8_t* srb) {
    const uint8_t* victim = static_cast<const uint8_t*>(pointerAt(srb + kAbortTarget));
    std::vector<HeldRequest>& held = holding().requests;
    for (size_t i = 0; i < held.size(); ++i) {
        // Requests are matched by address alone. If none matches, for instance because it has
        // already finished, the abort still completes.
        if (held[i].srb != victim) continue;
        if (!holding().abortable) return kAbortFailed;
        uint8_t* request = held[i].srb;
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        // The victim is notified like a finished request, but its command never runs.
        post(request, kAborted);
        break;
    }
    return kComplete;
}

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
        case 4:
            if (holding().on) {
                // Nothing is checked yet: a wrong target shows up only when the held request runs.
                srb[1] = kPending;
                holding().requests.push_back(HeldRequest{srb, holding().duration});
                return kPending;
            }
            // A callback runs inside this call, before the status is returned.
            post(srb, run(srb));
            return srb[1];
        case 3:
            status = abortHeld(srb);
            break;
        default:
            status = kInvalidCommand;
            break;
        }
    }
    // Requests that end here finish at once and notify nobody; the caller reads the status.
    srb[1] = status;
    return status;
}

}  // namespace

uint8_t emulatedScsiCommand(const EmulatedDiskConfig& disk, const uint8_t* cdb, void* data, uint32_t length,
                            uint8_t* sense) {
    // Works without a request block, yet shares the unit's attention and ready state with requests
    // sent through ASPI.
    Outcome o{sense};
    scsiCommand(disk, cdb, static_cast<uint8_t*>(data), length, o);
    return o.targetStatus;
}

void waitHeldAspiRequestsOf(HANDLE event, DWORD milliseconds) {
    finishHeld([&](HeldRequest& request) {
        if (pointerAt(request.srb + kPostProc) != event || !(request.srb[3] & kEventNotify)) return false;
        // A request held for 500 ms survives a 200 ms wait with 300 left, and a following 300 ms
        // wait finishes it.
        if (milliseconds == INFINITE || request.remaining <= milliseconds) return true;
        if (request.remaining != 0xFFFFFFFFu) request.remaining -= milliseconds;
        return false;
    });
}

void holdAspiRequests(bool hold, uint32_t milliseconds, bool abortable) {
    // Switched off before the release below, so requests that callbacks send meanwhile run at once
    // instead of being held again.
    holding().on = hold;
    holding().duration = milliseconds;
    holding().abortable = abortable;
    if (!hold) releaseAspiRequests();
}

void releaseAspiRequests() {
    // Finishes what is held now but leaves holding switched on or off as it was.
    finishHeld([](HeldRequest&) { return true; });
}

size_t heldAspiRequestCount() { return holding().requests.size(); }

namespace {

const ModuleExport kExports[] = {
    {"GetASPI32SupportInfo", procAddress(&GetASPI32SupportInfo)},
    {"SendASPI32Command", procAddress(&SendASPI32Command)},
};

// The number after the export table is its entry count and must grow with it.
const ModuleDefinition kAspi = {"wnaspi32.dll", present, nullptr, kExports, 2, false};
ModuleRegistration g_registration(&kAspi);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
