// The system's matches of a pattern in one host directory.
#pragma once

#include "filesystem/LfoDirectoryIterator.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class Win32LfoDirectoryIterator : public LfoDirectoryIterator {
public:
    // `directoryPrefix` ends in a backslash. A directory that is not there gives an iterator
    // at its end; other failures, and a pattern that reaches into another directory, throw.
    static LfoDirectoryIteratorPtr make(const WString& directoryPrefix, const WString& pattern);
    ~Win32LfoDirectoryIterator() override;

    bool positionAtNext() override;
    LfoDirectoryEntryPtr get() override;
    bool atEnd() override;
    void deleteAt() override;
    void renameAt(const WString& newName) override;

private:
    Win32LfoDirectoryIterator(const WString& directoryPrefix, const WString& patternPath);
    Win32LfoDirectoryIterator(const Win32LfoDirectoryIterator&) = delete;
    Win32LfoDirectoryIterator& operator=(const Win32LfoDirectoryIterator&) = delete;

    void internalPositionAtNext();
    void skipCurrentAndParentEntries();
    WString currentName() const;

    WString directoryPath_;
    HANDLE search_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA record_;
    WString patternPath_;
    bool atEnd_ = false;
};

}  // namespace Filesystem
}  // namespace Varno
