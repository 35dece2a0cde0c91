// A SCSI adapter made of an NT device handle and the SCSI pass-through interface.
#pragma once

#include <cstdint>
#include <string>

#include "disk/AspiAdapter.h"

namespace Varno {
namespace Win32 {
class Win32File;
}
namespace Disk {

namespace PassThrough {
// SCSI_PASS_THROUGH_DIRECT, with the host's pointer size for the buffer field.
const unsigned kLength = 0;           // u16
const unsigned kScsiStatus = 2;       // u8
const unsigned kPathId = 3, kTargetId = 4, kLun = 5;
const unsigned kCdbLength = 6, kSenseLength = 7, kDataIn = 8;
const unsigned kTransferLength = 12;  // u32
const unsigned kTimeOut = 16;         // u32, seconds
const unsigned kDataBuffer = (20 + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
const unsigned kSenseOffset = kDataBuffer + sizeof(void*);  // u32
const unsigned kCdb = kSenseOffset + 4;                      // 16 bytes
const unsigned kSize = (kCdb + 16 + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
const unsigned kSenseBytes = 32;
const uint8_t kIn = 1, kOut = 0, kUnspecified = 2;
const uint32_t kIoctl = 0x0004D014;         // IOCTL_SCSI_PASS_THROUGH_DIRECT
const uint32_t kGetAddress = 0x00041018;    // IOCTL_SCSI_GET_ADDRESS
}  // namespace PassThrough

class AspiAdapterNtPassThrough : public AspiAdapter {
public:
    // Null when the device cannot be opened.
    static Core::CountedPtr<AspiAdapterNtPassThrough> make(const std::string& path);
    ~AspiAdapterNtPassThrough() override;

    Core::ErrorPtr execute(uint8_t target, uint8_t lun, const uint8_t* cdb, unsigned cdbLength, void* data,
                           uint32_t length, Direction direction, uint32_t timeoutMilliseconds) override;
    uint64_t getMaxTransferLength() override;
    Core::ErrorPtr resetDevice(uint8_t target, uint8_t lun) override;
    // The device's own target and logical unit, or false.
    bool getAddress(uint8_t& target, uint8_t& lun);

private:
    explicit AspiAdapterNtPassThrough(Core::CountedPtr<Win32::Win32File> file);

    Core::CountedPtr<Win32::Win32File> file_;
    uint64_t maxTransfer_ = 65536;
};

}  // namespace Disk
}  // namespace Varno
