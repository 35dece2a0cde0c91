#include "filesystem/FatStream.h"

#include "core/TraceStack.h"
#include "filesystem/FatFilesystem.h"

namespace Varno {
namespace Filesystem {

FatStream::FatStream(const FatDirectoryEntryPtr& entry, bool forWrite) : entry_(entry), forWrite_(forWrite) {
    VARNO_TRACE("FatStream", "FatStream");
}

FatStream::~FatStream() {
    VARNO_TRACE("FatStream", "~FatStream");
    FatFilesystem& fs = entry_->filesystem();
    // A destructor must not throw (it may run while a disk error unwinds): what could not be
    // written stays dirty and the next flush of the filesystem reports it.
    try {
        if (modified_) {
            entry_->setModifiedDateTimeToNow();
            entry_->setLastAccessDateTimeToNow();
            entry_->flush();
        }
        fs.flushFatWindows();
    } catch (...) {
    }
    entry_.reset();
    fs.purgeFileCache();
}

uint64_t FatStream::getLength() const {
    VARNO_TRACE("FatStream", "getLength");
    return entry_->getSize();
}

void FatStream::setLength(FilesystemError& error, uint64_t length) {
    VARNO_TRACE("FatStream", "setLength");
    error.clear();
    if (!entry_->filesystem().isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return;
    }
    if (length > 0xFFFFFFFFull) {
        error.set(FilesystemError::InvalidArgument);
        return;
    }
    entry_->setLength(error, length);
    modified_ = true;
}

uint64_t FatStream::readAt(FilesystemError& error, uint64_t position, void* buffer, uint64_t count) {
    VARNO_TRACE("FatStream", "readAt");
    error.clear();
    return entry_->readAt(position, buffer, count);
}

uint64_t FatStream::writeAt(FilesystemError& error, uint64_t position, const void* buffer, uint64_t count) {
    VARNO_TRACE("FatStream", "writeAt");
    error.clear();
    if (!entry_->filesystem().isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return 0;
    }
    if (count == 0) return 0;
    if (position + count > 0xFFFFFFFFull || position + count < position) {
        // The size field has 32 bits: nothing past 4 GiB - 1 can be recorded.
        error.set(FilesystemError::InvalidArgument);
        return 0;
    }
    uint64_t n = entry_->writeAt(position, buffer, count);
    if (n > 0) modified_ = true;
    if (n != count) error.set(FilesystemError::VolumeFull);
    return n;
}

}  // namespace Filesystem
}  // namespace Varno
