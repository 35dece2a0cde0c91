// A window [start, end) onto another receiver. Block requests are shifted by start on the way
// down; CHS-to-LBA answers are shifted back on the way up. No range check is made.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "disk/IoRequestHandler.h"
#include "disk/IoRequestReceiver.h"

namespace Varno {
namespace Disk {

class BlockDeviceExtent : public IoRequestReceiver {
public:
    class PreHandler : public IoRequestHandler {
    public:
        PreHandler(uint64_t start, uint64_t end) : start(start), end(end) {}
        bool handleBlock(IoRequestBlock& request) override;
        uint64_t start;
        uint64_t end;
    };

    class PostHandler : public IoRequestHandler {
    public:
        PostHandler(uint64_t start, uint64_t end) : start(start), end(end) {}
        bool handleChsToLba(IoRequestChsToLba& request) override;
        uint64_t start;
        uint64_t end;
    };

    BlockDeviceExtent(Core::CountedPtr<IoRequestReceiver> target, uint64_t start, uint64_t end);
    ~BlockDeviceExtent() override;

    uint64_t getBytesPerBlock() override;
    void handleIoRequest(IoRequest& request) override;

    void setStart(uint64_t start);
    void setEnd(uint64_t end);
    uint64_t getStart() const { return start_; }
    uint64_t getEnd() const { return end_; }
    Core::CountedPtr<IoRequestReceiver> getTarget() const { return target_; }

private:
    Core::CountedPtr<IoRequestReceiver> target_;
    uint64_t start_;
    uint64_t end_;
    PreHandler preHandler_;
    PostHandler postHandler_;
};

}  // namespace Disk
}  // namespace Varno
