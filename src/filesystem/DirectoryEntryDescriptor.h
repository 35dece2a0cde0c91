// What every directory entry can tell about itself, FAT or host.
#pragma once

#include <cstdint>

#include "platform/DateTimeWin32.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

typedef Utilities::DateTimeValue DateTime;

class DirectoryEntryDescriptor {
public:
    virtual ~DirectoryEntryDescriptor() {}
    // The long name if there is one, else the short name.
    virtual WString getName() const = 0;
    virtual bool hasLongName() const = 0;
    // The 8.3 name.
    virtual WString getAlternateName() const = 0;
    virtual uint64_t getSize() const = 0;
    virtual DateTime getModifiedDateTime() const = 0;
    virtual DateTime getLastAccessDateTime() const = 0;
    virtual DateTime getCreationDateTime() const = 0;
    virtual bool isHidden() const = 0;
    virtual bool isSystem() const = 0;
    virtual bool isReadable() const = 0;
    virtual bool isWritable() const = 0;
    virtual bool isExecutable() const = 0;
    virtual bool isArchive() const = 0;
    virtual bool isFile() const = 0;
    virtual bool isDirectory() const = 0;
};

}  // namespace Filesystem
}  // namespace Varno
