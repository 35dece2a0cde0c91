/*
 * Converts text between a Windows code page and UTF-16 through the system's conversion calls, and
 * reports code pages of the system and console. The factory and the two accessors hand out the
 * Win32 classes under their abstract base types. Both conversion directions take one path: answer
 * empty or oversized text at once, ask the system for the output length, grow a member buffer to
 * it, convert, and copy the result out.
 */
#include "platform/StringConverterWin32.h"

#include <climits>

#include "core/TraceStack.h"
#include "platform/PerCallSingleton.h"

namespace Varno {
namespace Utilities {

StringConverter::~StringConverter() {}

CodePageIdServer::~CodePageIdServer() {}

Core::CountedPtr<StringConverter> makeStringConverter(uint32_t codePage) {
    VARNO_TRACE("makeStringConverter");
    return Core::CountedPtr<StringConverter>(new Win32::StringConverterWin32(codePage));
}

StringConverter& getProcessStringConverter() {
    // CP_ACP is a symbolic value that the system resolves on use, so getCodePage on this converter
    // answers that constant and not a number such as 1252.
    return PerCallSingleton<StringConverter>::get("StringConverter",
                                                  [] { return new Win32::StringConverterWin32(CP_ACP); });
}

CodePageIdServer& getCodePageIdServer() {
    return PerCallSingleton<CodePageIdServer>::get("CodePageIdServer",
                                                   [] { return new Win32::CodePageIdServerWin32(); });
}

}  // namespace Utilities

namespace Win32 {

StringConverterWin32::StringConverterWin32(uint32_t codePage) : codePage_(codePage) {
    VARNO_TRACE("StringConverterWin32", "constructor");
}

StringConverterWin32::~StringConverterWin32() { VARNO_TRACE("StringConverterWin32", "destructor"); }

uint32_t StringConverterWin32::getCodePage() const {
    VARNO_TRACE("StringConverterWin32", "getCodePage");
    return codePage_;
}

WString StringConverterWin32::toWide(const std::string& text, bool* ok) {
    VARNO_TRACE("StringConverterWin32", "toWide");
    if (ok) *ok = true;
    // The system call treats a source length of 0 as an error, so empty text is answered before
    // it, with ok left true.
    if (text.empty()) return WString();
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        // The system call counts in int; a text this long cannot be converted in one piece.
        if (ok) *ok = false;
        return WString();
    }
    int length = static_cast<int>(text.size());
    // Without an output buffer the call just counts the WCHARs needed. Passing the length
    // explicitly keeps a terminator out of the count and lets embedded zeros through.
    int needed = MultiByteToWideChar(codePage_, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) return WString();
    if (wide_.size() < static_cast<size_t>(needed)) wide_.resize(static_cast<size_t>(needed));
    int converted = MultiByteToWideChar(codePage_, 0, text.data(), length, wide_.data(), needed);
    if (converted <= 0) return WString();
    // The buffer may be longer than this result, so the count sets the end: after a text of 100
    // characters, one of 5 still yields 5.
    return WString(wide_.data(), static_cast<size_t>(converted));
}

std::string StringConverterWin32::toNarrow(const WString& text, bool* ok) {
    VARNO_TRACE("StringConverterWin32", "toNarrow");
    if (ok) *ok = true;
    if (text.empty()) return std::string();
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        if (ok) *ok = false;
        return std::string();
    }
    int length = static_cast<int>(text.size());
    // The count is in bytes here and can exceed the number of WCHARs. The two null arguments leave
    // the substitute for unmappable characters to the system.
    int needed = WideCharToMultiByte(codePage_, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    if (narrow_.size() < static_cast<size_t>(needed)) narrow_.resize(static_cast<size_t>(needed));
    int converted =
        WideCharToMultiByte(codePage_, 0, text.data(), length, narrow_.data(), needed, nullptr, nullptr);
    if (converted <= 0) return std::string();
    return std::string(narrow_.data(), static_cast<size_t>(converted));
}

bool StringConverterWin32::isLeadByte(uint8_t byte) const {
    VARNO_TRACE("StringConverterWin32", "isLeadByte");
    return IsDBCSLeadByteEx(codePage_, byte) != FALSE;
}

CodePageIdServerWin32::CodePageIdServerWin32() { VARNO_TRACE("CodePageIdServerWin32", "constructor"); }

CodePageIdServerWin32::~CodePageIdServerWin32() { VARNO_TRACE("CodePageIdServerWin32", "destructor"); }

uint32_t CodePageIdServerWin32::getOemCodePageId() const {
    VARNO_TRACE("CodePageIdServerWin32", "getOemCodePageId");
    return CP_OEMCP;
}

uint32_t CodePageIdServerWin32::getFilesystemCodePageId() const {
    VARNO_TRACE("CodePageIdServerWin32", "getFilesystemCodePageId");
    return CP_OEMCP;
}

uint32_t CodePageIdServerWin32::getConsoleInputCodePageId() const {
    VARNO_TRACE("CodePageIdServerWin32", "getConsoleInputCodePageId");
    // Unlike the symbolic CP_OEMCP, this is the console's current number, asked for on each call,
    // so it follows a change at run time.
    return GetConsoleCP();
}

uint32_t CodePageIdServerWin32::getConsoleOutputCodePageId() const {
    VARNO_TRACE("CodePageIdServerWin32", "getConsoleOutputCodePageId");
    return GetConsoleOutputCP();
}

uint32_t CodePageIdServerWin32::getAnsiCodePageId() const {
    VARNO_TRACE("CodePageIdServerWin32", "getAnsiCodePageId");
    return CP_ACP;
}

}  // namespace Win32
}  // namespace Varno
