// Byte-addressed access to the data of one FAT file.
#pragma once

#include "filesystem/DirectoryEntry.h"
#include "filesystem/FatDirectoryEntry.h"

namespace Varno {
namespace Filesystem {

class FatStream : public Stream {
public:
    FatStream(const FatDirectoryEntryPtr& entry, bool forWrite);
    // Writes the entry's slot when the data changed, and the table windows.
    ~FatStream() override;

    int getType() const override { return 1; }
    WString getName() const override { return WString(); }
    uint64_t getLength() const override;
    void setLength(FilesystemError& error, uint64_t length) override;
    uint64_t readAt(FilesystemError& error, uint64_t position, void* buffer, uint64_t count) override;
    uint64_t writeAt(FilesystemError& error, uint64_t position, const void* buffer, uint64_t count) override;

    const FatDirectoryEntryPtr& entry() const { return entry_; }
    bool isForWrite() const { return forWrite_; }

private:
    FatDirectoryEntryPtr entry_;
    bool forWrite_;
    bool modified_ = false;
    uint64_t checkedLength_ = ~0ull;  // the size whose chain was found sound
};

}  // namespace Filesystem
}  // namespace Varno
