/*
 * Opens a host file and presents it as a stream. The factory turns the numeric mode, share and
 * flags into the system's own values, and the open file object it gets does the work of the other
 * methods. Plain reads and writes, seeking and setting the length share the file's one position,
 * so their order matters, while asynchronous transfers name their own. Large plain transfers are
 * split into pieces.
 */
#include "filesystem/Win32LfoStream.h"

#include <utility>

#include "core/TraceStack.h"
#include "filesystem/Win32LfoSupport.h"
#include "platform/OsFamily.h"
#include "platform/XFileError.h"

namespace Varno {
namespace Filesystem {

namespace {

struct ModeEntry {
    DWORD access;
    DWORD creation;
};

// The mode number is the index, so the row order must not change. In modes 0 to 7 even rows read
// and write and odd rows only write. Each pair differs in how it treats the file: replace it,
// require it to be new, open or create it, or require it to exist. Mode 8 alone is read-only.
const ModeEntry kModes[] = {
    {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS},  // 0
    {GENERIC_WRITE, CREATE_ALWAYS},                 // 1
    {GENERIC_READ | GENERIC_WRITE, CREATE_NEW},     // 2
    {GENERIC_WRITE, CREATE_NEW},                    // 3
    {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},    // 4
    {GENERIC_WRITE, OPEN_ALWAYS},                   // 5
    {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING},  // 6
    {GENERIC_WRITE, OPEN_EXISTING},                 // 7
    {GENERIC_READ, OPEN_EXISTING},                  // 8
};

// The default depends on the access: a writer shares with nobody, a reader lets other readers in.
// So mode 6 gives 0 and mode 8 gives FILE_SHARE_READ.
DWORD shareFlags(int share, DWORD access) {
    switch (share) {
        case LfoStream::ShareDefault:
            return (access & GENERIC_WRITE) ? 0 : FILE_SHARE_READ;
        case LfoStream::ShareNone:
            return 0;
        case LfoStream::ShareRead:
            return FILE_SHARE_READ;
        default:
            // Other values go to the system unchanged, as its own share bits.
            return static_cast<DWORD>(share);
    }
}

// The operating system moves at most this much in one call.
const uint64_t kChunk = 0x40000000u;

}  // namespace

LfoStreamPtr Win32LfoStream::make(const WString& path, int mode, int share, int flags,
                                  bool allowAbsent) {
    VARNO_TRACE("Win32LfoStream", "make");
    const Core::SourceLocation failure{"Win32LfoStream", 154};
    // Has to come before kModes is indexed, since the table has rows for 0 to 8 only.
    if (mode < 0 || mode > 8) Win32Lfo::throwOpenError(failure, path, ERROR_INVALID_PARAMETER);
    std::string ansi;
    if (!Win32Lfo::toAnsi(path, ansi) || Win32Lfo::hasWildcard(path))
        Win32Lfo::throwOpenError(failure, path, ERROR_INVALID_NAME);
    const ModeEntry& m = kModes[mode];
    // The system takes attributes and open flags in one argument, so both are combined here.
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & FlagAsync) attributes |= FILE_FLAG_OVERLAPPED;
    if (flags & FlagSequential) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        ansi, m.access, shareFlags(share, m.access), nullptr, m.creation, attributes, nullptr);
    if (!file) {
        // The reason for a failed open is only in the thread's last error, so it is read before
        // another call can replace it.
        const uint32_t code = static_cast<uint32_t>(GetLastError());
        // A file that exists but is locked or denied still throws, even when absence is allowed.
        if (allowAbsent && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND))
            return LfoStreamPtr();
        Win32Lfo::throwOpenError(failure, path, code);
    }
    return LfoStreamPtr(new Win32LfoStream(std::move(file)));
}

Win32LfoStream::Win32LfoStream(Core::CountedPtr<Win32::Win32File> file) : file_(std::move(file)) {
    VARNO_TRACE("Win32LfoStream", "constructor");
}

Win32LfoStream::~Win32LfoStream() { VARNO_TRACE("Win32LfoStream", "destructor"); }

uint64_t Win32LfoStream::getPos() {
    VARNO_TRACE("Win32LfoStream", "getPos");
    return file_->tell();
}

