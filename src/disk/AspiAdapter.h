// A SCSI host adapter as the ASPI method uses it: one synchronous command at a time.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "core/GenericError.h"

namespace Varno {
namespace Disk {

class AspiAdapter {
public:
    enum Direction { NoData, DataIn, DataOut };

    virtual ~AspiAdapter();
    // Null on success; an ErrorScsi (with the sense data) or an ErrorAspi otherwise.
    virtual Core::ErrorPtr execute(uint8_t target, uint8_t lun, const uint8_t* cdb, unsigned cdbLength, void* data,
                                   uint32_t length, Direction direction, uint32_t timeoutMilliseconds) = 0;
    virtual uint64_t getMaxTransferLength() = 0;
    virtual bool isAsynchronous();
    virtual Core::ErrorPtr resetDevice(uint8_t target, uint8_t lun) = 0;
    // Drive flags 1 or 2 mean the unit is mapped to BIOS unit `unit`.
    virtual bool getDiskInfo(uint8_t target, uint8_t lun, uint8_t& driveFlags, uint8_t& unit);
};

typedef Core::CountedPtr<AspiAdapter> AspiAdapterPtr;

}  // namespace Disk
}  // namespace Varno
