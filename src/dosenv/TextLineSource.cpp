/*
 * Supplies text line by line from memory or from a host file, plus the small parsing and file
 * helpers that go with it. For a host file, readLine takes lines out of the decoded text of one
 * chunk and calls fill when that is used up; fill reads the next raw chunk and decode turns it
 * into bytes of the ANSI code page. The chunk, the detected encoding and the leftovers of a split
 * character are shared state, which restart resets as a whole whenever the file is opened, closed
 * or rewound. A failed read is kept apart from the end of the text, so that callers can tell the
 * two by failed().
 */
#include "dosenv/TextLineSource.h"

#include "core/TraceStack.h"

#include <climits>
#include <cstring>
#include <vector>

namespace Varno {

namespace {

const size_t kChunk = 16384;

// Appends `count` bytes to `line` unless it is already full.
void appendBounded(std::string& line, const char* data, size_t count) {
    // Bytes beyond the limit are dropped while the reader moves on, so the next line starts at the
    // right place. With 65530 bytes in the line and 10 more offered, 6 are taken.
    if (line.size() >= TextLineSource::kMaxLineLength) return;
    size_t room = TextLineSource::kMaxLineLength - line.size();
    line.append(data, count < room ? count : room);
}

void dropCarriageReturn(std::string& line, bool endedByLineFeed) {
    // A carriage return at the very end of the text, with no line feed after it, is content and
    // stays. Just one is removed: "a\r\r\n" reads as "a\r".
    if (endedByLineFeed && !line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

TextLineSource::~TextLineSource() = default;

bool MemoryTextLines::readLine(std::string& line) {
    line.clear();
    if (position_ >= text_.size()) return false;
    size_t end = text_.find('\n', position_);
    bool lineFeed = end != std::string::npos;
    if (!lineFeed) end = text_.size();
    appendBounded(line, text_.data() + position_, end - position_);
    // Stepping past the line feed means that a final one opens no extra empty line: "a\n" gives
    // "a" and then the end, while "a\n\nb" gives "a", an empty line and "b".
    position_ = lineFeed ? end + 1 : end;
    dropCarriageReturn(line, lineFeed);
    return true;
}

bool MemoryTextLines::rewind() {
    position_ = 0;
    return true;
}

HostTextFile::~HostTextFile() { close(); }

bool TextLineSource::failed() const { return false; }

bool HostTextFile::open(const std::string& path) {
    close();
    handle_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    raw_.resize(kChunk);
    // close has left eof_ set, and fill would read nothing until restart clears it.
    restart();
    return true;
}

void HostTextFile::close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    restart();
    // Must follow restart, which clears the flag. A closed file then reads as one that is at its
    // end.
    eof_ = true;
}

void HostTextFile::restart() {
    text_.clear();
    begin_ = 0;
    eof_ = false;
    failed_ = false;
    readError_ = 0;
    // With the encoding unknown again, the first chunk after a rewind is checked for its
    // byte-order mark once more; otherwise the mark would be read as text.
    encoding_ = Encoding::Unknown;
    carry_.clear();
    highSurrogate_ = 0;
}

void HostTextFile::decode(const char* data, size_t count) {
    text_.clear();
    begin_ = 0;
    if (encoding_ == Encoding::Unknown) {
        // A mark shorter than the first read cannot occur: a file read returns a whole chunk
        // unless the file ends first.
        auto starts = [&](const char* mark, size_t length) {
            return count >= length && std::memcmp(data, mark, length) == 0;
        };
        encoding_ = Encoding::Bytes;
        if (starts("\xEF\xBB\xBF", 3)) {
            data += 3, count -= 3;
        } else if (starts("\xFF\xFE", 2)) {
            encoding_ = Encoding::Utf16Le, data += 2, count -= 2;
        } else if (starts("\xFE\xFF", 2)) {
            encoding_ = Encoding::Utf16Be, data += 2, count -= 2;
        }
    }
    if (encoding_ == Encoding::Bytes) {
        text_.assign(data, count);
        return;
    }
    std::string bytes = carry_;
    bytes.append(data, count);
    carry_.clear();
    // UTF-16 units are two bytes, so an odd last byte waits for the next chunk. Of 5 bytes, 4 are
    // decoded as two units and the fifth goes in front of the next data.
    if (bytes.size() % 2) {
        carry_ = bytes.substr(bytes.size() - 1);
        bytes.pop_back();
    }
    std::vector<WCHAR> wide;
    wide.reserve(bytes.size() / 2 + 1);
    if (highSurrogate_) wide.push_back(highSurrogate_);
    highSurrogate_ = 0;
    bool little = encoding_ == Encoding::Utf16Le;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 41 00 in little-endian order and 00 41 in big-endian order both give 0x0041.
        wide.push_back(static_cast<WCHAR>(little ? a | b << 8 : b | a << 8));
    }
    // A pair split by the chunk boundary is converted whole with the next chunk.
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
        highSurrogate_ = wide.back();
        wide.pop_back();
    }
    // Nothing may be left to convert, as when the chunk held just the mark or half a character.
    // text_ is then empty and fill reads on.
    if (wide.empty()) return;
    int wideLength = static_cast<int>(wide.size());
    // The first call measures and the second converts, because one unit may become more than one
    // byte in a multibyte code page.
    int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return;
    text_.resize(static_cast<size_t>(length));
    WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, &text_[0], length, nullptr, nullptr);
}

