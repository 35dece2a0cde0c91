#include "dosenv/TextLineSource.h"

#include <climits>
#include <cstring>
#include <vector>

namespace Varno {

namespace {

const size_t kChunk = 16384;

// Appends `count` bytes to `line` unless it is already full.
void appendBounded(std::string& line, const char* data, size_t count) {
    if (line.size() >= TextLineSource::kMaxLineLength) return;
    size_t room = TextLineSource::kMaxLineLength - line.size();
    line.append(data, count < room ? count : room);
}

void dropCarriageReturn(std::string& line, bool endedByLineFeed) {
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
    position_ = lineFeed ? end + 1 : end;
    dropCarriageReturn(line, lineFeed);
    return true;
}

bool MemoryTextLines::rewind() {
    position_ = 0;
    return true;
}

HostTextFile::~HostTextFile() { close(); }

bool HostTextFile::open(const std::string& path) {
    close();
    handle_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    buffer_.resize(kChunk);
    begin_ = end_ = 0;
    eof_ = false;
    return true;
}

void HostTextFile::close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    begin_ = end_ = 0;
    eof_ = true;
}

bool HostTextFile::fill() {
    if (eof_ || handle_ == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    if (!ReadFile(handle_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &done, nullptr) || done == 0) {
        eof_ = true;
        return false;
    }
    begin_ = 0;
    end_ = done;
    return true;
}

bool HostTextFile::readLine(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (begin_ == end_ && !fill()) return any;
        any = true;
        const char* start = buffer_.data() + begin_;
        const void* found = std::memchr(start, '\n', end_ - begin_);
        if (found) {
            size_t count = static_cast<const char*>(found) - start;
            appendBounded(line, start, count);
            begin_ += count + 1;
            dropCarriageReturn(line, true);
            return true;
        }
        appendBounded(line, start, end_ - begin_);
        begin_ = end_;
    }
}

bool HostTextFile::rewind() {
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    begin_ = end_ = 0;
    eof_ = false;
    return true;
}

namespace HostFile {

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool writeAll(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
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
    if (SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
        ok = false;
    if (ok) {
        bytes.resize(count);
        DWORD done = 0;
        ok = count == 0 || ReadFile(file, &bytes[0], static_cast<DWORD>(count), &done, nullptr);
        bytes.resize(ok ? done : 0);
    }
    CloseHandle(file);
    return ok;
}

}  // namespace HostFile

std::string trimBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool splitKeyValue(const std::string& line, std::string& key, std::string& value) {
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
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

std::string convertCodePage(const std::string& text, UINT from, UINT to) {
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
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace Varno
