// A device with no medium: it has a size, and every transfer fails with "Medium not present".
#pragma once

#include <cstdint>

#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Disk {

// Answers for a device without medium: transfers throw XDiskError, locks are refused.
class IoRequestHandlerFail : public IoRequestHandler {
public:
    bool handleBlock(IoRequestBlock& request) override;
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) override;
    bool handleGetExtents(IoRequestGetExtents& request) override;
    bool handleLbaToChs(IoRequestLbaToChs& request) override;
    bool handleLock(IoRequestLock& request) override;
    bool handleUnlock(IoRequestUnlock& request) override;
};

class BlockDeviceDummy : public BlockDevice {
public:
    BlockDeviceDummy(uint64_t blockCount, uint64_t bytesPerBlock);
    ~BlockDeviceDummy() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;
    void handleIoRequest(IoRequest& request) override;

private:
    uint64_t blockCount_;
    uint64_t bytesPerBlock_;
};

}  // namespace Disk
}  // namespace Varno
