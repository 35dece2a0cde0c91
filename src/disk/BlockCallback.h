// Tells a caller which leaf device and absolute range a range of a high-level device lands on.
#pragma once

#include <cstdint>

namespace Varno {
namespace Disk {

class BlockDevice;

class BlockCallback {
public:
    virtual ~BlockCallback() {}
    virtual void onBlocks(BlockDevice& leaf, uint64_t absoluteBlock, uint64_t count) = 0;
};

}  // namespace Disk
}  // namespace Varno
