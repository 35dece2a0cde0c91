// A file or directory of a host filesystem. Unlike the FAT entries, failures throw
// (XFileOpenError, XFileIoError with the operating system's error as cause).
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/DirectoryEntryDescriptor.h"
#include "filesystem/LfoStream.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class LfoDirectoryEntry;
class LfoDirectoryIterator;
typedef Core::CountedPtr<LfoDirectoryEntry> LfoDirectoryEntryPtr;
typedef Core::CountedPtr<LfoDirectoryIterator> LfoDirectoryIteratorPtr;

class LfoDirectoryEntry : public DirectoryEntryDescriptor {
public:
    virtual void setHidden(bool value) = 0;
    virtual void setSystem(bool value) = 0;
    // Host files are always readable and never executable by attribute: changing that is refused.
    virtual void setReadable(bool value) = 0;
    virtual void setWritable(bool value) = 0;
    virtual void setExecutable(bool value) = 0;
    virtual void setArchive(bool value) = 0;
    virtual void setModifiedDateTime(DateTime value) = 0;
    virtual void setLastAccessDateTime(DateTime value) = 0;
    virtual void setCreationDateTime(DateTime value) = 0;
    // Null for a file.
    virtual LfoDirectoryIteratorPtr getIterator(const WString& pattern) = 0;
    virtual LfoDirectoryEntryPtr findChild(const WString& name) = 0;
    virtual bool hasStream(const StreamId& id) = 0;
    virtual int getStreamCount() = 0;
    virtual StreamId getStreamIdByIndex(int index) = 0;
    virtual LfoStreamPtr openStream(int index, int mode, int share, int flags) = 0;
    virtual LfoStreamPtr openStream(const StreamId& id, int mode, int share, int flags) = 0;
    virtual void deleteStream(const StreamId& id) = 0;
    virtual bool isSupportedStreamId(const StreamId& id) = 0;
    // Children are single names: one containing a path separator, "." or ".." is refused.
    virtual LfoStreamPtr openFile(const WString& name, int mode, int share, int flags) = 0;
    virtual LfoStreamPtr openFileIfFound(const WString& name, int mode, int share, int flags) = 0;
    virtual LfoDirectoryEntryPtr createChildFile(const WString& name) = 0;
    virtual LfoDirectoryEntryPtr createChildDirectory(const WString& name) = 0;
    virtual void renameChild(const WString& name, const WString& newName) = 0;
    virtual void deleteChild(const WString& name) = 0;
    virtual WString getFullPath() const = 0;
    // What a child's name is appended to: the path and a backslash.
    virtual WString getDirectoryPrefix() const = 0;
    virtual uint32_t getAttributes() const = 0;
    virtual void setAttributes(uint32_t attributes) = 0;
};

}  // namespace Filesystem
}  // namespace Varno