// Counts from the start of the file; the position must fit a signed 64-bit value.
void Win32LfoStream::setPos(uint64_t position) {
    VARNO_TRACE("Win32LfoStream", "setPos");
    file_->seek(static_cast<int64_t>(position), FILE_BEGIN);
}

// Reads in pieces of at most kChunk: 0x90000000 bytes take two of 0x40000000 and one of
// 0x10000000. A short piece ends the loop, so the result can be less than `count`.
uint64_t Win32LfoStream::read(void* buffer, uint64_t count) {
    VARNO_TRACE("Win32LfoStream", "read");
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    while (total < count) {
        // The smaller value is picked in 64 bits before narrowing. Narrowing first would turn a
        // remainder of 0x100000000 into 0.
        const DWORD chunk = static_cast<DWORD>(count - total < kChunk ? count - total : kChunk);
        const DWORD done = file_->read(chunk, p + total);
        total += done;
        if (done < chunk) break;  // end of file
    }
    return total;
}

// Splits as read does. A short write ends the loop without an error of its own, so callers must
// compare the result with `count`.
uint64_t Win32LfoStream::write(const void* buffer, uint64_t count) {
    VARNO_TRACE("Win32LfoStream", "write");
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint64_t total = 0;
    while (total < count) {
        const DWORD chunk = static_cast<DWORD>(count - total < kChunk ? count - total : kChunk);
        const DWORD done = file_->write(chunk, p + total);
        total += done;
        if (done < chunk) break;
    }
    return total;
}

// Compares position and length on each call, so it needs no failed read first, and an empty file
// is at its end from the start.
bool Win32LfoStream::isEos() {
    VARNO_TRACE("Win32LfoStream", "isEos");
    return file_->tell() == file_->getLength();
}

int Win32LfoStream::getType() {
    VARNO_TRACE("Win32LfoStream", "getType");
    return 1;
}

WString Win32LfoStream::getName() {
    VARNO_TRACE("Win32LfoStream", "getName");
    return WString();
}

uint64_t Win32LfoStream::getLength() {
    VARNO_TRACE("Win32LfoStream", "getLength");
    return file_->getLength();
}

// Takes no length: the file ends at the current position, so call setPos first. After setPos(100)
// the file is 100 bytes long.
void Win32LfoStream::setLength() {
    VARNO_TRACE("Win32LfoStream", "setLength");
    file_->setEndOfFile();
}

// The buffer must stay valid until the operation has finished, not just until this call returns.
Core::CountedPtr<Utilities::AsyncIo> Win32LfoStream::asyncRead(uint64_t position, uint32_t count,
                                                               void* buffer) {
    VARNO_TRACE("Win32LfoStream", "asyncRead");
    return file_->asyncRead(position, count, buffer);
}

Core::CountedPtr<Utilities::AsyncIo> Win32LfoStream::asyncWrite(uint64_t position, uint32_t count,
                                                                const void* buffer) {
    VARNO_TRACE("Win32LfoStream", "asyncWrite");
    return file_->asyncWrite(position, count, buffer);
}

// A failed flush comes back as an error object and is thrown here, so the result is never false.
bool Win32LfoStream::sync() {
    VARNO_TRACE("Win32LfoStream", "sync");
    if (Core::ErrorPtr error = file_->flushNoThrow())
        throw ExtLib::XFileIoError(VARNO_HERE, error, file_->getName());
    return true;
}

// Only a lock conflict gives false. Any other error gives true, so true does not prove that the
// lock is held.
bool Win32LfoStream::lockWriter() {
    VARNO_TRACE("Win32LfoStream", "lockWriter");
    Core::ErrorPtr error = file_->lockWriterNoThrow();
    return !error || !Win32::isLockConflict(error);
}

// Tests only the system version; the check for remote roots is in the filesystem's method of the
// same name.
bool Win32LfoStream::canUseAsyncIo() {
    VARNO_TRACE("Win32LfoStream", "canUseAsyncIo");
    return Win32::isWindows9x() || Win32::isWindowsAtLeastXP();
}

bool Win32LfoStream::copyFrom(HANDLE source, uint64_t sourceOffset, uint64_t position, uint64_t count) {
    VARNO_TRACE("Win32LfoStream", "copyFrom");
    return file_->copyFrom(source, sourceOffset, position, count);
}

}  // namespace Filesystem
}  // namespace Varno
