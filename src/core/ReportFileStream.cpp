/*
 * Buffers report text and writes it to a Windows file with CRLF line ends. Text collects in a
 * fixed buffer that is written out when it fills, on a flush and on close; closing also happens in
 * the destructor. Opening an open buffer changes nothing.
 */
#include "core/ReportFileStream.h"

namespace Varno {
namespace Core {

ReportFileBuffer::ReportFileBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

ReportFileBuffer::~ReportFileBuffer() { close(); }

bool ReportFileBuffer::close() {
    if (!isOpen()) return true;
    bool ok = writeOut();
    if (!CloseHandle(handle_)) ok = false;
    // Cleared even after a failed write, so the buffer can be opened again.
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
}

bool ReportFileBuffer::open(const std::string& name, bool append) {
    if (isOpen()) return true;
    handle_ = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    // The low half of a valid position can equal the error value, so the last error decides.
    if (append && SetFilePointer(handle_, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return true;
}

bool ReportFileBuffer::writeOut() {
    // A Windows text file on every host, as a text-mode stream writes it on Windows.
    std::string text;
    for (const char* p = pbase(); p != pptr(); ++p) {
        // The text "a\nb" goes out as four bytes.
        if (*p == '\n') text += '\r';
        text += *p;
    }
    // Emptied before writing, so a failed write drops its text and is not repeated.
    setp(buffer_, buffer_ + sizeof buffer_);
    if (!isOpen()) return text.empty();
    const char* data = text.data();
    size_t count = text.size();
    while (count > 0) {
        DWORD done = 0;
        if (!WriteFile(handle_, data, static_cast<DWORD>(count), &done, nullptr) || done == 0) return false;
        data += done;
        count -= done;
    }
    return true;
}

ReportFileBuffer::int_type ReportFileBuffer::overflow(int_type c) {
    if (!writeOut()) return traits_type::eof();
    // The buffer was just emptied, so the character fits.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int ReportFileBuffer::sync() { return writeOut() ? 0 : -1; }

}  // namespace Core
}  // namespace Varno
