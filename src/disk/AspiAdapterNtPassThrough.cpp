/*
 * Sends SCSI commands to one Windows device through the pass-through I/O control. make opens the
 * device and asks for its transfer limit; execute packs each command into a flat request, issues
 * it and turns the outcome into null, a Win32 error or a SCSI error.
 */
#include "disk/AspiAdapterNtPassThrough.h"

#include <cstring>
#include <vector>

#include "core/TraceStack.h"
#include "disk/DiskIoControlCodes.h"
#include "disk/ErrorScsi.h"
#include "core/LittleEndian.h"
#include "platform/ErrorWin32.h"
#include "platform/Win32File.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {

using namespace PassThrough;

Core::CountedPtr<AspiAdapterNtPassThrough> AspiAdapterNtPassThrough::make(const std::string& path) {
    VARNO_TRACE("AspiAdapterNtPassThrough", "make");
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!file) return Core::CountedPtr<AspiAdapterNtPassThrough>();
    Core::CountedPtr<AspiAdapterNtPassThrough> adapter(new AspiAdapterNtPassThrough(file));
    // Adapter property, standard query: the descriptor's maximum transfer length is at 8.
    uint8_t query[12] = {0};
    putLe32(query, 1);
    uint8_t descriptor[32] = {0};
    DWORD returned = 0;
    // The query is optional: a failed, short or zero answer leaves maxTransfer_ as constructed.
    // Twelve bytes are required because the four-byte field at 8 ends there.
    if (file->deviceIoControl(IoControl::kStorageQueryProperty, query, sizeof query, descriptor, sizeof descriptor,
                              &returned, nullptr) &&
        returned >= 12 && le32(descriptor + 8) != 0)
        adapter->maxTransfer_ = le32(descriptor + 8);
    return adapter;
}

AspiAdapterNtPassThrough::AspiAdapterNtPassThrough(Core::CountedPtr<Win32::Win32File> file) : file_(file) {
    VARNO_TRACE("AspiAdapterNtPassThrough", "constructor");
}

AspiAdapterNtPassThrough::~AspiAdapterNtPassThrough() { VARNO_TRACE("AspiAdapterNtPassThrough", "destructor"); }

Core::ErrorPtr AspiAdapterNtPassThrough::execute(uint8_t target, uint8_t lun, const uint8_t* cdb, unsigned cdbLength,
                                                 void* data, uint32_t length, Direction direction, uint32_t timeout) {
    VARNO_TRACE("AspiAdapterNtPassThrough", "execute");
    // Header and sense area share one zeroed buffer, so header fields not set below go out as
    // zero.
    std::vector<uint8_t> request(kSize + kSenseBytes, 0);
    uint8_t* r = request.data();
    putLe16(r + kLength, kSize);
    r[kTargetId] = target;
    r[kLun] = lun;
    // Clamped to the 16 bytes of the command field; the copy and the error below use this stored
    // length, not cdbLength.
    r[kCdbLength] = static_cast<uint8_t>(cdbLength > 16 ? 16 : cdbLength);
    r[kSenseLength] = kSenseBytes;
    r[kDataIn] = direction == DataIn ? kIn : direction == DataOut ? kOut : kUnspecified;
    putLe32(r + kTransferLength, data ? length : 0);
    // The request counts whole seconds, so milliseconds round up: 1500 gives (1500 + 999) / 1000 =
    // 2. Zero is sent as one second.
    putLe32(r + kTimeOut, timeout == 0 ? 1 : (timeout + 999) / 1000);
    uintptr_t pointer = reinterpret_cast<uintptr_t>(data);
    // Stores the address itself, low byte first and as wide as the build's pointers, so the data
    // is not copied into the request and must stay valid during the call.
    for (unsigned i = 0; i < sizeof pointer; ++i) r[kDataBuffer + i] = static_cast<uint8_t>(pointer >> (8 * i));
    // An offset from the start of the request: the sense bytes lie right behind the header.
    putLe32(r + kSenseOffset, kSize);
    std::memcpy(r + kCdb, cdb, r[kCdbLength]);
    DWORD returned = 0;
    // The same buffer serves as input and output, which is how the status and sense data read
    // below come back.
    if (!file_->deviceIoControl(kIoctl, r, static_cast<DWORD>(request.size()), r, static_cast<DWORD>(request.size()),
                                &returned, nullptr))
        return Win32::ErrorWin32::last();
    // The control can succeed while the device reports a failed command, so the SCSI status needs
    // its own test.
    if (r[kScsiStatus] != 0)
        return Core::ErrorPtr(new ErrorScsi(0, r[kScsiStatus], r + kSize, kSenseBytes, cdb, r[kCdbLength]));
    return Core::ErrorPtr();
}

uint64_t AspiAdapterNtPassThrough::getMaxTransferLength() { return maxTransfer_; }

// The pass-through interface has no device reset of its own.
Core::ErrorPtr AspiAdapterNtPassThrough::resetDevice(uint8_t, uint8_t) { return Core::ErrorPtr(); }

bool AspiAdapterNtPassThrough::getAddress(uint8_t& target, uint8_t& lun) {
    uint8_t address[8] = {0};
    DWORD returned = 0;
    // On failure the caller's target and lun stay untouched.
    if (!file_->deviceIoControl(kGetAddress, nullptr, 0, address, sizeof address, &returned, nullptr)) return false;
    target = address[6];
    lun = address[7];
    return true;
}

}  // namespace Disk
}  // namespace Varno
