/*
 * Turns wide paths into ANSI ones for the A-suffixed Win32 file calls, and turns the failures of
 * those calls into exceptions that carry the path and the system's error code. The remove, create
 * and move helpers follow one route: convert the path, throw ERROR_INVALID_NAME if conversion is
 * refused, make the system call, and throw its last error if it fails. Nothing is kept between
 * calls, so the helpers can be used in any order.
 */
#include "filesystem/Win32LfoSupport.h"

#include "core/CountedPtr.h"
#include "platform/ErrorWin32.h"
#include "platform/StringConverter.h"
#include "platform/XFileError.h"

namespace Varno {
namespace Filesystem {
namespace Win32Lfo {

bool hasWildcard(const WString& name) {
    return name.find(WCHAR('*')) != WString::npos || name.find(WCHAR('?')) != WString::npos;
}

bool toAnsi(const WString& path, std::string& ansi) {
    bool ok = true;
    ansi = Utilities::getProcessStringConverter().toNarrow(path, &ok);
    if (!ok) return false;
    // A wildcard in the narrow text passes only if the wide path had one too: "a*b" is accepted,
    // but a path without wildcards that converts to "a?b" is refused.
    const bool wild = ansi.find_first_of("*?") != std::string::npos;
    return !wild || hasWildcard(path);
}

WString fromAnsi(const char* text) {
    return Utilities::wide(std::string(text));
}

bool isSingleName(const WString& name) {
    if (name.empty() || name == VARNO_W(".") || name == VARNO_W("..")) return false;
    return name.find(WCHAR('\\')) == WString::npos && name.find(WCHAR('/')) == WString::npos;
}

void throwIoError(Core::SourceLocation where, const WString& path, uint32_t code) {
    throw ExtLib::XFileIoError(where, Win32::ErrorWin32::make(code), path);
}

void throwOpenError(Core::SourceLocation where, const WString& path, uint32_t code) {
    throw ExtLib::XFileOpenError(where, Win32::ErrorWin32::make(code), path);
}

// Call this straight after the failing system call, because another call in between may replace
// the thread's last error.
void throwLastIoError(Core::SourceLocation where, const WString& path) {
    throwIoError(where, path, static_cast<uint32_t>(GetLastError()));
}

bool isNotFound(uint32_t code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_NO_MORE_FILES;
}

uint64_t fileTimeValue(const FILETIME& time) {
    // The cast must precede the shift, since shifting a 32-bit value by 32 is undefined. High 1
    // and low 2 give 0x100000002.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME valueFileTime(uint64_t value) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

void removePath(const WString& path, bool isDirectory, Core::SourceLocation directoryFailure,
                Core::SourceLocation fileFailure) {
    std::string ansi;
    if (!toAnsi(path, ansi)) throwIoError(isDirectory ? directoryFailure : fileFailure, path, ERROR_INVALID_NAME);
    if (isDirectory) {
        if (!RemoveDirectoryA(ansi.c_str())) throwLastIoError(directoryFailure, path);
    } else {
        if (!DeleteFileA(ansi.c_str())) throwLastIoError(fileFailure, path);
    }
}

void createDirectoryAt(const WString& path, Core::SourceLocation failure) {
    std::string ansi;
    if (!toAnsi(path, ansi)) throwIoError(failure, path, ERROR_INVALID_NAME);
    if (!CreateDirectoryA(ansi.c_str(), nullptr)) throwLastIoError(failure, path);
}

void movePath(const WString& from, const WString& to, Core::SourceLocation failure) {
    std::string ansiFrom, ansiTo;
    if (!toAnsi(from, ansiFrom)) throwIoError(failure, from, ERROR_INVALID_NAME);
    if (!toAnsi(to, ansiTo)) throwIoError(failure, to, ERROR_INVALID_NAME);
    // A failed move is reported under the source path, even when the target is the cause.
    if (!MoveFileA(ansiFrom.c_str(), ansiTo.c_str())) throwLastIoError(failure, from);
}

}  // namespace Win32Lfo
}  // namespace Filesystem
}  // namespace Varno
