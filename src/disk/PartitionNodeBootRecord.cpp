/*
 * Keeps one boot record sector in memory as a tree node and puts it back on disk on request.
 * Changes made through image() stay in the node's own copy until flush() writes them, so whoever
 * edits the record has to call flush() afterwards.
 */
#include "disk/PartitionNodeBootRecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/TraceStack.h"
#include "disk/BiosPartitionType.h"
#include "disk/BlockDeviceSingleExtent.h"

namespace Varno {
namespace Disk {

// device_ spans just the block the record lies in, so the methods below address it as block 0,
// whatever `block` was.
PartitionNodeBootRecord::PartitionNodeBootRecord(IoRequestReceiverPtr device, uint64_t block,
                                                 const BiosBootRecord& image)
    : device_(new BlockDeviceSingleExtent(device, block, 1)), image_(image) {
    VARNO_TRACE("PartitionNodeBootRecord", "constructor");
}

PartitionNodeBootRecord::~PartitionNodeBootRecord() { VARNO_TRACE("PartitionNodeBootRecord", "destructor"); }

int PartitionNodeBootRecord::getRole() { return BiosRoleBootRecord; }
int PartitionNodeBootRecord::getFormat() { return BiosFormatBootRecord; }
std::string PartitionNodeBootRecord::getDescription() {
    return image_.isMaster() ? "Master boot record" : "Extended boot record";
}
BlockDevicePtr PartitionNodeBootRecord::getBlockDevice() { return device_; }

void PartitionNodeBootRecord::callbackOnMetaDataBlocks(BlockCallback& callback) {
    VARNO_TRACE("PartitionNodeBootRecord", "callbackOnMetaDataBlocks");
    device_->processBlocks(0, 1, callback);
}

void PartitionNodeBootRecord::flush() {
    VARNO_TRACE("PartitionNodeBootRecord", "flush");
    uint64_t blockSize = device_->getBytesPerBlock();
    // Rounds up to whole blocks: a 512-byte sector on 4096-byte blocks gives (512 + 4095) / 4096 =
    // 1.
    uint64_t blocks = (BiosBootRecord::kSectorSize + blockSize - 1) / blockSize;
    std::vector<uint8_t> buffer(blocks * blockSize, 0);
    std::memcpy(buffer.data(), image_.data(), BiosBootRecord::kSectorSize);
    device_->write(0, blocks, buffer.data(), false, true);
}

}  // namespace Disk
}  // namespace Varno
