// A host file (or a window of one) as a block device. For a partition kept in a file it answers
// with the physical disk's numbers: absolute start sector and geometry.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"
#include "filesystem/LfoStream.h"

namespace Varno {
namespace Filesystem {

class BlockDeviceFile : public Disk::BlockDevice, public Disk::IoRequestHandler {
public:
    // `baseBlock`: the absolute block that block 0 stands for. `byteOffset`: where block 0
    // starts in the stream. A `blockCount` of 0 is derived from the stream's length.
    // `extentAttribute`: the attribute word of the device's extent (1 selects floppy layout, 2
    // the standard diskette format of the device's size).
    // A block size of 0 throws XDiskError.
    BlockDeviceFile(LfoStreamPtr stream, uint64_t bytesPerBlock, uint64_t sectorsPerTrack,
                    uint64_t heads, uint64_t baseBlock, uint64_t byteOffset, uint64_t blockCount,
                    uint32_t extentAttribute);
    ~BlockDeviceFile() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;
    void handleIoRequest(Disk::IoRequest& request) override;
    uint32_t getExtentCount() override;
    Disk::BlockDeviceExtent* getExtent(uint32_t index) override;

    bool handleBlock(Disk::IoRequestBlock& request) override;
    bool handleAbsoluteLbaBlock(Disk::IoRequestAbsoluteLbaBlock& request) override;
    bool handleBlockCallback(Disk::IoRequestBlockCallback& request) override;
    bool handleChsToLba(Disk::IoRequestChsToLba& request) override;
    bool handleCopyFrom(Disk::IoRequestCopyFrom& request) override;
    bool handleGetChsGeometry(Disk::IoRequestGetChsGeometry& request) override;
    bool handleGetExtents(Disk::IoRequestGetExtents& request) override;
    bool handleGetPreferredBlockCount(Disk::IoRequestGetPreferredBlockCount& request) override;
    bool handleLbaToChs(Disk::IoRequestLbaToChs& request) override;
    bool handleLock(Disk::IoRequestLock& request) override;
    bool handleRead(Disk::IoRequestRead& request) override;
    bool handleVerify(Disk::IoRequestVerify& request) override;
    bool handleUnlock(Disk::IoRequestUnlock& request) override;
    bool handleWrite(Disk::IoRequestWrite& request) override;
    bool handleSync(Disk::IoRequestSync& request) override;

    uint64_t getBaseBlock() const { return baseBlock_; }
    uint64_t getByteOffset() const { return byteOffset_; }
    const LfoStreamPtr& getStream() const { return stream_; }

private:
    uint64_t baseBlock_;
    uint64_t sectorsPerTrack_;
    uint64_t heads_;
    uint64_t cylinders_;
    uint64_t byteOffset_;
    uint64_t blockCount_;
    uint64_t bytesPerBlock_;
    uint32_t extentAttribute_;
    LfoStreamPtr stream_;
};

}  // namespace Filesystem
}  // namespace Varno
