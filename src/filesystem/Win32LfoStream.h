// A host file opened through Win32File.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "filesystem/LfoStream.h"
#include "platform/Win32File.h"

namespace Varno {
namespace Filesystem {

class Win32LfoStream : public LfoStream {
public:
    // Opens `path` with a mode, share kind and flags of LfoStream. When `allowAbsent` and the
    // file or its directory is not found, null; any other failure throws XFileOpenError.
    static LfoStreamPtr make(const WString& path, int mode, int share, int flags, bool allowAbsent);

    explicit Win32LfoStream(Core::CountedPtr<Win32::Win32File> file);
    ~Win32LfoStream() override;

    uint64_t getPos() override;
    void setPos(uint64_t position) override;
    uint64_t read(void* buffer, uint64_t count) override;
    uint64_t write(const void* buffer, uint64_t count) override;
    bool isEos() override;
    int getType() override;
    WString getName() override;
    uint64_t getLength() override;
    void setLength() override;
    Core::CountedPtr<Utilities::AsyncIo> asyncRead(uint64_t position, uint32_t count,
                                                   void* buffer) override;
    Core::CountedPtr<Utilities::AsyncIo> asyncWrite(uint64_t position, uint32_t count,
                                                    const void* buffer) override;
    bool canUseAsyncIo() override;
    bool sync() override;
    bool copyFrom(HANDLE source, uint64_t sourceOffset, uint64_t position, uint64_t count) override;
    bool lockWriter() override;

private:
    Core::CountedPtr<Win32::Win32File> file_;
};

}  // namespace Filesystem
}  // namespace Varno
