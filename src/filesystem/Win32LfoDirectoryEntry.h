// Host directory entries: what root and non-root entries share, and the root entry.
#pragma once

#include <cstdint>

#include "filesystem/LfoDirectoryEntry.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class Win32LfoDirectoryEntry : public LfoDirectoryEntry {
public:
    explicit Win32LfoDirectoryEntry(uint32_t attributes);
    ~Win32LfoDirectoryEntry() override;

    bool isHidden() const override;
    bool isSystem() const override;
    bool isReadable() const override;
    bool isWritable() const override;
    bool isExecutable() const override;
    bool isArchive() const override;
    bool isFile() const override;
    bool isDirectory() const override;

    void setHidden(bool value) override;
    void setSystem(bool value) override;
    void setReadable(bool value) override;
    void setWritable(bool value) override;
    void setExecutable(bool value) override;
    void setArchive(bool value) override;

    LfoDirectoryIteratorPtr getIterator(const WString& pattern) override;
    LfoDirectoryEntryPtr findChild(const WString& name) override;
    bool hasStream(const StreamId& id) override;
    int getStreamCount() override;
    StreamId getStreamIdByIndex(int index) override;
    LfoStreamPtr openStream(int index, int mode, int share, int flags) override;
    LfoStreamPtr openStream(const StreamId& id, int mode, int share, int flags) override;
    void deleteStream(const StreamId& id) override;
    bool isSupportedStreamId(const StreamId& id) override;
    LfoStreamPtr openFile(const WString& name, int mode, int share, int flags) override;
    LfoStreamPtr openFileIfFound(const WString& name, int mode, int share, int flags) override;
    LfoDirectoryEntryPtr createChildFile(const WString& name) override;
    LfoDirectoryEntryPtr createChildDirectory(const WString& name) override;
    void renameChild(const WString& name, const WString& newName) override;
    void deleteChild(const WString& name) override;
    uint32_t getAttributes() const override;
    void setAttributes(uint32_t attributes) override;

protected:
    // Reads the attributes from the system, sets or clears `bit`, writes them back.
    void changeAttributeBit(uint32_t bit, bool set);
    // The path of the child `name`; throws for a name that would leave this directory.
    WString childPath(const WString& name) const;
    // Sets one of the times on the path: 0 creation, 1 last access, 2 last write.
    void writeTime(int which, uint64_t value);

    uint32_t attributes_;
};

// The root of a host filesystem, such as C:\ or \\server\share\.
class Win32LfoRootDirectoryEntry : public Win32LfoDirectoryEntry {
public:
    Win32LfoRootDirectoryEntry(const WString& rootPath, uint32_t attributes);
    ~Win32LfoRootDirectoryEntry() override;

    WString getName() const override;
    bool hasLongName() const override;
    WString getAlternateName() const override;
    uint64_t getSize() const override;
    DateTime getModifiedDateTime() const override;
    DateTime getLastAccessDateTime() const override;
    DateTime getCreationDateTime() const override;
    void setModifiedDateTime(DateTime value) override;
    void setLastAccessDateTime(DateTime value) override;
    void setCreationDateTime(DateTime value) override;
    WString getFullPath() const override;
    WString getDirectoryPrefix() const override;

private:
    WString rootPath_;
};

}  // namespace Filesystem
}  // namespace Varno
