// An open host file's data.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "platform/AsyncIo.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class LfoStream {
public:
    // How a stream is opened: access and creation.
    enum Mode {
        ReadWriteCreateAlways = 0,
        WriteCreateAlways = 1,
        ReadWriteCreateNew = 2,
        WriteCreateNew = 3,
        ReadWriteOpenAlways = 4,
        WriteOpenAlways = 5,
        ReadWriteOpenExisting = 6,
        WriteOpenExisting = 7,
        ReadOpenExisting = 8,
    };
    // Sharing: 0 = read sharing unless writing, 1 = none, 2 = read; other values are the
    // operating system's share flags themselves.
    enum Share { ShareDefault = 0, ShareNone = 1, ShareRead = 2 };
    enum Flags { FlagAsync = 1, FlagSequential = 2 };

    virtual ~LfoStream() {}
    virtual uint64_t getPos() = 0;
    virtual void setPos(uint64_t position) = 0;
    // Bytes transferred; fewer than asked for a read only at the end of the file.
    virtual uint64_t read(void* buffer, uint64_t count) = 0;
    virtual uint64_t write(const void* buffer, uint64_t count) = 0;
    virtual bool isEos() = 0;
    virtual int getType() = 0;
    virtual WString getName() = 0;
    virtual uint64_t getLength() = 0;
    // The file ends at the current position.
    virtual void setLength() = 0;
    virtual Core::CountedPtr<Utilities::AsyncIo> asyncRead(uint64_t position, uint32_t count,
                                                           void* buffer) = 0;
    virtual Core::CountedPtr<Utilities::AsyncIo> asyncWrite(uint64_t position, uint32_t count,
                                                            const void* buffer) = 0;
    virtual bool canUseAsyncIo() = 0;
    // The data written so far reaches the disk; false when this stream cannot make it so.
    // A failure throws.
    virtual bool sync() { return false; }
    // Writes `count` bytes of the host file `source` from `sourceOffset` at `position`, the
    // system copying them without a buffer; the stream's position is then undefined. False, with
    // nothing written, where this stream cannot take such a copy. A failure throws.
    virtual bool copyFrom(HANDLE source, uint64_t sourceOffset, uint64_t position, uint64_t count) {
        (void)source, (void)sourceOffset, (void)position, (void)count;
        return false;
    }
    // Makes this stream the file's one writer among processes: false (at once) when another
    // holds that place. A file that takes no locks at all (some network file systems) is
    // written without one.
    virtual bool lockWriter() { return true; }
};

typedef Core::CountedPtr<LfoStream> LfoStreamPtr;

}  // namespace Filesystem
}  // namespace Varno
