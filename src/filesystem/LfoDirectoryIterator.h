// Walks the matches of a pattern in a host directory, without "." and "..".
#pragma once

#include "core/CountedPtr.h"
#include "filesystem/LfoDirectoryEntry.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class LfoDirectoryIterator {
public:
    virtual ~LfoDirectoryIterator() {}
    // False at the end.
    virtual bool positionAtNext() = 0;
    virtual LfoDirectoryEntryPtr get() = 0;
    virtual bool atEnd() = 0;
    virtual void deleteAt() = 0;
    virtual void renameAt(const WString& newName) = 0;
};

}  // namespace Filesystem
}  // namespace Varno
