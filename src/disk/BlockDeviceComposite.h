// Volumes made of several member devices: spanned (members one after another), striped
// (interleaved in stripes) and mirrored (every member holds the same data).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/BlockDeviceExtent.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Disk {

class BlockDeviceComposite : public BlockDevice, public IoRequestHandler {
public:
    explicit BlockDeviceComposite(const std::vector<BlockDevicePtr>& members);
    ~BlockDeviceComposite() override;

    uint64_t getBytesPerBlock() override;
    uint32_t getExtentCount() override;
    BlockDeviceExtent* getExtent(uint32_t index) override;

    bool handleRead(IoRequestRead& request) override;
    bool handleWrite(IoRequestWrite& request) override;
    bool handleBlockCallback(IoRequestBlockCallback& request) override;
    bool handleVerify(IoRequestVerify& request) override;
    bool handleGetExtents(IoRequestGetExtents& request) override;
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) override;
    bool handleGetChsGeometry(IoRequestGetChsGeometry& request) override;
    bool handleLbaToChs(IoRequestLbaToChs& request) override;
    bool handleLock(IoRequestLock& request) override;
    bool handleUnlock(IoRequestUnlock& request) override;

    // Where `block` lies: member index, block on it, and how many blocks follow there in one run.
    virtual bool locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) = 0;

protected:
    // Splits a block range over the members and calls `part` with (offset in the request,
    // member, member block, count).
    template <class F>
    void split(uint64_t block, uint64_t count, F part);

    std::vector<std::unique_ptr<BlockDeviceExtent>> members_;
};

class BlockDeviceSpanned : public BlockDeviceComposite {
public:
    explicit BlockDeviceSpanned(const std::vector<BlockDevicePtr>& members);
    uint64_t getBlockCount() override;
    bool locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) override;
};

class BlockDeviceStriped : public BlockDeviceComposite {
public:
    BlockDeviceStriped(const std::vector<BlockDevicePtr>& members, uint64_t stripeBlocks);
    uint64_t getBlockCount() override;
    bool locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) override;

private:
    uint64_t stripe_;
};

class BlockDeviceMirrored : public BlockDeviceComposite {
public:
    explicit BlockDeviceMirrored(const std::vector<BlockDevicePtr>& members);
    uint64_t getBlockCount() override;
    bool locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) override;
    // Reads come from the first member; every other block request goes to each member.
    bool handleWrite(IoRequestWrite& request) override;
    bool handleBlockCallback(IoRequestBlockCallback& request) override;
    bool handleVerify(IoRequestVerify& request) override;
    bool handleGetExtents(IoRequestGetExtents& request) override;

private:
    template <class R>
    void toEveryMember(R& request);
};

// A wrapper that forwards every operation and request to the device it wraps.
class BlockDeviceUnified : public BlockDevice {
public:
    explicit BlockDeviceUnified(BlockDevicePtr device);
    uint64_t getBytesPerBlock() override;
    void handleIoRequest(IoRequest& request) override;
    uint64_t getBlockCount() override;
    bool canExtend() override;
    void extendToMaximum() override;
    uint64_t getMaximumBlockCount() override;
    void setBlockCount(uint64_t count) override;
    uint32_t getExtentCount() override;
    BlockDeviceExtent* getExtent(uint32_t index) override;
    void setExtentStart(uint32_t index, uint64_t block) override;
    void setExtentEnd(uint32_t index, uint64_t block) override;
    std::string getVolumePath() override;

private:
    BlockDevicePtr device_;
};

}  // namespace Disk
}  // namespace Varno
