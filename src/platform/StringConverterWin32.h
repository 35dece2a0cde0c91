// The string converter and code-page server over the operating system's conversion calls.
#pragma once

#include <vector>

#include "platform/StringConverter.h"

namespace Varno {
namespace Win32 {

class StringConverterWin32 : public Utilities::StringConverter {
public:
    explicit StringConverterWin32(uint32_t codePage);
    ~StringConverterWin32() override;
    uint32_t getCodePage() const override;
    WString toWide(const std::string& text, bool* ok) override;
    std::string toNarrow(const WString& text, bool* ok) override;
    bool isLeadByte(uint8_t byte) const override;

private:
    uint32_t codePage_;
    // Scratch buffers: they only grow, which makes a converter single-threaded.
    std::vector<char> narrow_;
    std::vector<WCHAR> wide_;
};

class CodePageIdServerWin32 : public Utilities::CodePageIdServer {
public:
    CodePageIdServerWin32();
    ~CodePageIdServerWin32() override;
    uint32_t getOemCodePageId() const override;
    uint32_t getFilesystemCodePageId() const override;
    uint32_t getConsoleInputCodePageId() const override;
    uint32_t getConsoleOutputCodePageId() const override;
    uint32_t getAnsiCodePageId() const override;
};

}  // namespace Win32
}  // namespace Varno
