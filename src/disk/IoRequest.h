// Requests to block devices. A request is built on the caller's stack, handed down a chain of
// receivers, adjusted in place by the layers it passes and read out by the caller afterwards.
// It is never copied.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/DiskExtentInfo.h"
#include "disk/IoRequestHandler.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {

class BlockCallback;
class IoRequestReceiver;

class IoRequest {
public:
    virtual ~IoRequest();
    // Calls exactly the handler slot of this request's kind and returns its answer.
    virtual bool dispatch(IoRequestHandler& handler) = 0;

    IoRequest(const IoRequest&) = delete;
    IoRequest& operator=(const IoRequest&) = delete;

protected:
    IoRequest() = default;
};

// A request over a block range.
class IoRequestBlock : public IoRequest {
public:
    IoRequestBlock(uint64_t block, uint64_t count) : block(block), count(count) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleBlock(*this); }
    // Passes `count` blocks at `block` to `target` as a new request of the same kind whose
    // buffer starts `offsetBlocks` blocks into this one's. Only transfers and callbacks forward.
    virtual void forward(uint64_t offsetBlocks, IoRequestReceiver& target, uint64_t block,
                         uint64_t count);

    uint64_t block;
    uint64_t count;
};

class IoRequestRead : public IoRequestBlock {
public:
    IoRequestRead(uint64_t block, uint64_t count, void* buffer, bool bypassCache = false)
        : IoRequestBlock(block, count), buffer(static_cast<uint8_t*>(buffer)), bypassCache(bypassCache) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleRead(*this); }
    void forward(uint64_t offsetBlocks, IoRequestReceiver& target, uint64_t block,
                 uint64_t count) override;

    uint8_t* buffer;
    bool bypassCache;
};

class IoRequestWrite : public IoRequestBlock {
public:
    IoRequestWrite(uint64_t block, uint64_t count, const void* buffer, bool bypassCache = false,
                   bool writeThrough = false)
        : IoRequestBlock(block, count),
          buffer(static_cast<const uint8_t*>(buffer)),
          bypassCache(bypassCache),
          writeThrough(writeThrough) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleWrite(*this); }
    void forward(uint64_t offsetBlocks, IoRequestReceiver& target, uint64_t block,
                 uint64_t count) override;

    const uint8_t* buffer;
    bool bypassCache;
    bool writeThrough;
};

// Fills `count` blocks at `block` with the bytes of the host file `source` from byte
// `sourceOffset`, copied by the system without passing through a buffer. `copied` stays false,
// with nothing written, where no layer can take such a copy: the caller then writes the bytes
// itself. A failure throws, as a write's does.
class IoRequestCopyFrom : public IoRequestBlock {
public:
    IoRequestCopyFrom(uint64_t block, uint64_t count, HANDLE source, uint64_t sourceOffset)
        : IoRequestBlock(block, count), source(source), sourceOffset(sourceOffset) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleCopyFrom(*this); }

    HANDLE source;
    uint64_t sourceOffset;
    bool copied = false;  // out
};

// Asks the device to check `count` blocks at `block` without transferring data.
class IoRequestVerify : public IoRequestBlock {
public:
    IoRequestVerify(uint64_t block, uint64_t count) : IoRequestBlock(block, count) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleVerify(*this); }
};

class IoRequestBlockCallback : public IoRequestBlock {
public:
    IoRequestBlockCallback(uint64_t block, uint64_t count, BlockCallback* callback)
        : IoRequestBlock(block, count), callback(callback) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleBlockCallback(*this); }
    void forward(uint64_t offsetBlocks, IoRequestReceiver& target, uint64_t block,
                 uint64_t count) override;

    BlockCallback* callback;
};

// The block field goes in as a device block and comes out as the block on the leaf device.
class IoRequestAbsoluteLbaBlock : public IoRequestBlock {
public:
    explicit IoRequestAbsoluteLbaBlock(uint64_t block) : IoRequestBlock(block, 0) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleAbsoluteLbaBlock(*this); }
};

class IoRequestGetExtents : public IoRequestBlock {
public:
    IoRequestGetExtents(uint64_t block, uint64_t count) : IoRequestBlock(block, count) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleGetExtents(*this); }

    std::vector<DiskExtentInfo> extents;  // out
};

class IoRequestLbaToChs : public IoRequestBlock {
public:
    explicit IoRequestLbaToChs(uint64_t block) : IoRequestBlock(block, 0) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleLbaToChs(*this); }

    // out; sectors count from 0
    bool valid = false;
    uint64_t cylinder = 0;
    uint64_t head = 0;
    uint64_t sector = 0;
};

class IoRequestChsToLba : public IoRequest {
public:
    IoRequestChsToLba(uint64_t cylinder, uint64_t head, uint64_t sector)
        : cylinder(cylinder), head(head), sector(sector) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleChsToLba(*this); }

    uint64_t cylinder;
    uint64_t head;
    uint64_t sector;  // counted from 0
    // out
    bool valid = false;
    uint64_t block = 0;
};

class IoRequestGetChsGeometry : public IoRequest {
public:
    bool dispatch(IoRequestHandler& handler) override { return handler.handleGetChsGeometry(*this); }

    // out
    bool valid = false;
    uint64_t cylinders = 0;
    uint64_t heads = 0;
    uint64_t sectorsPerTrack = 0;
};

class IoRequestGetPreferredBlockCount : public IoRequest {
public:
    bool dispatch(IoRequestHandler& handler) override {
        return handler.handleGetPreferredBlockCount(*this);
    }

    uint64_t count = 0;  // out
};

// Level flag 0 asks for level 1 (a plain lock); non-zero for level 2 (raw writing).
class IoRequestLock : public IoRequest {
public:
    IoRequestLock(int levelFlag, bool force) : levelFlag(levelFlag), force(force) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleLock(*this); }

    int levelFlag;
    bool force;
    // out
    bool locked = false;
    bool inUse = false;
};

class IoRequestUnlock : public IoRequest {
public:
    explicit IoRequestUnlock(int levelFlag) : levelFlag(levelFlag) {}
    bool dispatch(IoRequestHandler& handler) override { return handler.handleUnlock(*this); }

    int levelFlag;
    bool unlocked = false;  // out
};

// Asks every layer to hand what it holds to the device below, and the device that stores the
// data to make it durable (the data of an image file on the host's disk).
class IoRequestSync : public IoRequest {
public:
    IoRequestSync() = default;
    bool dispatch(IoRequestHandler& handler) override { return handler.handleSync(*this); }

    bool synced = false;  // out: some layer made the data durable
};

}  // namespace Disk
}  // namespace Varno
