// Shared pieces of the host adapter: path text for the operating system, find records, errors.
#pragma once

#include <cstdint>
#include <string>

#include "core/SourceLocation.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {
namespace Win32Lfo {

// The path in the ANSI code page. False when a character has no ANSI form (its stand-in, the
// code page's default character, could act as a wildcard).
bool toAnsi(const WString& path, std::string& ansi);
WString fromAnsi(const char* text);

// A name that stays in its directory: not empty, no separator, not "." or "..".
bool isSingleName(const WString& name);
bool hasWildcard(const WString& name);

// Operating-system failures as exceptions, with `code` as the ErrorWin32 cause.
[[noreturn]] void throwIoError(Core::SourceLocation where, const WString& path, uint32_t code);
[[noreturn]] void throwOpenError(Core::SourceLocation where, const WString& path, uint32_t code);
// With GetLastError() as the code.
[[noreturn]] void throwLastIoError(Core::SourceLocation where, const WString& path);

bool isNotFound(uint32_t code);

uint64_t fileTimeValue(const FILETIME& time);
FILETIME valueFileTime(uint64_t value);

// Directory or file removal by what the path is, and directory creation.
void removePath(const WString& path, bool isDirectory, Core::SourceLocation directoryFailure,
                Core::SourceLocation fileFailure);
void createDirectoryAt(const WString& path, Core::SourceLocation failure);
void movePath(const WString& from, const WString& to, Core::SourceLocation failure);

}  // namespace Win32Lfo
}  // namespace Filesystem
}  // namespace Varno
