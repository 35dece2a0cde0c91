/*
 * Describes one host file or directory from a find record taken at a single moment. The factory
 * looks a path up to get the record, while the directory iterator passes in the one it already
 * holds. Getters answer from copied values, so later changes on disk do not show. Setting a time
 * writes to the disk first and then updates the copy; the attributes are kept by the base class.
 */
#include "filesystem/Win32LfoNonRootDirectoryEntry.h"

#include "core/TraceStack.h"
#include "filesystem/Win32LfoSupport.h"

namespace Varno {
namespace Filesystem {

LfoDirectoryEntryPtr Win32LfoNonRootDirectoryEntry::make(const WString& fullPath, bool allowAbsent) {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "make");
    const Core::SourceLocation failure{"Win32LfoNonRootDirectoryEntry", 98};
    // A wildcard would make the first match some other entry.
    std::string ansi;
    // A name that cannot be looked up counts as absent when the caller allows that, and is an
    // invalid name otherwise.
    if (Win32Lfo::hasWildcard(fullPath) || !Win32Lfo::toAnsi(fullPath, ansi)) {
        if (allowAbsent) return LfoDirectoryEntryPtr();
        Win32Lfo::throwIoError(failure, fullPath, ERROR_INVALID_NAME);
    }
    WIN32_FIND_DATAA record;
    HANDLE search = FindFirstFileA(ansi.c_str(), &record);
    if (search == INVALID_HANDLE_VALUE) {
        const uint32_t code = static_cast<uint32_t>(GetLastError());
        // Allowing absence covers only the not-found codes; a failure such as denied access still
        // throws.
        if (allowAbsent && Win32Lfo::isNotFound(code)) return LfoDirectoryEntryPtr();
        Win32Lfo::throwIoError(failure, fullPath, code);
    }
    // One record is enough. Closing the search before the entry is built means a throw there
    // cannot leak the handle.
    FindClose(search);
    // The record carries the name as stored; keep the directory part as given.
    const size_t slash = fullPath.find_last_of(WCHAR('\\'));
    const WString directory = slash == WString::npos ? WString() : fullPath.substr(0, slash + 1);
    return LfoDirectoryEntryPtr(
        new Win32LfoNonRootDirectoryEntry(directory + Win32Lfo::fromAnsi(record.cFileName), record));
}

// The size comes in two 32-bit halves, and the high one is widened before the shift so that its
// bits survive: high 1 and low 5 give 4,294,967,301.
Win32LfoNonRootDirectoryEntry::Win32LfoNonRootDirectoryEntry(const WString& fullPath,
                                                             const WIN32_FIND_DATAA& record)
    : Win32LfoDirectoryEntry(static_cast<uint32_t>(record.dwFileAttributes)),
      fullPath_(fullPath),
      name_(Win32Lfo::fromAnsi(record.cFileName)),
      alternateName_(Win32Lfo::fromAnsi(record.cAlternateFileName)),
      size_((static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow),
      creation_(Win32Lfo::fileTimeValue(record.ftCreationTime)),
      lastAccess_(Win32Lfo::fileTimeValue(record.ftLastAccessTime)),
      lastWrite_(Win32Lfo::fileTimeValue(record.ftLastWriteTime)) {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "constructor");
}

Win32LfoNonRootDirectoryEntry::~Win32LfoNonRootDirectoryEntry() {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "destructor");
}

WString Win32LfoNonRootDirectoryEntry::getName() const {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "getName");
    return name_;
}

// The system fills the alternate name only when an entry has a separate short name, so an empty
// one means there is just name_.
bool Win32LfoNonRootDirectoryEntry::hasLongName() const {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "hasLongName");
    return !alternateName_.empty();
}

WString Win32LfoNonRootDirectoryEntry::getAlternateName() const {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "getAlternateName");
    return alternateName_.empty() ? name_ : alternateName_;
}

uint64_t Win32LfoNonRootDirectoryEntry::getSize() const {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "getSize");
    return size_;
}

DateTime Win32LfoNonRootDirectoryEntry::getModifiedDateTime() const { return lastWrite_; }
DateTime Win32LfoNonRootDirectoryEntry::getLastAccessDateTime() const { return lastAccess_; }
DateTime Win32LfoNonRootDirectoryEntry::getCreationDateTime() const { return creation_; }

// The disk is written first, so if that throws the copy keeps the old time. The other two setters
// keep the same order.
void Win32LfoNonRootDirectoryEntry::setModifiedDateTime(DateTime value) {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "setModifiedDateTime");
    writeTime(2, value);
    lastWrite_ = value;
}

void Win32LfoNonRootDirectoryEntry::setLastAccessDateTime(DateTime value) {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "setLastAccessDateTime");
    writeTime(1, value);
    lastAccess_ = value;
}

void Win32LfoNonRootDirectoryEntry::setCreationDateTime(DateTime value) {
    VARNO_TRACE("Win32LfoNonRootDirectoryEntry", "setCreationDateTime");
    writeTime(0, value);
    creation_ = value;
}

WString Win32LfoNonRootDirectoryEntry::getFullPath() const { return fullPath_; }

// Ends in a backslash so that a child name or pattern can be appended directly. It does not check
// that the entry is a directory.
WString Win32LfoNonRootDirectoryEntry::getDirectoryPrefix() const { return fullPath_ + WCHAR('\\'); }

}  // namespace Filesystem
}  // namespace Varno
