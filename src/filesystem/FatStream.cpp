#include "filesystem/FatStream.h"

#include <algorithm>
#include <string>

#include "core/GenericError.h"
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
    uint64_t key = entry_->isDirectory() ? ~0ull : entry_->fileKey();
    entry_.reset();
    fs.purgeFileCacheAfterStream(key);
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
    uint64_t length = entry_->getSize();
    FatFilesystem& fs = entry_->filesystem();
    if (position < length && count > 0 && checkedLength_ != length) {
        // The whole chain the size needs is checked once: a loop or a link out of the volume
        // would otherwise read as data.
        uint64_t clusters = (length + fs.getBytesPerCluster() - 1) / fs.getBytesPerCluster();
        std::string damage = fs.chainDamage(entry_->chain(), clusters);
        if (!damage.empty()) {
            error.set(FilesystemError::MayNotBeConsistent, Core::ErrorPtr(new Core::ErrorString(damage)));
            return 0;
        }
        checkedLength_ = length;
    }
    uint64_t n = entry_->readAt(position, buffer, count);
    if (n < std::min(count, position < length ? length - position : 0))
        error.set(FilesystemError::MayNotBeConsistent,
                  Core::ErrorPtr(new Core::ErrorString("the chain is shorter than the file's size")));
    return n;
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