bool HostTextFile::fill() {
    while (!eof_ && !failed_ && handle_ != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        if (!ReadFile(handle_, raw_.data(), static_cast<DWORD>(raw_.size()), &done, nullptr)) {
            // Taken as the end of the text, a failed read would let a shortened file pass for
            // the whole one.
            readError_ = GetLastError();
            failed_ = true;
            traceMessage("reading a text file failed with error %lu", static_cast<unsigned long>(readError_));
            return false;
        }
        if (done == 0) {
            eof_ = true;
            if (!carry_.empty() || highSurrogate_)
                traceMessage("an incomplete UTF-16 character at the end of a text file is dropped");
            return false;
        }
        decode(raw_.data(), done);
        // A chunk can decode to no text without the file being at its end, so the loop goes on
        // until there is a byte to deliver, the end or an error.
        if (begin_ < text_.size()) return true;
    }
    return false;
}

bool HostTextFile::readLine(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        // The end of the file after some bytes still completes a last line without a line feed,
        // and any tells that case from having nothing left. After a failed read the fragment is
        // refused, although line still holds it.
        if (begin_ == text_.size() && !fill()) return any && !failed_;
        any = true;
        const char* start = text_.data() + begin_;
        size_t available = text_.size() - begin_;
        const void* found = std::memchr(start, '\n', available);
        if (found) {
            size_t count = static_cast<const char*>(found) - start;
            appendBounded(line, start, count);
            begin_ += count + 1;
            // Checked on the joined line, so a carriage return that ended one chunk is also
            // removed when its line feed opens the next.
            dropCarriageReturn(line, true);
            return true;
        }
        appendBounded(line, start, available);
        begin_ = text_.size();
    }
}

bool HostTextFile::rewind() {
    if (handle_ == INVALID_HANDLE_VALUE || failed_) return false;
    // The file pointer moves before the buffered text is thrown away, so a failed seek leaves the
    // reading position as it was.
    if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    restart();
    return true;
}

namespace HostFile {

// A directory has attributes too, so this is true for directories as well as files.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool writeAll(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
    // Windows may report a delayed write error at closing, so a failed close counts as a failed
    // write.
    if (!CloseHandle(file)) ok = false;
    return ok;
}

bool readAt(const std::string& path, uint64_t offset, size_t count, std::string& bytes) {
    bytes.clear();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    LONG high = static_cast<LONG>(offset >> 32);
    // The low half of a valid position can equal INVALID_SET_FILE_POINTER, as with offset
    // 0x1FFFFFFFF, so the last error has to confirm the failure.
    if (SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
        ok = false;
    if (ok) {
        bytes.resize(count);
        DWORD done = 0;
        ok = count == 0 || ReadFile(file, &bytes[0], static_cast<DWORD>(count), &done, nullptr);
        // Cut to what was really read: an offset at or past the end of the file gives success with
        // no bytes.
        bytes.resize(ok ? done : 0);
    }
    CloseHandle(file);
    return ok;
}

}  // namespace HostFile

std::string trimBlanks(const std::string& text) {
    // Only the space character counts as a blank; tabs stay in the text.
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool splitKeyValue(const std::string& line, std::string& key, std::string& value) {
    // Later "=" signs belong to the value: "a = b=c" gives "a" and "b=c". An empty key is
    // accepted.
    size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    key = trimBlanks(line.substr(0, equals));
    value = trimBlanks(line.substr(equals + 1));
    return true;
}

int asciiToInt(const std::string& text) {
    size_t i = 0;
    // isspace of the "C" locale
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping after each digit keeps the next multiplication within range. The cap is one
        // above INT_MAX, so that a minus sign can still reach INT_MIN; without a sign the value is
        // brought down to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

std::string convertCodePage(const std::string& text, UINT from, UINT to) {
    // The conversion functions treat a length of 0 as an error, so empty text is returned
    // directly.
    if (text.empty()) return text;
    int wideLength = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wideLength <= 0) return std::string();
    std::vector<WCHAR> wide(static_cast<size_t>(wideLength));
    MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), wide.data(), wideLength);
    int length = WideCharToMultiByte(to, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string result(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(to, 0, wide.data(), wideLength, &result[0], length, nullptr, nullptr);
    return result;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded, whatever the locale; bytes above 0x7F have to match
        // exactly.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace Varno
