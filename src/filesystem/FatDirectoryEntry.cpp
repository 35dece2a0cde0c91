/*
 * Represents a FAT directory entry as a copy of its 32-byte slot plus a cached list of its
 * clusters, and carries out lookups, creation, renaming, deletion and content changes on it. Size,
 * dates and first cluster change in the copy, and flush patches the slot on disk. Directory work
 * goes through an iterator that needs a counted handle to the entry, fetched from the filesystem.
 * Creation checks the name, finds an alias and room, writes the slots and reads them back. A name
 * index speeds up the alias search and must be kept in step with new slots or dropped.
 */
#include "filesystem/FatDirectoryEntry.h"

#include <algorithm>
#include <cstring>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "filesystem/FatDirectoryIterator.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatNames.h"
#include "filesystem/FatStream.h"
#include "platform/DateTimeWin32.h"

namespace Varno {
namespace Filesystem {

using Win32::DateTimeWin32;

// The root has no slot on disk, so one is made up: a backslash padded with spaces as the name, and
// the directory attribute. flush skips the root for the same reason.
FatDirectoryEntry::FatDirectoryEntry(FatFilesystem& filesystem) : fs_(&filesystem), isRoot_(true), index_(0) {
    VARNO_TRACE("FatDirectoryEntry", "FatDirectoryEntry (root)");
    std::memset(entry_, 0, sizeof(entry_));
    std::memset(entry_, ' ', 11);
    entry_[0] = '\\';
    entry_[Dir::Attributes] = Dir::Directory;
    longName_ = VARNO_W("\\");
    shortName_ = VARNO_W("\\");
    // Where the root's blocks lie is the filesystem's block map's to say: here it is only the
    // first cluster, 0 for the fixed root.
    uint32_t start = filesystem.rootDirectoryCluster();
    chain_.push_back(start);
    filesystem.setSlotCluster(entry_, start);
}

// The slot's 32 bytes are copied. The chain starts with the first cluster alone, so an empty file
// begins with the single element 0.
FatDirectoryEntry::FatDirectoryEntry(const uint8_t slot[32], const WString& longName, FatFilesystem& filesystem,
                                     const FatDirectoryEntryPtr& parent, uint32_t index)
    : longName_(longName), fs_(&filesystem), isRoot_(false), parent_(parent), index_(index) {
    VARNO_TRACE("FatDirectoryEntry", "FatDirectoryEntry");
    std::memcpy(entry_, slot, Dir::Size);
    chain_.push_back(getFirstCluster());
}

FatDirectoryEntry::~FatDirectoryEntry() { VARNO_TRACE("FatDirectoryEntry", "~FatDirectoryEntry()"); }

uint32_t FatDirectoryEntry::getFirstCluster() const { return fs_->slotCluster(entry_); }

void FatDirectoryEntry::setFirstCluster(uint32_t cluster) { fs_->setSlotCluster(entry_, cluster); }

// The short name is derived from the slot bytes, so the cached one is dropped and worked out again
// on demand. The long name and the cached chain stay as they were.
void FatDirectoryEntry::setEntryBytes(const uint8_t slot[32]) {
    std::memcpy(entry_, slot, Dir::Size);
    shortName_.clear();
}

// The parent's key fills the upper half and the slot index the lower: parent key 5 and index 3
// give 0000000500000003h. Without a parent the upper half is 0.
uint64_t FatDirectoryEntry::fileKey() const {
    uint32_t parentKey = parent_ ? parent_->directoryKey() : 0;
    return (static_cast<uint64_t>(parentKey) << 32) | index_;
}

WString FatDirectoryEntry::getName() const {
    VARNO_TRACE("FatDirectoryEntry", "getName");
    // Without a long name, the slot's reserved byte tells which parts of the 8.3 name are shown in
    // lower case.
    return longName_.empty() ? withCaseBits(getAlternateName(), entry_[Dir::NtReserved]) : longName_;
}

WString FatDirectoryEntry::getAlternateName() const {
    VARNO_TRACE("FatDirectoryEntry", "getAlternateName");
    // Worked out on first use, as the conversion needs the volume's code page converter; an empty
    // string means not yet done.
    if (shortName_.empty()) shortName_ = shortNameDisplay(entry_, fs_->converter());
    return shortName_;
}

uint64_t FatDirectoryEntry::getSize() const {
    VARNO_TRACE("FatDirectoryEntry", "getSize");
    return le32(entry_ + Dir::FileSize);
}

DateTime FatDirectoryEntry::getModifiedDateTime() const {
    VARNO_TRACE("FatDirectoryEntry", "getModifiedDateTime");
    return DateTimeWin32::fromDosDateTime(le16(entry_ + Dir::ModifiedDate), le16(entry_ + Dir::ModifiedTime));
}

DateTime FatDirectoryEntry::getLastAccessDateTime() const {
    VARNO_TRACE("FatDirectoryEntry", "getLastAccessDateTime");
    uint16_t date = le16(entry_ + Dir::AccessDate);
    // A date of 0 means that none was recorded, so the modified time stands in.
    if (date == 0) return getModifiedDateTime();
    // FAT keeps only a date for the last access, hence the time of 0.
    return DateTimeWin32::fromDosDateTime(date, 0);
}

DateTime FatDirectoryEntry::getCreationDateTime() const {
    VARNO_TRACE("FatDirectoryEntry", "getCreationDateTime");
    uint16_t date = le16(entry_ + Dir::CreationDate);
    if (date == 0) return getModifiedDateTime();
    return DateTimeWin32::fromDosDateTime(date, le16(entry_ + Dir::CreationTime));
}

// Goes by the three extension bytes of the short name, which are held in upper case, so a long
// name ending in lower-case letters is still recognised through its alias. Directories count as
// executable.
bool FatDirectoryEntry::isExecutable() const {
    VARNO_TRACE("FatDirectoryEntry", "isExecutable");
    if (isDirectory()) return true;
    const uint8_t* e = entry_ + Dir::Extension;
    return std::memcmp(e, "EXE", 3) == 0 || std::memcmp(e, "COM", 3) == 0 || std::memcmp(e, "BAT", 3) == 0;
}

// Also clears error on success, so callers that go on start without an old code.
bool FatDirectoryEntry::checkWritable(FilesystemError& error) const {
    error.clear();
    if (!fs_->isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return false;
    }
    return true;
}

void FatDirectoryEntry::setAttribute(FilesystemError& error, uint8_t bit, bool value) {
    if (!checkWritable(error)) return;
    uint8_t before = entry_[Dir::Attributes];
    uint8_t after = value ? static_cast<uint8_t>(before | bit) : static_cast<uint8_t>(before & ~bit);
    // The slot is written at once, unlike with the date setters, but only if a bit really changes,
    // which saves a sector write.
    if (after != before) {
        entry_[Dir::Attributes] = after;
        flush();
    }
}

void FatDirectoryEntry::setHidden(FilesystemError& error, bool value) {
    VARNO_TRACE("FatDirectoryEntry", "setHidden");
    setAttribute(error, Dir::Hidden, value);
}

void FatDirectoryEntry::setSystem(FilesystemError& error, bool value) {
    VARNO_TRACE("FatDirectoryEntry", "setSystem");
    setAttribute(error, Dir::System, value);
}

void FatDirectoryEntry::setReadable(FilesystemError& error, bool) {
    VARNO_TRACE("FatDirectoryEntry", "setReadable");
    error.set(FilesystemError::NotImplemented);
}

void FatDirectoryEntry::setWritable(FilesystemError& error, bool value) {
    VARNO_TRACE("FatDirectoryEntry", "setWritable");
    // FAT stores the opposite, a read-only bit, so the value is inverted.
    setAttribute(error, Dir::ReadOnly, !value);
}

void FatDirectoryEntry::setArchive(FilesystemError& error, bool value) {
    VARNO_TRACE("FatDirectoryEntry", "setArchive");
    setAttribute(error, Dir::Archive, value);
}

void FatDirectoryEntry::setExecutable(FilesystemError& error, bool) {
    VARNO_TRACE("FatDirectoryEntry", "setExecutable");
    error.set(FilesystemError::NotSupported);
}

// Changes the slot copy only, so flush has to follow. DOS times count in steps of two seconds, and
// an odd second is not kept.
void FatDirectoryEntry::setModifiedDateTime(FilesystemError& error, const DateTime& value) {
    VARNO_TRACE("FatDirectoryEntry", "setModifiedDateTime");
    if (!checkWritable(error)) return;
    uint16_t date, time;
    DateTimeWin32::toDosDateTime(value, date, time);
    putLe16(entry_ + Dir::ModifiedDate, date);
    putLe16(entry_ + Dir::ModifiedTime, time);
}

void FatDirectoryEntry::setLastAccessDateTime(FilesystemError& error, const DateTime& value) {
    VARNO_TRACE("FatDirectoryEntry", "setLastAccessDateTime");
    if (!checkWritable(error)) return;
    uint16_t date, time;
    DateTimeWin32::toDosDateTime(value, date, time);
    // The slot has no field for the time of the last access, so the converted time is dropped.
    putLe16(entry_ + Dir::AccessDate, date);
}

void FatDirectoryEntry::setCreationDateTime(FilesystemError& error, const DateTime& value) {
    VARNO_TRACE("FatDirectoryEntry", "setCreationDateTime");
    if (!checkWritable(error)) return;
    uint16_t date, time;
    DateTimeWin32::toDosDateTime(value, date, time);
    putLe16(entry_ + Dir::CreationDate, date);
    putLe16(entry_ + Dir::CreationTime, time);
}

// Uses local time, as FAT dates carry no time zone. Neither the writable check nor the flush is
// done here; both are left to the caller.
void FatDirectoryEntry::setModifiedDateTimeToNow() {
    VARNO_TRACE("FatDirectoryEntry", "setModifiedDateTimeToNow");
    uint16_t date, time;
    DateTimeWin32::toDosDateTime(DateTimeWin32::getCurrentTimeLocal(), date, time);
    putLe16(entry_ + Dir::ModifiedDate, date);
    putLe16(entry_ + Dir::ModifiedTime, time);
}

void FatDirectoryEntry::setLastAccessDateTimeToNow() {
    VARNO_TRACE("FatDirectoryEntry", "setLastAccessDateTimeToNow");
    uint16_t date, time;
    DateTimeWin32::toDosDateTime(DateTimeWin32::getCurrentTimeLocal(), date, time);
    putLe16(entry_ + Dir::AccessDate, date);
}

// The iterator is built on a counted handle to the directory, so the result is null when getRcPtr
// finds none for this object.
FatDirectoryIteratorPtr FatDirectoryEntry::openIterator() {
    FatDirectoryEntryPtr self = getRcPtr();
    if (!self) return FatDirectoryIteratorPtr();
    return FatDirectoryIteratorPtr(new FatDirectoryIterator(self));
}

DirectoryIteratorPtr FatDirectoryEntry::getIterator(FilesystemError& error, const WString& pattern) {
    VARNO_TRACE("FatDirectoryEntry", "getIterator");
    error.clear();
    if (!isDirectory()) {
        error.set(FilesystemError::NotADirectory);
        return DirectoryIteratorPtr();
    }
    FatDirectoryIteratorPtr it = openIterator();
    if (!it) {
        error.set(FilesystemError::DoesNotExist);
        return DirectoryIteratorPtr();
    }
    // With "*" an empty directory still gives an iterator, standing at its end. Another pattern
    // that matches nothing gives null and the code that find set.
    if (pattern == VARNO_W("*")) {
        it->positionAtRealEntry();
    } else if (!it->find(error, pattern)) {
        return DirectoryIteratorPtr();
    }
    return it;
}

// Built on the first call and kept until it is dropped. Null means that there is no index, because
// this is no directory or has no handle, and callers must then do without.
FatDirectoryIndex* FatDirectoryEntry::nameIndex() {
    if (nameIndex_) return nameIndex_.get();
    if (!isDirectory()) return nullptr;
    FatDirectoryIteratorPtr it = openIterator();
    if (!it) return nullptr;
    std::unique_ptr<FatDirectoryIndex> index(new FatDirectoryIndex);
    it->buildIndex(*index);
    // Stored only after buildIndex has returned, so an exception cannot leave a half-built index
    // behind.
    nameIndex_ = std::move(index);
    return nameIndex_.get();
}

// Gives an iterator even when nothing matches, so callers test atEnd as well. Null comes only from
// a missing handle.
FatDirectoryIteratorPtr FatDirectoryEntry::fatFind(const WString& name, FilesystemError* error) {
    VARNO_TRACE("FatDirectoryEntry", "fatFind");
    FatDirectoryIteratorPtr it = openIterator();
    if (!it) return it;
    FilesystemError ignored;
    it->find(error ? *error : ignored, name);
    return it;
}

DirectoryEntryPtr FatDirectoryEntry::find(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatDirectoryEntry", "find");
    error.clear();
    if (!isDirectory()) {
        error.set(FilesystemError::NotADirectory);
        return DirectoryEntryPtr();
    }
    FatDirectoryIteratorPtr it = openIterator();
    if (!it || !it->find(error, name)) {
        // The lookup may not have run at all, or may have failed without a code; the caller gets
        // one either way.
        if (error.ok()) error.set(FilesystemError::DoesNotExist);
        return DirectoryEntryPtr();
    }
    return it->getEntry(error);
}

// An entry has a single stream, whose kind depends on whether it is a directory.
bool FatDirectoryEntry::hasStream(const int& streamId) const {
    VARNO_TRACE("FatDirectoryEntry", "hasStream");
    return isDirectory() ? streamId == StreamId::DirectoryData : streamId == StreamId::FileData;
}

StreamId FatDirectoryEntry::getStreamIdByIndex(FilesystemError& error, int) const {
    VARNO_TRACE("FatDirectoryEntry", "getStreamIdByIndex");
    error.clear();
    return StreamId(isDirectory() ? StreamId::DirectoryData : StreamId::FileData);
}

StreamPtr FatDirectoryEntry::getStream(FilesystemError& error, const StreamId& id, bool forWrite) {
    VARNO_TRACE("FatDirectoryEntry", "getStream");
    error.clear();
    // FAT has no named streams, so an id with a name is refused even if its kind fits.
    if (!hasStream(id.id) || !id.name.empty()) {
        error.set(FilesystemError::UnsupportedStreamId);
        return StreamPtr();
    }
    if (forWrite && !fs_->isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return StreamPtr();
    }
    // The stream works on a counted handle, so an object that the filesystem no longer knows
    // cannot hand one out.
    FatDirectoryEntryPtr self = getRcPtr();
    if (!self) {
        error.set(FilesystemError::DoesNotExist);
        return StreamPtr();
    }
    return StreamPtr(new FatStream(self, forWrite));
}

StreamPtr FatDirectoryEntry::getStreamByIndex(FilesystemError& error, int index, bool forWrite) {
    VARNO_TRACE("FatDirectoryEntry", "getStreamByIndex");
    if (index != 0) {
        error.set(FilesystemError::InvalidArgument);
        return StreamPtr();
    }
    return getStream(error, getStreamIdByIndex(error, 0), forWrite);
}

StreamPtr FatDirectoryEntry::createStream(FilesystemError& error, const StreamId&, bool) {
    VARNO_TRACE("FatDirectoryEntry", "createStream");
    error.set(FilesystemError::UnsupportedStreamId);
    return StreamPtr();
}

void FatDirectoryEntry::deleteStream(FilesystemError& error, const StreamId&) {
    VARNO_TRACE("FatDirectoryEntry", "deleteStream");
    error.set(FilesystemError::UnsupportedStreamId);
}

bool FatDirectoryEntry::isSupportedStreamId(const StreamId& id) const {
    VARNO_TRACE("FatDirectoryEntry", "isSupportedStreamId");
    // Narrower than hasStream: a directory's data stream can be opened but is not reported as
    // supported.
    return isFile() && id.id == StreamId::FileData && id.name.empty();
}

DirectoryEntryPtr FatDirectoryEntry::createFile(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatDirectoryEntry", "createFile");
    return createNamedDirectoryEntry(name, Dir::Archive, error);
}

DirectoryEntryPtr FatDirectoryEntry::createDirectory(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatDirectoryEntry", "createDirectory");
    return createNamedDirectoryEntry(name, Dir::Directory, error);
}

void FatDirectoryEntry::renameChild(FilesystemError& error, const WString& name, const WString& newName) {
    VARNO_TRACE("FatDirectoryEntry", "renameChild");
    if (!checkWritable(error)) return;
    FatDirectoryIteratorPtr it = fatFind(name, &error);
    if (!it || it->atEnd()) {
        // Null needs its own test, because fatFind leaves error alone when it gets no iterator. A
        // code already set by the lookup is kept.
        if (error.ok() || !it) error.set(FilesystemError::DoesNotExist);
        return;
    }
    it->renameAt(error, newName);
}

void FatDirectoryEntry::deleteChild(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatDirectoryEntry", "deleteChild");
    if (!checkWritable(error)) return;
    FatDirectoryIteratorPtr it = fatFind(name, &error);
    if (!it || it->atEnd()) {
        if (error.ok() || !it) error.set(FilesystemError::DoesNotExist);
        return;
    }
    it->deleteAt(error);
}

void FatDirectoryEntry::setSize(uint64_t size) {
    VARNO_TRACE("FatDirectoryEntry", "setSize");
    // The slot field has 32 bits, so callers must keep the size below 4 GiB.
    putLe32(entry_ + Dir::FileSize, static_cast<uint32_t>(size));
}

DirectoryIteratorPtr FatDirectoryEntry::getVolumeLabelIterator() {
    VARNO_TRACE("FatDirectoryEntry", "getVolumeLabelIterator");
    FatDirectoryIteratorPtr it = openIterator();
    if (it) it->findVolumeLabel();
    return it;
}

void FatDirectoryEntry::flush() {
    VARNO_TRACE("FatDirectoryEntry", "flush");
    if (isRoot_ || !parent_) return;
    // The slot's own sector, read fresh and patched: the rest of the directory is not touched.
    uint64_t sector = 0;
    uint32_t offset = 0;
    // When the index maps to no place in the parent, the disk stays unchanged and no error is
    // raised.
    if (!fs_->directorySlotLocation(*parent_, index_, sector, offset)) return;
    std::vector<uint8_t> buffer(fs_->bytesPerSector());
    fs_->readSectors(sector, 1, buffer.data(), true);
    std::memcpy(buffer.data() + offset, entry_, Dir::Size);
    fs_->writeSectors(sector, 1, buffer.data(), true);
}

// Finds the counted handle that owns this object: directories by first cluster, files by fileKey.
// The comparison matters, since the cache may hold another object under the same key, and a handle
// to that one would lead changes to a different copy.
FatDirectoryEntryPtr FatDirectoryEntry::getRcPtr() {
    VARNO_TRACE("FatDirectoryEntry", "getRcPtr");
    if (isRoot_) {
        FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(fs_->getRootDirectory());
        return root.get() == this ? root : FatDirectoryEntryPtr();
    }
    FatDirectoryEntryPtr found =
        isDirectory() ? fs_->findCachedDirectory(getFirstCluster()) : fs_->findCachedFile(fileKey());
    return found.get() == this ? found : FatDirectoryEntryPtr();
}

void FatDirectoryEntry::setShortName(const WString& name) {
    VARNO_TRACE("FatDirectoryEntry", "setShortName");
    shortName_ = name;
    placeSlotName(name, entry_ + Dir::Name, fs_->converter());
}

// Cluster and size are left at 0 for the caller to fill in. One moment goes into all three dates,
// the access date without its time.
void FatDirectoryEntry::createDirectoryEntry(uint8_t slot[32], const WString& shortName, const DateTime& when,
                                             uint8_t attributes, FatFilesystem& fs) {
    VARNO_TRACE("FatDirectoryEntry", "createDirectoryEntry");
    std::memset(slot, 0, Dir::Size);
    placeSlotName(shortName, slot + Dir::Name, fs.converter());
    slot[Dir::Attributes] = attributes;
    uint16_t date, time;
    DateTimeWin32::toDosDateTime(when, date, time);
    putLe16(slot + Dir::CreationTime, time);
    putLe16(slot + Dir::CreationDate, date);
    putLe16(slot + Dir::AccessDate, date);
    putLe16(slot + Dir::ModifiedTime, time);
    putLe16(slot + Dir::ModifiedDate, date);
}

// Checks with a cursor of its own, for callers that have none to place afterwards.
bool FatDirectoryEntry::validateCreation(const WString& name, FilesystemError& error, WString& longName,
                                         WString& shortName) {
    FatDirectoryIteratorPtr it = openIterator();
    return validateCreation(name, error, longName, shortName, it);
}

// Decides how a name is stored. One that fits the 8.3 form and whose alias is free gets shortName
// alone and an empty longName; any other gets the normalised long name and a free alias. The
// lookups move the cursor, so a caller that goes on to write must place it again.
bool FatDirectoryEntry::validateCreation(const WString& name, FilesystemError& error, WString& longName,
                                         WString& shortName, const FatDirectoryIteratorPtr& it) {
    VARNO_TRACE("FatDirectoryEntry", "validateCreation");
    if (!checkWritable(error)) return false;
    Utilities::StringConverter& oem = fs_->converter();
    if (!it) {
        error.set(FilesystemError::DoesNotExist);
        return false;
    }
    const WString normal = normaliseName(name);
    if (normal.empty() || !isValidLongName(normal)) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    if (!nameIsFree(normal, it, error)) return false;
    if (storesAsShortName(normal, oem)) {
        // The name is its own short entry, unless another entry's alias already reads so.
        FilesystemError found;
        it->seek(0);
        bool aliasTaken = it->find(found, normal);
        // A failed lookup must not pass for a free name: only DoesNotExist says so, and any other
        // code is handed on.
        if (!aliasTaken && found.code() != FilesystemError::DoesNotExist) {
            error = found;
            return false;
        }
        // If the alias is taken, the name goes on to the long form below and gets another alias,
        // although it would have fitted by itself.
        if (!aliasTaken) {
            shortName = normal;
            longName.clear();
            return true;
        }
    } else if (!isValidLongName(name)) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    longName = normal;
    // The alias is made from the name as given, while the long name is the normalised one.
    shortName = createShortName(name, oem);
    if (shortName.empty()) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    // The index answers from memory; without one each candidate costs a lookup through the
    // directory.
    FatDirectoryIndex* index = nameIndex();
    return index ? freeAliasFromIndex(*index, shortName, error) : freeAliasByScan(it, shortName, error);
}

// Only an entry of this very name stands in the way; one whose alias merely reads the same is
// another file, and the new entry takes a further alias instead.
bool FatDirectoryEntry::nameIsFree(const WString& normal, const FatDirectoryIteratorPtr& it, FilesystemError& error) {
    FilesystemError found;
    it->seek(0);
    if (it->findOwn(found, normal)) {
        error.set(FilesystemError::AlreadyExists);
        return false;
    }
    if (found.code() != FilesystemError::DoesNotExist) {
        error = found;
        return false;
    }
    return true;
}

// One pass over the tails in use: a free alias is one that no entry's name or alias reads, and
// the search goes on from where the last one for this name stopped.
bool FatDirectoryEntry::freeAliasFromIndex(FatDirectoryIndex& index, WString& shortName, FilesystemError& error) {
    Utilities::StringConverter& oem = fs_->converter();
    const WString start = shortName;
    auto hint = index.tailHints.find(start);
    if (hint != index.tailHints.end()) shortName = hint->second;
    // The test uses the upper-case form, which is how readBackCreated adds aliases to the index.
    for (uint32_t tries = 0; index.taken(toUpperCopy(shortName)); ++tries) {
        // Two ways out of a hopeless search: more tries than a directory has slots, or a candidate
        // that is no longer a valid 8.3 name.
        if (tries > FatDirectoryIterator::kMaxSlots || !isValidShortName(shortName, oem)) {
            error.set(FilesystemError::AlreadyExists);
            return false;
        }
        incrementShortName(shortName);
    }
    // Tested after the search, so that a search that gave up keeps its AlreadyExists, and no alias
    // is handed out from an index that overflowed.
    if (index.overflow) {
        error.set(FilesystemError::InsufficientResource);
        return false;
    }
    if (!isValidShortName(shortName, oem)) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    // Keyed by the first candidate and not by the result, because the next like name starts from
    // that same candidate.
    if (shortName != start) index.tailHints[start] = shortName;
    return true;
}

// The same by lookups, where the directory has no index. A directory holds at most 65536 slots,
// so this many tries always reach a free alias.
bool FatDirectoryEntry::freeAliasByScan(const FatDirectoryIteratorPtr& it, WString& shortName,
                                        FilesystemError& error) {
    Utilities::StringConverter& oem = fs_->converter();
    FilesystemError found;
    for (uint32_t tries = 0;; ++tries) {
        // Each lookup has to begin at slot 0, as the one before it moved the cursor.
        it->seek(0);
        if (!it->find(found, shortName)) {
            if (found.code() != FilesystemError::DoesNotExist) {
                error = found;
                return false;
            }
            break;
        }
        if (tries > FatDirectoryIterator::kMaxSlots || !isValidShortName(shortName, oem)) {
            error.set(FilesystemError::AlreadyExists);
            return false;
        }
        incrementShortName(shortName);
    }
    if (!isValidShortName(shortName, oem)) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    return true;
}

// New slots up to `last` were written. When they reach past the directory's end, the end moves
// to the next slot if that one is 00h; anything else there (another system's leftovers) is
// better found by a fresh scan.
void FatDirectoryEntry::noteSlotsUsed(FatDirectoryIndex& index, FatDirectoryIterator& it, uint32_t last) {
    // Slots reused below the end leave the end where it is.
    if (last < index.end()) return;
    uint32_t next = last + 1;
    // A directory with no slot after the last one written ends there just as well.
    if (!it.seek(next) || it.slot()[0] == Dir::kEnd) {
        index.setEnd(next);
        return;
    }
    // The next nameIndex call then builds the index anew from the slots on disk.
    dropNameIndex();
}

// One creation from step to step: the names, the run of slots as it goes on disk (long-name
// slots, highest first, then the short entry), the cursor that places it and where it went.
struct FatDirectoryEntry::Creation {
    uint8_t attributes = 0;
    WString longName, shortName;
    // Long-name slots plus the short entry, so 1 for a plain 8.3 name.
    unsigned slotCount = 1;
    FatDirectoryIteratorPtr it;
    DateTime now;
    std::vector<uint8_t> slots;
    // Slot positions in the parent directory; the two are equal when there is no long name.
    uint32_t firstSlot = 0;
    uint32_t shortSlot = 0;
    // The short entry is the last slot of the run. The pointer leads into slots and holds only
    // until slots is assigned again.
    uint8_t* shortEntry() { return slots.data() + static_cast<size_t>(slotCount - 1) * Dir::Size; }
};

namespace {

// Slot k (1-based) of a long name holds characters 13(k-1) ...; the highest comes first on disk,
// the name ends with 0000h and the rest of its slot is FFFFh.
void fillLongNameSlots(uint8_t* run, unsigned slotCount, const WString& longName, uint8_t checksum) {
    // For 20 characters slotCount is 3: k = 2 goes into the run's first slot with the last flag,
    // and holds characters 13 to 19, then 0000h and five times FFFFh; k = 1 comes after it. A name
    // of exactly 13 characters fills its slot and gets no terminator. With a slotCount of 1
    // nothing is written.
    for (unsigned k = 1; k < slotCount; ++k) {
        uint8_t* s = run + static_cast<size_t>(slotCount - 1 - k) * Dir::Size;
        s[Lfn::Sequence] = static_cast<uint8_t>(k | (k == slotCount - 1 ? Lfn::kLast : 0));
        s[Lfn::Attributes] = Dir::LongNameMask;
        s[Lfn::Checksum] = checksum;
        for (unsigned c = 0; c < Lfn::kCharsPerSlot; ++c) {
            size_t i = static_cast<size_t>(k - 1) * Lfn::kCharsPerSlot + c;
            uint16_t value = i < longName.size() ? static_cast<uint16_t>(longName[i]) : i == longName.size() ? 0 : 0xFFFF;
            putLe16(s + Lfn::kCharOffsets[c], value);
        }
    }
}

}  // namespace

// Does the checks that can refuse a creation before its slots are built. On success the cursor in
// c stands where the run is to begin, and the names and slotCount are set.
bool FatDirectoryEntry::prepareCreation(Creation& c, const WString& name, FilesystemError& error) {
    if (!checkWritable(error)) return false;
    if (!isDirectory()) {
        error.set(FilesystemError::NotADirectory);
        return false;
    }
    fs_->purgeDirectoryCache();
    c.it = openIterator();
    if (!validateCreation(name, error, c.longName, c.shortName, c.it)) return false;
    // Rounded up at 13 characters a slot, plus the short entry: 13 characters give 2 slots, 14
    // give 3.
    c.slotCount = c.longName.empty() ? 1 : static_cast<unsigned>((c.longName.size() + 12) / 13 + 1);
    // Room for the run, the directory grown if it must.
    c.it->seekFreeBlock(c.slotCount);
    return c.it->ableToInsert(c.slotCount, error);
}

void FatDirectoryEntry::buildCreationSlots(Creation& c) {
    c.slots.assign(static_cast<size_t>(c.slotCount) * Dir::Size, 0);
    c.now = DateTimeWin32::getCurrentTimeLocal();
    // The short entry has to be built first, because each long-name slot carries a checksum of its
    // 11 name bytes, by which readers tell that the slots belong together.
    createDirectoryEntry(c.shortEntry(), c.shortName, c.now, c.attributes, *fs_);
    fillLongNameSlots(c.slots.data(), c.slotCount, c.longName, shortNameChecksum(c.shortEntry()));
}

// Gives the new directory its first cluster, with "." and ".." in front. The rest of the block is
// zero, so the slot after ".." reads as the directory's end.
bool FatDirectoryEntry::makeDirectoryBlock(Creation& c, FilesystemError& error) {
    uint32_t cluster = fs_->getFreeCluster();
    if (cluster == 0) {
        error.set(FilesystemError::VolumeFull);
        return false;
    }
    // This changes only the run in memory; it goes to the parent in writeCreationSlots, after the
    // block has been written.
    fs_->setSlotCluster(c.shortEntry(), cluster);
    std::vector<uint8_t> block(static_cast<size_t>(fs_->getBytesPerCluster()), 0);
    // "." and ".." are not names placeShortName can split at a dot: they go in as they are.
    createDirectoryEntry(block.data(), WString(), c.now, Dir::Directory, *fs_);
    block[0] = '.';
    fs_->setSlotCluster(block.data(), cluster);
    createDirectoryEntry(block.data() + Dir::Size, WString(), c.now, Dir::Directory, *fs_);
    block[Dir::Size] = '.';
    block[Dir::Size + 1] = '.';
    // By FAT convention a child of the root has 0 here, on FAT32 too, whatever cluster the root
    // starts at.
    fs_->setSlotCluster(block.data() + Dir::Size, isRoot_ ? 0 : getFirstCluster());
    fs_->writeClusters(cluster, 1, block.data(), true);
    return true;
}

void FatDirectoryEntry::writeCreationSlots(Creation& c) {
    FatDirectoryIterator& it = *c.it;
    c.firstSlot = it.position();
    // The cursor moves on between slots but not after the last, so it ends on the short entry,
    // whose position is taken below.
    for (unsigned k = 0; k < c.slotCount; ++k) {
        it.set(c.slots.data() + static_cast<size_t>(k) * Dir::Size);
        if (k + 1 < c.slotCount) it.getNextChild();
    }
    it.flush();
    c.shortSlot = it.position();
}

DirectoryEntryPtr FatDirectoryEntry::finishLabel(Creation& c, FilesystemError& error) {
    // A label takes up a slot, so the index has to mark it used, although no name is added for it.
    if (FatDirectoryIndex* index = builtNameIndex()) {
        index->markUsed(c.firstSlot, c.shortSlot);
        noteSlotsUsed(*index, *c.it, c.shortSlot);
    }
    // Looking the label up again confirms the write. Callers tell success from failure by error,
    // as the result is null in both cases.
    FatDirectoryIteratorPtr found = FatDirectoryIteratorPtr::dynamicCast(getVolumeLabelIterator());
    if (found && !found->atEnd()) {
        // Labels are not entries of the tree: report success without an object.
        return DirectoryEntryPtr();
    }
    error.set(FilesystemError::InvalidName);
    return DirectoryEntryPtr();
}

DirectoryEntryPtr FatDirectoryEntry::readBackCreated(Creation& c, FilesystemError& error) {
    // The slots just written: read back from where they went, their long-name run assembled.
    FatDirectoryIterator& it = *c.it;
    it.seek(c.firstSlot);
    DirectoryEntryPtr result;
    // The first real entry from the start of the run must be the one just written. Landing on
    // another slot means that the run was not read back as one entry.
    if (it.positionAtRealEntry() && it.position() == c.shortSlot) result = it.getEntry(error);
    if (!result) {
        // Slots were written that the index does not know, so it can no longer be used.
        dropNameIndex();
        error.set(FilesystemError::InvalidName);
        return result;
    }
    if (FatDirectoryIndex* index = builtNameIndex()) {
        index->markUsed(c.firstSlot, c.shortSlot);
        FatDirectoryEntryPtr made = FatDirectoryEntryPtr::dynamicCast(result);
        WString alias = toUpperCopy(made->getAlternateName());
        // Without a long name the alias stands for both names, and the entry starts at its short
        // slot.
        index->add(c.longName.empty() ? alias : toUpperCopy(c.longName), alias, c.shortSlot,
                   c.longName.empty() ? c.shortSlot : c.firstSlot);
        noteSlotsUsed(*index, it, c.shortSlot);
    }
    return result;
}

// The steps share c and depend on their order: names and room first, then the run in memory, then
// the writing. A refusal before writeCreationSlots leaves none of the new entry's slots in the
// directory.
DirectoryEntryPtr FatDirectoryEntry::createNamedDirectoryEntry(const WString& name, uint8_t attributes,
                                                               FilesystemError& error) {
    VARNO_TRACE("FatDirectoryEntry", "createNamedDirectoryEntry");
    Creation c;
    c.attributes = attributes;
    if (!prepareCreation(c, name, error)) return DirectoryEntryPtr();
    buildCreationSlots(c);
    // A new directory's first block is written before any slot points at it.
    if ((attributes & Dir::Directory) && !makeDirectoryBlock(c, error)) return DirectoryEntryPtr();
    writeCreationSlots(c);
    if (attributes & Dir::VolumeLabelBit) return finishLabel(c, error);
    return readBackCreated(c, error);
}

// Gives a new file clusters that already hold its data: the extents are taken out of the
// filesystem's reserved chain and linked as the file's own, so no data is copied. A first pass
// checks the extents against the table before the entry is created, and a second pass relinks
// them.
DirectoryEntryPtr FatDirectoryEntry::createFileInPlace(FilesystemError& error, const DirectoryEntryDescriptor& source,
                                                       const std::vector<ClusterExtent>& extents) {
    VARNO_TRACE("FatDirectoryEntry", "createFileInPlace");
    if (!checkWritable(error)) return DirectoryEntryPtr();
    if (source.isDirectory()) {
        error.set(FilesystemError::InvalidAttribute);
        return DirectoryEntryPtr();
    }
    FatFilesystem& fs = *fs_;
    // Every extent must lie, in order, inside the reserved chain.
    for (const ClusterExtent& extent : extents) {
        if (extent.count == 0) continue;
        uint32_t wanted = static_cast<uint32_t>(extent.first + 2);
        uint32_t cluster = fs.getReservedHead();
        uint64_t steps = 0;
        // The assertions catch an empty reserved chain, one that ends before the wanted cluster,
        // and one that takes more steps than the volume has clusters, which means a loop.
        while (cluster != wanted) {
            if (cluster == 0) Core::assertFailed("FatDirectoryEntry", __LINE__, "cluster");
            if (fs.isEndOfChain(cluster) || !fs.isDataCluster(cluster) || ++steps > fs.getClusterCount())
                Core::assertFailed("FatDirectoryEntry", __LINE__, "cluster != fs->endOfChain()");
            cluster = fs.getFat(cluster);
        }
        for (uint64_t k = 1; k < extent.count; ++k) {
            uint32_t nextCluster = fs.getFat(cluster);
            // The second pass relinks only the ends of an extent, so the links inside it must
            // already run through consecutive clusters.
            if (nextCluster != cluster + 1) Core::assertFailed("FatDirectoryEntry", __LINE__, "nextCluster == cluster + 1");
            cluster = nextCluster;
        }
    }
    uint8_t attributes = 0;
    if (source.isArchive()) attributes |= Dir::Archive;
    if (source.isHidden()) attributes |= Dir::Hidden;
    if (source.isSystem()) attributes |= Dir::System;
    if (!source.isWritable()) attributes |= Dir::ReadOnly;
    FatDirectoryEntryPtr created =
        FatDirectoryEntryPtr::dynamicCast(createNamedDirectoryEntry(source.getName(), attributes, error));
    if (!created) return DirectoryEntryPtr();

    uint32_t previousLast = 0;
    uint64_t total = 0;
    std::vector<uint32_t>& chain = created->chain();
    // The list made at creation holds a single 0 for the empty file, which must not stay in front
    // of the real clusters.
    chain.clear();
    for (const ClusterExtent& extent : extents) {
        if (extent.count == 0) continue;
        uint32_t first = static_cast<uint32_t>(extent.first + 2);
        uint32_t last = static_cast<uint32_t>(extent.first + 2 + extent.count - 1);
        // Unlink the extent from the reserved chain.
        uint32_t predecessor = 0;
        // For the reserved chain 10, 11, 12, 13 and an extent with first 9 and count 2, first is
        // 11, last is 12, predecessor is 10 and after is 13. Cluster 10 is linked to 13, and the
        // file gets 11 and 12, the latter with the end mark.
        uint32_t c = fs.getReservedHead();
        while (c != first) {
            predecessor = c;
            c = fs.getFat(c);
        }
        uint32_t after = fs.getFat(last);
        if (predecessor == 0)
            fs.setReservedHead(after);
        else
            fs.setFat(predecessor, after);
        // A previousLast of 0 marks the first extent with clusters, which becomes the file's head;
        // a later one is linked to the last cluster of the one before.
        if (previousLast == 0)
            created->setFirstCluster(first);
        else
            fs.setFat(previousLast, first);
        for (uint32_t k = first; k <= last; ++k) chain.push_back(k);
        fs.setFat(last, fs.endOfChain());
        previousLast = last;
        total += extent.count;
    }
    // An empty file is again shown by the single element 0, as other methods read chain_[0].
    if (chain.empty()) chain.push_back(0);
    // The clusters now belong to a file, so the free information is told how many went; the
    // next-free hint is passed on unchanged.
    if (total) fs.updateFreeInfo(fs.getFirstFatToTest(), static_cast<int64_t>(total));
    created->setSize(source.getSize());
    // The volume was found writable at the start, so the code from the date setters is of no
    // interest.
    FilesystemError ignored;
    created->setCreationDateTime(ignored, source.getCreationDateTime());
    created->setModifiedDateTime(ignored, source.getModifiedDateTime());
    created->setLastAccessDateTime(ignored, source.getLastAccessDateTime());
    created->flush();
    error.clear();
    return created;
}

// ---- stream paths

uint64_t FatDirectoryEntry::readAt(uint64_t position, void* buffer, uint64_t count) {
    VARNO_TRACE("FatDirectoryEntry", "readAt");
    uint64_t size = getSize();
    uint64_t bps = fs_->bytesPerSector();
    if (position >= size || count == 0 || bps == 0 || fs_->getBytesPerCluster() == 0) return 0;
    // The read may run on to the end of the last sector so that whole sectors can be transferred:
    // with 512-byte sectors a file of 1000 bytes gives 1024. Bytes past the file's size may thus
    // land in the buffer, within the caller's count, while the result covers only the file's own.
    uint64_t boundary = (size + bps - 1) / bps * bps;
    if (position + count > boundary) count = boundary - position;
    uint64_t n = fs_->readAt(chain_, position, buffer, count);
    return std::min(n, size - position);
}

// Writes through the cached chain and then brings the slot copy up to date; flush has to follow
// for the disk. A write that stays inside the file changes neither size nor first cluster.
uint64_t FatDirectoryEntry::writeAt(uint64_t position, const void* buffer, uint64_t count) {
    VARNO_TRACE("FatDirectoryEntry", "writeAt");
    uint64_t size = getSize();
    if (chain_.empty()) chain_.push_back(getFirstCluster());
    uint64_t n = fs_->writeAt(chain_, position, buffer, count, size);
    // Goes by n and not by count, so that a short write on a full volume records only what was
    // stored.
    if (n > 0 && position + n > size) {
        // A file that had no cluster got its first one in this write, and the slot has to name it.
        if (size == 0 || getFirstCluster() == 0) setFirstCluster(chain_[0]);
        setSize(position + n);
    }
    return n;
}

bool FatDirectoryEntry::isNamed(const WString& name) const {
    // FAT names ignore case, so both sides are compared in upper case, against the name as shown
    // and not the alias.
    return toUpperCopy(normaliseName(name)) == toUpperCopy(getName());
}

// Writes the new content to a chain of its own, switches the slot to it, and only then frees the
// old chain. A source that fails or a volume that fills up on the way therefore leaves the old
// content in place.
void FatDirectoryEntry::replaceContent(FilesystemError& error, ContentSource& source) {
    VARNO_TRACE("FatDirectoryEntry", "replaceContent");
    if (!checkWritable(error)) return;
    if (isDirectory() || isRoot_) {
        error.set(FilesystemError::InvalidAttribute);
        return;
    }
    FatFilesystem& fs = *fs_;
    const uint32_t oldFirst = getFirstCluster();
    const uint64_t oldSize = getSize();
    // A new, empty file has nothing to keep: its content goes straight in, as a stream would
    // write it, without barriers.
    const bool keepOld = oldFirst != 0 || oldSize != 0;
    // Starts as an empty file's list does, and the writes fill it. discard looks at the first
    // element to tell whether there are clusters to give back.
    std::vector<uint32_t> fresh(1, 0);
    auto discard = [&]() {
        try {
            if (fs.isDataCluster(fresh[0])) fs.deleteFatChain(fresh[0]);
        } catch (...) {
            // The clusters stay taken but unreferenced: lost clusters, nothing else.
        }
    };
    uint64_t size = 0;
    // The buffer starts small and doubles while the source fills it, so that a large file moves
    // in a few big transfers and a small one costs no more than before.
    // Its bytes are the source's before they are read, so it is neither zeroed nor copied on growth.
    const uint64_t kLargestBuffer = 4u << 20;
    // From 64 KiB, six doublings reach the limit of 4 MiB.
    size_t bufferSize = static_cast<size_t>(std::max<uint64_t>(fs.getBytesPerCluster(), 65536));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
    try {
        for (;;) {
            uint64_t n = source.read(buffer.get(), bufferSize);
            if (n == 0) break;
            const bool filled = n == bufferSize;
            // The size field has 32 bits, so the largest file is one byte short of 4 GiB.
            if (size + n > 0xFFFFFFFFull) {
                discard();
                error.set(FilesystemError::InvalidArgument);
                return;
            }
            // The position is passed as the present size as well, so each block is appended.
            if (fs.writeAt(fresh, size, buffer.get(), n, size) != n) {
                discard();
                error.set(FilesystemError::VolumeFull);
                return;
            }
            size += n;
            // A short read does not grow the buffer, as the source may have little more to give.
            if (filled && bufferSize < kLargestBuffer) {
                bufferSize *= 2;
                buffer.reset(new uint8_t[bufferSize]);
            }
        }
        // An empty source for an empty file changes nothing, not even the dates.
        if (size == 0 && !keepOld) return;
        // The new data and its chain reach the device before anything points at them.
        if (keepOld) fs.flush();
    } catch (...) {
        discard();
        throw;
    }
    uint8_t before[Dir::Size];
    // Kept so that the switch can be undone if a flush throws.
    std::memcpy(before, entry_, Dir::Size);
    // Content without bytes has no chain, and the slot then names cluster 0.
    setFirstCluster(size ? fresh[0] : 0);
    setSize(size);
    setModifiedDateTimeToNow();
    setLastAccessDateTimeToNow();
    try {
        flush();
        if (keepOld) fs.flush();
    } catch (...) {
        // The old bytes go back into the slot (at the latest when the volume is flushed), so the
        // old content stays the file's and the new clusters are given back.
        std::memcpy(entry_, before, Dir::Size);
        try {
            flush();
        } catch (...) {
        }
        discard();
        throw;
    }
    chain_ = size ? fresh : std::vector<uint32_t>(1, 0);
    // Freed only after the switch: any earlier, the old clusters could be given to other data
    // while the slot on disk still named them.
    fs.deleteFatChain(oldFirst);
    fs.flushFatWindows();
    fs.purgeFileCache();
    error.clear();
}

// Cuts or extends the chain to fit length, then records the new size in the slot copy, for which
// flush has to follow. A length equal to the present size changes nothing.
void FatDirectoryEntry::setLength(FilesystemError& error, uint64_t length) {
    VARNO_TRACE("FatDirectoryEntry", "setLength");
    error.clear();
    uint64_t size = getSize();
    uint64_t bpc = fs_->getBytesPerCluster();
    if (chain_.empty()) chain_.push_back(getFirstCluster());
    if (length < size && length > 0) {
        // The number of clusters to keep, rounded up: with 4096-byte clusters a length of 5000
        // keeps 2, and the chain is cut from index 2 on.
        size_t keep = static_cast<size_t>((length + bpc - 1) / bpc);
        uint32_t cut = fs_->getCachedFat(chain_, keep);
        // A 0 here means that the new end lies in the last cluster, so none is freed and only the
        // size changes.
        if (cut != 0) {
            uint32_t lastKept = fs_->getCachedFat(chain_, keep - 1);
            fs_->deleteFatChain(cut);
            // The cached list has to shrink with the chain, or later lookups would find clusters
            // that have been freed.
            chain_.resize(keep);
            if (lastKept) fs_->setFat(lastKept, fs_->endOfChain());
        }
    } else if (length == 0 && size > 0) {
        fs_->deleteFatChain(getFirstCluster());
        setFirstCluster(0);
        // The single 0 stands for no cluster, as after creation.
        chain_.assign(1, 0);
    } else if (length > size) {
        if (!fs_->extendFileLength(chain_, length, size)) {
            // Keep the recorded length within what the volume could give.
            uint64_t clusters = 0;
            while (fs_->getCachedFat(chain_, static_cast<size_t>(clusters)) != 0) ++clusters;
            // An empty file may have got some clusters before the volume ran out, and the slot
            // must name the first of them.
            if (clusters && getFirstCluster() == 0) setFirstCluster(chain_[0]);
            // With a size of 1000, a wanted length of 20000 and 2 clusters of 4096 bytes in the
            // chain, 8192 is recorded together with VolumeFull. The present size is the lower
            // bound.
            uint64_t reachable = std::max<uint64_t>(size, clusters * bpc);
            // If the chain does cover the wanted length after all, the call goes on below as a
            // success.
            if (reachable < length) {
                setSize(reachable);
                error.set(FilesystemError::VolumeFull);
                return;
            }
        }
    }
    if (getSize() != length) {
        // A file that was empty had no first cluster in its slot, so the one its chain has
        // received is recorded along with the size.
        if (getSize() == 0 && chain_[0] != 0) setFirstCluster(chain_[0]);
        setSize(length);
    }
}

}  // namespace Filesystem
}  // namespace Varno
