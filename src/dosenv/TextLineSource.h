// Line-by-line reading of outside text (configuration files, templates, scripts), from a host
// file or from memory, with the text-mode rules: a line ends at a line feed and a carriage
// return right before it is dropped. A host file saved by a Windows editor reads as the same
// text: a UTF-8 byte-order mark is skipped, and UTF-16 with its mark is turned into the ANSI
// code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/win32api.h"

namespace Varno {

class TextLineSource {
public:
    // Longer lines are cut at this length and the rest of the line is skipped, so that one
    // endless line cannot take unbounded memory.
    static constexpr size_t kMaxLineLength = 65536;

    virtual ~TextLineSource();
    // The next line without its terminator; false at the end of the text.
    virtual bool readLine(std::string& line) = 0;
    // Back to the first line; false when the source cannot do that.
    virtual bool rewind() = 0;
    // True once a read failed: readLine then returned false before the end of the text, and the
    // caller must not take what it read as the whole text.
    virtual bool failed() const;
};

class MemoryTextLines : public TextLineSource {
public:
    explicit MemoryTextLines(std::string text) : text_(std::move(text)) {}
    bool readLine(std::string& line) override;
    bool rewind() override;

private:
    std::string text_;
    size_t position_ = 0;
};

// A host file opened for reading through the Win32 API.
class HostTextFile : public TextLineSource {
public:
    HostTextFile() = default;
    ~HostTextFile() override;
    HostTextFile(const HostTextFile&) = delete;
    HostTextFile& operator=(const HostTextFile&) = delete;

    bool open(const std::string& path);
    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    void close();
    bool readLine(std::string& line) override;
    bool rewind() override;
    bool failed() const override { return failed_; }
    // The system error code of the failed read.
    DWORD readError() const { return readError_; }

private:
    enum class Encoding { Unknown, Bytes, Utf16Le, Utf16Be };

    bool fill();
    void decode(const char* data, size_t count);
    void restart();

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::vector<char> raw_;
    std::string text_;  // decoded bytes of the current chunk
    size_t begin_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    DWORD readError_ = 0;
    Encoding encoding_ = Encoding::Unknown;
    std::string carry_;  // UTF-16: an odd byte left from the last chunk
    WCHAR highSurrogate_ = 0;
};

// Small host-file services of the packages.
namespace HostFile {
bool exists(const std::string& path);
// Creates or replaces the file with `bytes`.
bool writeAll(const std::string& path, const std::string& bytes);
// Up to `count` bytes from `offset`; false when the file cannot be opened or read.
bool readAt(const std::string& path, uint64_t offset, size_t count, std::string& bytes);
}  // namespace HostFile

// The line rules shared by the readers.
std::string trimBlanks(const std::string& text);
// Key and value around the first "=", both trimmed of blanks; false when there is no "=".
bool splitKeyValue(const std::string& line, std::string& key, std::string& value);
// The C library's ASCII-to-integer reading: leading white space, an optional sign, the leading
// digits; no number gives 0. Out-of-range values saturate instead of being undefined.
int asciiToInt(const std::string& text);
bool equalsNoCase(const std::string& a, const std::string& b);
// Text of code page `from` in code page `to`, through Unicode; "" when it cannot be converted.
std::string convertCodePage(const std::string& text, UINT from, UINT to);

}  // namespace Varno
