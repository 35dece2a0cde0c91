// A device of fixed-size blocks addressed by a 64-bit block number. Operations are requests
// (disk/IoRequest.h) passed to handleIoRequest; the non-virtual helpers build them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockCallback.h"
#include "disk/DiskExtentInfo.h"
#include "disk/IoRequest.h"
#include "disk/IoRequestReceiver.h"

namespace Varno {
namespace Disk {

class BlockDeviceExtent;

class BlockDevice : public IoRequestReceiver {
public:
    ~BlockDevice() override;
    uint64_t getBytesPerBlock() override = 0;
    // A device that is also an IoRequestHandler dispatches the request to that part; any other
    // device leaves it unhandled unless it overrides this.
    void handleIoRequest(IoRequest& request) override;
    virtual uint64_t getBlockCount() = 0;
    virtual bool canExtend();
    virtual void extendToMaximum();
    virtual uint64_t getMaximumBlockCount();
    virtual void setBlockCount(uint64_t count);
    virtual uint32_t getExtentCount();
    virtual BlockDeviceExtent* getExtent(uint32_t index);
    virtual void setExtentStart(uint32_t index, uint64_t block);
    virtual void setExtentEnd(uint32_t index, uint64_t block);
    // The root path of the volume behind the device (such as "C:\"), or empty.
    virtual std::string getVolumePath();

    // Convenience requests. Unhandled requests leave their outputs at false / zero / empty;
    // these helpers do not check validity flags.
    void read(uint64_t block, uint64_t count, void* buffer, bool bypassCache = false);
    void write(uint64_t block, uint64_t count, const void* buffer, bool bypassCache = false,
               bool writeThrough = false);
    // True when the device took `count` blocks at `block` from the host file `source` (from byte
    // `sourceOffset`) by a copy of the system's; false, with nothing written, where it cannot.
    bool copyFrom(uint64_t block, uint64_t count, HANDLE source, uint64_t sourceOffset);
    void verify(uint64_t block, uint64_t count);
    // Everything written so far reaches stable storage; false when no layer below can say so
    // (a device that writes through). A failure throws XDiskError.
    bool sync();
    void processBlocks(uint64_t block, uint64_t count, BlockCallback& callback);
    void getChsGeometry(uint64_t& cylinders, uint64_t& heads, uint64_t& sectors);
    uint64_t chsToLba(uint64_t cylinder, uint64_t head, uint64_t sector);
    void lbaToChs(uint64_t block, uint64_t& cylinder, uint64_t& head, uint64_t& sector);
    uint64_t getAbsoluteLba(uint64_t block);
    uint64_t getPreferredBlockCount();
    bool lock(int level, bool force, bool* inUse = nullptr);
    bool unlock(int level);
    // Extents of the whole device, [0, getBlockCount()).
    std::vector<DiskExtentInfo> getExtents();
};

typedef Core::CountedPtr<BlockDevice> BlockDevicePtr;
typedef Core::CountedPtr<IoRequestReceiver> IoRequestReceiverPtr;

}  // namespace Disk
}  // namespace Varno
