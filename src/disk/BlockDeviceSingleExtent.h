// A device that is one window onto another: blocks [start, start + count) of the target.
#pragma once

#include <cstdint>

#include "disk/BlockDevice.h"
#include "disk/BlockDeviceExtent.h"

namespace Varno {
namespace Disk {

class BlockDeviceSingleExtent : public BlockDevice {
public:
    BlockDeviceSingleExtent(Core::CountedPtr<IoRequestReceiver> target, uint64_t start,
                            uint64_t count);
    ~BlockDeviceSingleExtent() override;

    uint64_t getBytesPerBlock() override;
    void handleIoRequest(IoRequest& request) override;
    uint64_t getBlockCount() override;
    uint32_t getExtentCount() override;
    // The one extent, whatever the index.
    BlockDeviceExtent* getExtent(uint32_t index) override;
    void setExtentStart(uint32_t index, uint64_t block) override;
    void setExtentEnd(uint32_t index, uint64_t block) override;

protected:
    BlockDeviceExtent extent_;
};

}  // namespace Disk
}  // namespace Varno
