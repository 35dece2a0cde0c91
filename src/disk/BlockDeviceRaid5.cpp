/*
 * Maps the blocks of a RAID-5 volume to positions on one underlying device and keeps parity
 * current on writes. Both request handlers cut a request at stripe boundaries and place the pieces
 * with dataPosition; a write also finds its parity with parityPosition. The two member buffers
 * hold one stripe and are reused by successive writes, so writes on one object must not overlap.
 */
#include "disk/BlockDeviceRaid5.h"

#include <algorithm>
#include <cstring>

#include "core/TraceStack.h"
#include "disk/IoRequest.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

BlockDeviceRaid5::BlockDeviceRaid5(BlockDevicePtr underlying, uint32_t columns, uint64_t stripeBlocks)
    : underlying_(underlying), columns_(columns), stripe_(stripeBlocks) {
    VARNO_TRACE("BlockDeviceRaid5", "constructor");
    if (columns_ < 3 || stripe_ == 0) throw XDiskError(VARNO_HERE, "RAID-5 needs three columns and a stripe size");
    oldData_.resize(stripe_ * underlying_->getBytesPerBlock());
    parity_.resize(stripe_ * underlying_->getBytesPerBlock());
}

BlockDeviceRaid5::~BlockDeviceRaid5() { VARNO_TRACE("BlockDeviceRaid5", "destructor"); }

uint64_t BlockDeviceRaid5::getBytesPerBlock() { return underlying_->getBytesPerBlock(); }
// One column's worth of space goes to parity: 300 underlying blocks in 3 columns give 200 data
// blocks.
uint64_t BlockDeviceRaid5::getBlockCount() { return underlying_->getBlockCount() * (columns_ - 1) / columns_; }

// Data stripes run on round the columns without restarting at a new row, which leaves exactly the
// parity column free: with 3 columns, row 1 holds stripes 2 and 3 in columns 2 and 0, and parity
// in column 1.
uint32_t BlockDeviceRaid5::dataColumn(uint64_t stripe) const { return static_cast<uint32_t>(stripe % columns_); }
uint32_t BlockDeviceRaid5::parityColumn(uint64_t row) const {
    return static_cast<uint32_t>(columns_ - 1 - row % columns_);
}

// With 3 columns and 8-block stripes, block 20 is in stripe 2, row 1, column 2, at (3 + 2) * 8 + 4
// = 44; its parity is at (3 + 1) * 8 + 4 = 36.
uint64_t BlockDeviceRaid5::dataPosition(uint64_t block) const {
    uint64_t k = block / stripe_, row = k / (columns_ - 1);
    return (row * columns_ + dataColumn(k)) * stripe_ + block % stripe_;
}

uint64_t BlockDeviceRaid5::parityPosition(uint64_t block) const {
    uint64_t k = block / stripe_, row = k / (columns_ - 1);
    return (row * columns_ + parityColumn(row)) * stripe_ + block % stripe_;
}

void BlockDeviceRaid5::handleIoRequest(IoRequest& request) {
    VARNO_TRACE("BlockDeviceRaid5", "handleIoRequest");
    if (!request.dispatch(*this)) underlying_->handleIoRequest(request);
}

bool BlockDeviceRaid5::handleRead(IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceRaid5", "handleRead");
    uint64_t block = request.block, count = request.count, offset = 0;
    while (count > 0) {
        // Stops at the stripe's end, because the next stripe lies in another column: 10 blocks
        // from block 20 become 4 at position 44 and 6 at position 24.
        uint64_t n = std::min(count, stripe_ - block % stripe_);
        request.forward(offset, *underlying_, dataPosition(block), n);
        offset += n;
        block += n;
        count -= n;
    }
    return true;
}

bool BlockDeviceRaid5::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceRaid5", "handleWrite");
    uint64_t bytesPerBlock = getBytesPerBlock();
    uint64_t block = request.block, count = request.count;
    const uint8_t* data = request.buffer;
    while (count > 0) {
        uint64_t n = std::min(count, stripe_ - block % stripe_);
        size_t bytes = static_cast<size_t>(n * bytesPerBlock);
        uint64_t at = dataPosition(block), parityAt = parityPosition(block);
        // Old data and old parity must both be read before either is overwritten. XORing out the
        // old data and in the new spares reading the other columns: parity 0x0F, old 0x05 and new
        // 0x03 give 0x09.
        underlying_->read(at, n, oldData_.data(), request.bypassCache);
        underlying_->read(parityAt, n, parity_.data(), request.bypassCache);
        // Parity = parity ^ old ^ new, a 32-bit word at a time (block sizes are multiples of 4).
        for (size_t i = 0; i + 4 <= bytes; i += 4) {
            uint32_t p, o, d;
            std::memcpy(&p, parity_.data() + i, 4);
            std::memcpy(&o, oldData_.data() + i, 4);
            std::memcpy(&d, data + i, 4);
            p ^= o ^ d;
            std::memcpy(parity_.data() + i, &p, 4);
        }
        for (size_t i = bytes / 4 * 4; i < bytes; ++i) parity_[i] ^= oldData_[i] ^ data[i];
        underlying_->write(at, n, data, request.bypassCache, request.writeThrough);
        underlying_->write(parityAt, n, parity_.data(), request.bypassCache, request.writeThrough);
        data += bytes;
        block += n;
        count -= n;
    }
    return true;
}

}  // namespace Disk
}  // namespace Varno
