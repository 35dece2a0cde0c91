// A drive root or network share of the running system as a host filesystem.
#pragma once

#include <string>

#include "core/CountedPtr.h"
#include "filesystem/LfoFilesystem.h"
#include "filesystem/Win32LfoDirectoryEntry.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class Win32LfoFilesystem : public LfoFilesystem {
public:
    // The filesystem holding `path`, or null: C:\dir\file gives the root C:\ and `rest`
    // dir\file; \\server\share\dir gives the root \\server\share\ and `rest` dir. Paths with
    // the \\?\ prefix, and roots that are not existing directories, give null.
    static Core::CountedPtr<Win32LfoFilesystem> make(const WString& path, WString& rest);
    // The same for a path in the ANSI code page.
    static Core::CountedPtr<Win32LfoFilesystem> make(const std::string& path, std::string& rest);

    Win32LfoFilesystem(Core::CountedPtr<Win32LfoRootDirectoryEntry> root, const WString& rootPath,
                       bool isRemote);
    ~Win32LfoFilesystem() override;

    WString getVolumeName() override;
    LfoDirectoryEntryPtr getRootDirectory() override;
    LfoDirectoryEntryPtr getDirectoryEntry(const LfoPath& path) override;
    LfoDirectoryEntryPtr findDirectoryEntry(const LfoPath& path) override;
    LfoStreamPtr openFile(const LfoPath& path, int mode, int share, int flags) override;
    LfoStreamPtr openFileIfFound(const LfoPath& path, int mode, int share, int flags) override;
    LfoDirectoryEntryPtr createDirectory(const LfoPath& path) override;
    void remove(const LfoPath& path) override;
    bool isCaseSensitive() override;
    bool hasSecurity() override;
    bool hasRemoteSecurity() override;
    uint32_t getMaximumPathLength() override;
    bool hasLongNames() override;
    uint32_t getMaximumComponentLength() override;
    bool canUseAsyncIo() override;
    uint64_t getTotalBytes() override;
    uint64_t getFreeBytes() override;
    void flush() override;

    // Splits a full path into its root (ending in a backslash) and the rest; false when the
    // path has no root this adapter serves.
    static bool splitRootPath(const std::string& full, std::string& root, std::string& rest);

    const WString& getRootPath() const { return rootPath_; }
    bool isRemote() const { return isRemote_; }

private:
    // Total (true) or free (false) bytes of the root's disk; 0 when the system cannot tell.
    uint64_t diskBytes(bool total);

    Core::CountedPtr<Win32LfoRootDirectoryEntry> root_;
    WString rootPath_;
    bool isRemote_;
};

}  // namespace Filesystem
}  // namespace Varno
