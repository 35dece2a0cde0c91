/*
 * Answers questions about a file or directory known by its path and carries out changes through
 * Win32 calls. Attribute queries use the value held in the entry, while a change goes to the disk
 * first and then updates that value. Paths come from getFullPath and getDirectoryPrefix, which the
 * root entry defines here, and child operations append a checked name to the prefix. Failures are
 * thrown with the path, but looking up a child by an unusable name returns an empty pointer
 * instead. The root has no name, size or times of its own.
 */
#include "filesystem/Win32LfoDirectoryEntry.h"

#include "core/TraceStack.h"
#include "filesystem/FilesystemError.h"
#include "filesystem/Win32LfoDirectoryIterator.h"
#include "filesystem/Win32LfoNonRootDirectoryEntry.h"
#include "filesystem/Win32LfoStream.h"
#include "filesystem/Win32LfoSupport.h"
#include "platform/Win32File.h"
#include "platform/XFileError.h"

namespace Varno {
namespace Filesystem {

namespace {

// The values equal the Win32 FILE_ATTRIBUTE_ constants, so they can be tested directly against the
// attribute words the system returns.
const uint32_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kDirectory = 0x10, kArchive = 0x20;

bool isFileDataStream(const StreamId& id) { return id.id == StreamId::FileData && id.name.empty(); }

// Program types the system runs directly.
bool hasExecutableExtension(const WString& path) {
    const size_t dot = path.find_last_of(WCHAR('.'));
    const size_t slash = path.find_last_of(WCHAR('\\'));
    // A dot before the last backslash belongs to a directory: C:\a.b\run has no extension.
    if (dot == WString::npos || (slash != WString::npos && dot < slash)) return false;
    WString ext = path.substr(dot + 1);
    // Folding ASCII letters is enough for the four extensions and does not depend on the locale.
    for (WCHAR& c : ext)
        if (c >= WCHAR('a') && c <= WCHAR('z')) c = static_cast<WCHAR>(c - 'a' + 'A');
    return ext == VARNO_W("EXE") || ext == VARNO_W("COM") || ext == VARNO_W("BAT") ||
           ext == VARNO_W("CMD");
}

[[noreturn]] void refuseChange(Core::SourceLocation where, const WString& path) {
    throw ExtLib::XFileIoError(
        where,
        Core::ErrorPtr(new ErrorFilesystemError(FilesystemError(FilesystemError::NotSupported))),
        path);
}

}  // namespace

Win32LfoDirectoryEntry::Win32LfoDirectoryEntry(uint32_t attributes) : attributes_(attributes) {}

Win32LfoDirectoryEntry::~Win32LfoDirectoryEntry() {}

bool Win32LfoDirectoryEntry::isHidden() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isHidden");
    return (attributes_ & kHidden) != 0;
}

bool Win32LfoDirectoryEntry::isSystem() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isSystem");
    return (attributes_ & kSystem) != 0;
}

bool Win32LfoDirectoryEntry::isReadable() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isReadable");
    return true;
}

bool Win32LfoDirectoryEntry::isWritable() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isWritable");
    return (attributes_ & kReadOnly) == 0;
}

// Decided by the name alone; directories are excluded first, so a folder called tools.com is not
// executable.
bool Win32LfoDirectoryEntry::isExecutable() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isExecutable");
    return !isDirectory() && hasExecutableExtension(getFullPath());
}

bool Win32LfoDirectoryEntry::isArchive() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isArchive");
    return (attributes_ & kArchive) != 0;
}

bool Win32LfoDirectoryEntry::isFile() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isFile");
    return (attributes_ & kDirectory) == 0;
}

bool Win32LfoDirectoryEntry::isDirectory() const {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isDirectory");
    return (attributes_ & kDirectory) != 0;
}

// Starts from the attributes on disk, not from attributes_, so bits changed elsewhere since the
// entry was made survive. If the disk holds 0x21, clearing 0x01 writes 0x20. attributes_ is
// updated last, so a failure, which throws, leaves it as it was.
void Win32LfoDirectoryEntry::changeAttributeBit(uint32_t bit, bool set) {
    const WString path = getFullPath();
    std::string ansi;
    if (!Win32Lfo::toAnsi(path, ansi))
        Win32Lfo::throwIoError(Core::SourceLocation{"Win32LfoDirectoryEntry", 320}, path, ERROR_INVALID_NAME);
    const DWORD current = GetFileAttributesA(ansi.c_str());
    if (current == INVALID_FILE_ATTRIBUTES)
        Win32Lfo::throwLastIoError(Core::SourceLocation{"Win32LfoDirectoryEntry", 320}, path);
    const DWORD updated = set ? (current | bit) : (current & ~static_cast<DWORD>(bit));
    if (!SetFileAttributesA(ansi.c_str(), updated))
        Win32Lfo::throwLastIoError(Core::SourceLocation{"Win32LfoDirectoryEntry", 327}, path);
    setAttributes(static_cast<uint32_t>(updated));
}

