// A RAID-5 volume over one underlying device laid out as N columns of S-block stripes, with
// each row's parity stripe rotating from the last column down.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Disk {

class BlockDeviceRaid5 : public BlockDevice, public IoRequestHandler {
public:
    BlockDeviceRaid5(BlockDevicePtr underlying, uint32_t columns, uint64_t stripeBlocks);
    ~BlockDeviceRaid5() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;
    void handleIoRequest(IoRequest& request) override;
    bool handleRead(IoRequestRead& request) override;
    bool handleWrite(IoRequestWrite& request) override;

    // The underlying block of data block `block`, and of its row's parity.
    uint64_t dataPosition(uint64_t block) const;
    uint64_t parityPosition(uint64_t block) const;
    uint32_t dataColumn(uint64_t stripe) const;
    uint32_t parityColumn(uint64_t row) const;

private:
    BlockDevicePtr underlying_;
    uint32_t columns_;
    uint64_t stripe_;
    std::vector<uint8_t> oldData_, parity_;
};

}  // namespace Disk
}  // namespace Varno
