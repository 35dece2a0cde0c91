// A host file opened through the operating system as a small block device with a given
// geometry: the stand-in for a disk's sector 0 kept in a file.
#pragma once

#include <cstdint>
#include <string>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"
#include "disk/IoRequestHandler.h"

namespace Varno {
namespace Win32 {
class Win32File;
}
namespace Disk {

class BlockDeviceHostFile : public BlockDevice, public IoRequestHandler {
public:
    // Null when the file cannot be opened for reading and writing, or holds no block. Without
    // a `blockCount` (0) it is (length - offset + 1) / block size. The device is the file's one
    // writer among processes: null with `*inUse` set when another one holds it.
    static Core::CountedPtr<BlockDeviceHostFile> make(const std::string& path, uint64_t bytesPerBlock,
                                                      uint64_t heads, uint64_t sectorsPerTrack,
                                                      uint64_t dataOffset, uint64_t blockCount,
                                                      bool* inUse = nullptr);
    ~BlockDeviceHostFile() override;

    uint64_t getBytesPerBlock() override;
    uint64_t getBlockCount() override;

    bool handleRead(IoRequestRead& request) override;
    bool handleWrite(IoRequestWrite& request) override;
    bool handleCopyFrom(IoRequestCopyFrom& request) override;
    bool handleVerify(IoRequestVerify& request) override;
    bool handleBlockCallback(IoRequestBlockCallback& request) override;
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) override;
    bool handleGetExtents(IoRequestGetExtents& request) override;
    bool handleGetChsGeometry(IoRequestGetChsGeometry& request) override;
    bool handleChsToLba(IoRequestChsToLba& request) override;
    bool handleLbaToChs(IoRequestLbaToChs& request) override;
    bool handleLock(IoRequestLock& request) override;
    bool handleUnlock(IoRequestUnlock& request) override;
    bool handleSync(IoRequestSync& request) override;

private:
    BlockDeviceHostFile(Core::CountedPtr<Win32::Win32File> file, uint64_t bytesPerBlock, uint64_t heads,
                        uint64_t sectorsPerTrack, uint64_t dataOffset, uint64_t blockCount);
    void seekTo(uint64_t block);

    Core::CountedPtr<Win32::Win32File> file_;
    uint64_t bytesPerBlock_;
    uint64_t heads_;
    uint64_t sectorsPerTrack_;
    uint64_t dataOffset_;
    uint64_t blockCount_;
};

}  // namespace Disk
}  // namespace Varno
