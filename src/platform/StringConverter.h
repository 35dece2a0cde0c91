// Conversion between wide (UCS-2) and 8-bit text in one code page.
#pragma once

#include <cstdint>
#include <string>

#include "core/CountedPtr.h"
#include "os/win32api.h"

namespace Varno {
namespace Utilities {

class StringConverter {
public:
    virtual ~StringConverter();
    virtual uint32_t getCodePage() const = 0;
    // `ok`, when given, is set to true; a failed conversion yields an empty or partial text.
    virtual WString toWide(const std::string& text, bool* ok) = 0;
    // Characters that the code page lacks become its default character.
    virtual std::string toNarrow(const WString& text, bool* ok) = 0;
    virtual bool isLeadByte(uint8_t byte) const = 0;
};

// A new converter for `codePage` (a number, or 0 for ANSI and 1 for OEM).
Core::CountedPtr<StringConverter> makeStringConverter(uint32_t codePage);

// The per-call converter of the process's ANSI code page, for narrow paths and texts.
StringConverter& getProcessStringConverter();

// Narrow text of the process's ANSI code page as wide text.
inline WString wide(const std::string& ansi) { return getProcessStringConverter().toWide(ansi, nullptr); }

// Which code page to use for what.
class CodePageIdServer {
public:
    virtual ~CodePageIdServer();
    // Names on FAT media: the OEM code page.
    virtual uint32_t getOemCodePageId() const = 0;
    virtual uint32_t getFilesystemCodePageId() const = 0;
    virtual uint32_t getConsoleInputCodePageId() const = 0;
    virtual uint32_t getConsoleOutputCodePageId() const = 0;
    virtual uint32_t getAnsiCodePageId() const = 0;
};

// The per-call code-page server.
CodePageIdServer& getCodePageIdServer();

}  // namespace Utilities
}  // namespace Varno