void Win32LfoDirectoryEntry::setHidden(bool value) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "setHidden");
    changeAttributeBit(kHidden, value);
}

void Win32LfoDirectoryEntry::setSystem(bool value) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "setSystem");
    changeAttributeBit(kSystem, value);
}

// With isReadable answering true, setting true does nothing and setting false throws.
void Win32LfoDirectoryEntry::setReadable(bool value) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "setReadable");
    if (value != isReadable()) refuseChange(Core::SourceLocation{"Win32LfoDirectoryEntry", 354}, getFullPath());
}

void Win32LfoDirectoryEntry::setWritable(bool value) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "setWritable");
    // The stored bit means read-only, hence the inversion: a value of true clears it.
    changeAttributeBit(kReadOnly, !value);
}

// The answer follows from the name, so no attribute can change it; asking for the present state is
// accepted, anything else throws.
void Win32LfoDirectoryEntry::setExecutable(bool value) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "setExecutable");
    if (value != isExecutable()) refuseChange(Core::SourceLocation{"Win32LfoDirectoryEntry", 374}, getFullPath());
}

void Win32LfoDirectoryEntry::setArchive(bool value) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "setArchive");
    changeAttributeBit(kArchive, value);
}

// The selector picks the time: 0 creation, 1 last access, 2 last write, in the parameter order of
// SetFileTime. The other two are passed as null, which leaves them unchanged.
void Win32LfoDirectoryEntry::writeTime(int which, uint64_t value) {
    const WString path = getFullPath();
    std::string ansi;
    if (!Win32Lfo::toAnsi(path, ansi))
        Win32Lfo::throwOpenError(Core::SourceLocation{"Win32LfoDirectoryEntry", 161}, path, ERROR_INVALID_NAME);
    // Win32 gives a handle to a directory only with FILE_FLAG_BACKUP_SEMANTICS; without it the
    // times of directories could not be set.
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        ansi, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, isDirectory() ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (!file)
        Win32Lfo::throwOpenError(Core::SourceLocation{"Win32LfoDirectoryEntry", 161}, path,
                                 static_cast<uint32_t>(GetLastError()));
    const FILETIME time = Win32Lfo::valueFileTime(value);
    if (!SetFileTime(file->getHandle(), which == 0 ? &time : nullptr, which == 1 ? &time : nullptr,
                     which == 2 ? &time : nullptr))
        Win32Lfo::throwLastIoError(Core::SourceLocation{"Win32LfoDirectoryEntry", 165}, path);
}

// The operations that open, create, rename or delete a child build its path here, so a name that
// isSingleName rejects throws before that operation starts. The prefix must already end in a
// separator, as none is added.
WString Win32LfoDirectoryEntry::childPath(const WString& name) const {
    if (!Win32Lfo::isSingleName(name))
        Win32Lfo::throwIoError(VARNO_HERE, getDirectoryPrefix() + name, ERROR_INVALID_NAME);
    return getDirectoryPrefix() + name;
}

LfoDirectoryIteratorPtr Win32LfoDirectoryEntry::getIterator(const WString& pattern) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "getIterator");
    if (!isDirectory()) return LfoDirectoryIteratorPtr();
    return Win32LfoDirectoryIterator::make(getDirectoryPrefix(), pattern);
}

// Unlike childPath, this answers an unusable name with an empty pointer, not an exception, so a
// caller can probe for a name. Wildcards are refused as well, which childPath does not do.
LfoDirectoryEntryPtr Win32LfoDirectoryEntry::findChild(const WString& name) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "findChild");
    if (!Win32Lfo::isSingleName(name) || Win32Lfo::hasWildcard(name)) return LfoDirectoryEntryPtr();
    return Win32LfoNonRootDirectoryEntry::make(getDirectoryPrefix() + name, true);
}

// A file has one stream, the unnamed data stream, and a directory has none; getStreamCount and
// isSupportedStreamId give matching answers.
bool Win32LfoDirectoryEntry::hasStream(const StreamId& id) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "hasStream");
    return isFile() && isFileDataStream(id);
}

int Win32LfoDirectoryEntry::getStreamCount() {
    VARNO_TRACE("Win32LfoDirectoryEntry", "getStreamCount");
    return isFile() ? 1 : 0;
}

StreamId Win32LfoDirectoryEntry::getStreamIdByIndex(int) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "getStreamIdByIndex");
    return StreamId(StreamId::FileData);
}

// The index is ignored: the file itself is opened, that being the one stream there is. Ask
// getStreamCount first, since no check for a directory is made here.
LfoStreamPtr Win32LfoDirectoryEntry::openStream(int, int mode, int share, int flags) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "openStream");
    return Win32LfoStream::make(getFullPath(), mode, share, flags, false);
}

LfoStreamPtr Win32LfoDirectoryEntry::openStream(const StreamId&, int mode, int share, int flags) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "openStream");
    return Win32LfoStream::make(getFullPath(), mode, share, flags, false);
}

