// A SCSI host adapter as the ASPI method uses it: commands one at a time, waited for or not.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "core/GenericError.h"
#include "platform/AsyncIo.h"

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
    // Starts a command and hands back its transfer; adapters that are not asynchronous run it
    // at once and hand back a finished one. The data must stay until the transfer completes.
    virtual Core::CountedPtr<Utilities::AsyncIo> executeAsync(uint8_t target, uint8_t lun, const uint8_t* cdb,
                                                              unsigned cdbLength, void* data, uint32_t length,
                                                              Direction direction, uint32_t timeoutMilliseconds);
    virtual Core::ErrorPtr resetDevice(uint8_t target, uint8_t lun) = 0;
    // Drive flags 1 or 2 mean the unit is mapped to BIOS unit `unit`.
    virtual bool getDiskInfo(uint8_t target, uint8_t lun, uint8_t& driveFlags, uint8_t& unit);
};

typedef Core::CountedPtr<AspiAdapter> AspiAdapterPtr;

}  // namespace Disk
}  // namespace Varno
