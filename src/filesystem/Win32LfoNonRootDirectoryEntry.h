// A host file or directory below the root, with the find record the system gave for it.
#pragma once

#include <cstdint>

#include "filesystem/Win32LfoDirectoryEntry.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class Win32LfoNonRootDirectoryEntry : public Win32LfoDirectoryEntry {
public:
    // The entry of `fullPath` from the system's first match. When `allowAbsent`, a missing file
    // or directory gives null; other failures throw XFileIoError.
    static LfoDirectoryEntryPtr make(const WString& fullPath, bool allowAbsent);

    // `fullPath` names the entry the record describes.
    Win32LfoNonRootDirectoryEntry(const WString& fullPath, const WIN32_FIND_DATAA& record);
    ~Win32LfoNonRootDirectoryEntry() override;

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
    WString fullPath_;
    WString name_;
    WString alternateName_;
    uint64_t size_;
    uint64_t creation_;
    uint64_t lastAccess_;
    uint64_t lastWrite_;
};

}  // namespace Filesystem
}  // namespace Varno