void Win32LfoDirectoryEntry::deleteStream(const StreamId&) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "deleteStream");
}

bool Win32LfoDirectoryEntry::isSupportedStreamId(const StreamId& id) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "isSupportedStreamId");
    return isFileDataStream(id) && isFile();
}

LfoStreamPtr Win32LfoDirectoryEntry::openFile(const WString& name, int mode, int share, int flags) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "openFile");
    return Win32LfoStream::make(childPath(name), mode, share, flags, false);
}

LfoStreamPtr Win32LfoDirectoryEntry::openFileIfFound(const WString& name, int mode, int share,
                                                     int flags) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "openFileIfFound");
    return Win32LfoStream::make(childPath(name), mode, share, flags, true);
}

LfoDirectoryEntryPtr Win32LfoDirectoryEntry::createChildFile(const WString& name) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "createChildFile");
    // The stream is opened with ShareNone and not kept, so it is released at the end of this
    // statement, before findChild looks the new file up.
    Win32LfoStream::make(childPath(name), LfoStream::WriteCreateNew, LfoStream::ShareNone, 0, false);
    return findChild(name);
}

LfoDirectoryEntryPtr Win32LfoDirectoryEntry::createChildDirectory(const WString& name) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "createChildDirectory");
    Win32Lfo::createDirectoryAt(childPath(name), Core::SourceLocation{"Win32LfoFilesystem", 480});
    return findChild(name);
}

// Both names take this directory's prefix, so the entry is renamed within it.
void Win32LfoDirectoryEntry::renameChild(const WString& name, const WString& newName) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "renameChild");
    Win32Lfo::movePath(childPath(name), childPath(newName), Core::SourceLocation{"Win32LfoDirectoryEntry", 507});
}

void Win32LfoDirectoryEntry::deleteChild(const WString& name) {
    VARNO_TRACE("Win32LfoDirectoryEntry", "deleteChild");
    const WString path = childPath(name);
    // The child is looked up first because removePath has to be told whether it is a directory.
    // The pointer is used untested, so make with false has to give an entry or throw.
    LfoDirectoryEntryPtr child = Win32LfoNonRootDirectoryEntry::make(path, false);
    Win32Lfo::removePath(child->getFullPath(), child->isDirectory(),
                         Core::SourceLocation{"Win32LfoFilesystem", 496},
                         Core::SourceLocation{"Win32LfoFilesystem", 488});
}

uint32_t Win32LfoDirectoryEntry::getAttributes() const { return attributes_; }

// Changes the held value only; the disk is written by changeAttributeBit.
void Win32LfoDirectoryEntry::setAttributes(uint32_t attributes) { attributes_ = attributes; }

// The root --------------------------------------------------------------------------------------

Win32LfoRootDirectoryEntry::Win32LfoRootDirectoryEntry(const WString& rootPath, uint32_t attributes)
    : Win32LfoDirectoryEntry(attributes), rootPath_(rootPath) {
    VARNO_TRACE("Win32LfoRootDirectoryEntry", "constructor");
}

Win32LfoRootDirectoryEntry::~Win32LfoRootDirectoryEntry() {
    VARNO_TRACE("Win32LfoRootDirectoryEntry", "destructor");
}

WString Win32LfoRootDirectoryEntry::getName() const {
    VARNO_TRACE("Win32LfoRootDirectoryEntry", "getName");
    return WString();
}

bool Win32LfoRootDirectoryEntry::hasLongName() const { return false; }
WString Win32LfoRootDirectoryEntry::getAlternateName() const { return WString(); }
uint64_t Win32LfoRootDirectoryEntry::getSize() const { return 0; }
DateTime Win32LfoRootDirectoryEntry::getModifiedDateTime() const { return 0; }
DateTime Win32LfoRootDirectoryEntry::getLastAccessDateTime() const { return 0; }
DateTime Win32LfoRootDirectoryEntry::getCreationDateTime() const { return 0; }

// The root's times read as 0 and cannot be set; its three time setters accept a value and leave
// the disk alone.
void Win32LfoRootDirectoryEntry::setModifiedDateTime(DateTime) {
    VARNO_TRACE("Win32LfoRootDirectoryEntry", "setModifiedDateTime");
}

void Win32LfoRootDirectoryEntry::setLastAccessDateTime(DateTime) {
    VARNO_TRACE("Win32LfoRootDirectoryEntry", "setLastAccessDateTime");
}

void Win32LfoRootDirectoryEntry::setCreationDateTime(DateTime) {
    VARNO_TRACE("Win32LfoRootDirectoryEntry", "setCreationDateTime");
}

WString Win32LfoRootDirectoryEntry::getFullPath() const { return rootPath_; }
WString Win32LfoRootDirectoryEntry::getDirectoryPrefix() const { return rootPath_; }

}  // namespace Filesystem
}  // namespace Varno
