// A directory tree of the host (a drive root or a network share) seen as a filesystem.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "filesystem/LfoDirectoryEntry.h"
#include "filesystem/LfoPath.h"
#include "filesystem/LfoStream.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class LfoFilesystem {
public:
    virtual ~LfoFilesystem() {}
    // Empty when the system cannot tell.
    virtual WString getVolumeName() = 0;
    virtual LfoDirectoryEntryPtr getRootDirectory() = 0;
    // Throws when the path does not exist; the root for an empty path.
    virtual LfoDirectoryEntryPtr getDirectoryEntry(const LfoPath& path) = 0;
    // Null when the path or file does not exist.
    virtual LfoDirectoryEntryPtr findDirectoryEntry(const LfoPath& path) = 0;
    virtual LfoStreamPtr openFile(const LfoPath& path, int mode, int share, int flags) = 0;
    // Null when the file or its directory is not found.
    virtual LfoStreamPtr openFileIfFound(const LfoPath& path, int mode, int share, int flags) = 0;
    virtual LfoDirectoryEntryPtr createDirectory(const LfoPath& path) = 0;
    virtual void remove(const LfoPath& path) = 0;
    virtual bool isCaseSensitive() = 0;
    virtual bool hasSecurity() = 0;
    virtual bool hasRemoteSecurity() = 0;
    virtual uint32_t getMaximumPathLength() = 0;
    virtual bool hasLongNames() = 0;
    virtual uint32_t getMaximumComponentLength() = 0;
    virtual bool canUseAsyncIo() = 0;
    virtual uint64_t getTotalBytes() = 0;
    virtual uint64_t getFreeBytes() = 0;
    virtual void flush() = 0;
};

typedef Core::CountedPtr<LfoFilesystem> LfoFilesystemPtr;

}  // namespace Filesystem
}  // namespace Varno
