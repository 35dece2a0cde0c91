/*
 * Walks the entries of one host directory that match a pattern, using the system's find calls. The
 * factory leaves the first match in the find record, so an entry can be fetched before any move.
 * Fetching, deleting and renaming all act on that one record, and each move overwrites it. Once
 * the end is reached the record is no longer used.
 */
#include "filesystem/Win32LfoDirectoryIterator.h"

#include <cstring>

#include "core/TraceStack.h"
#include "filesystem/Win32LfoNonRootDirectoryEntry.h"
#include "filesystem/Win32LfoSupport.h"

namespace Varno {
namespace Filesystem {

LfoDirectoryIteratorPtr Win32LfoDirectoryIterator::make(const WString& directoryPrefix,
                                                        const WString& pattern) {
    VARNO_TRACE("Win32LfoDirectoryIterator", "make");
    const Core::SourceLocation failure{"Win32LfoDirectoryIterator", 77};
    const WString patternPath = directoryPrefix + pattern;
    // Matches are taken as children of this directory, so the pattern must stay in it.
    std::string ansi;
    if (!Win32Lfo::isSingleName(pattern) || !Win32Lfo::toAnsi(patternPath, ansi))
        Win32Lfo::throwIoError(failure, patternPath, ERROR_INVALID_NAME);
    // The iterator exists before the search opens, so its destructor closes the handle if skipping
    // entries throws.
    Core::CountedPtr<Win32LfoDirectoryIterator> iterator(
        new Win32LfoDirectoryIterator(directoryPrefix, patternPath));
    iterator->search_ = FindFirstFileA(ansi.c_str(), &iterator->record_);
    // Finding nothing is no failure: atEnd_ is set before the skip below, which must not look at a
    // record the system did not fill.
    if (iterator->search_ == INVALID_HANDLE_VALUE) {
        const uint32_t code = static_cast<uint32_t>(GetLastError());
        if (!Win32Lfo::isNotFound(code)) Win32Lfo::throwIoError(failure, patternPath, code);
        iterator->atEnd_ = true;
    }
    iterator->skipCurrentAndParentEntries();
    return iterator;
}

Win32LfoDirectoryIterator::Win32LfoDirectoryIterator(const WString& directoryPrefix,
                                                     const WString& patternPath)
    : directoryPath_(directoryPrefix), patternPath_(patternPath) {
    VARNO_TRACE("Win32LfoDirectoryIterator", "constructor");
    std::memset(&record_, 0, sizeof record_);
}

Win32LfoDirectoryIterator::~Win32LfoDirectoryIterator() {
    VARNO_TRACE("Win32LfoDirectoryIterator", "destructor");
    if (search_ != INVALID_HANDLE_VALUE) FindClose(search_);
}

void Win32LfoDirectoryIterator::internalPositionAtNext() {
    if (atEnd_) return;
    if (FindNextFileA(search_, &record_)) return;
    // Running out of matches is reported as an error code too, so it has to be told apart from
    // real failures.
    const uint32_t code = static_cast<uint32_t>(GetLastError());
    if (code != ERROR_NO_MORE_FILES)
        Win32Lfo::throwIoError(Core::SourceLocation{"Win32LfoDirectoryIterator", 125}, patternPath_, code);
    atEnd_ = true;
}

// Loops because both names can come in a row: for ".", "..", "a.txt" it moves twice and stops on
// a.txt.
void Win32LfoDirectoryIterator::skipCurrentAndParentEntries() {
    while (!atEnd_ && (std::strcmp(record_.cFileName, ".") == 0 || std::strcmp(record_.cFileName, "..") == 0))
        internalPositionAtNext();
}

bool Win32LfoDirectoryIterator::positionAtNext() {
    VARNO_TRACE("Win32LfoDirectoryIterator", "positionAtNext");
    internalPositionAtNext();
    skipCurrentAndParentEntries();
    return !atEnd_;
}

WString Win32LfoDirectoryIterator::currentName() const { return Win32Lfo::fromAnsi(record_.cFileName); }

// Builds the entry from the record without asking the system again. The entry copies its values,
// so it outlives the next move.
LfoDirectoryEntryPtr Win32LfoDirectoryIterator::get() {
    VARNO_TRACE("Win32LfoDirectoryIterator", "get");
    if (atEnd_) return LfoDirectoryEntryPtr();
    return LfoDirectoryEntryPtr(new Win32LfoNonRootDirectoryEntry(directoryPath_ + currentName(), record_));
}

bool Win32LfoDirectoryIterator::atEnd() {
    VARNO_TRACE("Win32LfoDirectoryIterator", "atEnd");
    return atEnd_;
}

// Does not move on: the record still names the deleted entry until positionAtNext is called.
void Win32LfoDirectoryIterator::deleteAt() {
    VARNO_TRACE("Win32LfoDirectoryIterator", "deleteAt");
    if (atEnd_) return;
    Win32Lfo::removePath(directoryPath_ + currentName(), (record_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         Core::SourceLocation{"Win32LfoFilesystem", 496},
                         Core::SourceLocation{"Win32LfoFilesystem", 488});
}

// The new name must be a single name, so the entry stays in this directory. The record keeps the
// old name until the next move.
void Win32LfoDirectoryIterator::renameAt(const WString& newName) {
    VARNO_TRACE("Win32LfoDirectoryIterator", "renameAt");
    if (atEnd_) return;
    if (!Win32Lfo::isSingleName(newName))
        Win32Lfo::throwIoError(Core::SourceLocation{"Win32LfoDirectoryEntry", 507}, directoryPath_ + newName,
                               ERROR_INVALID_NAME);
    Win32Lfo::movePath(directoryPath_ + currentName(), directoryPath_ + newName,
                       Core::SourceLocation{"Win32LfoDirectoryEntry", 507});
}

}  // namespace Filesystem
}  // namespace Varno
