// An output stream on a file opened through the Win32 API, so that the abort report lands where
// every other file of the process does (on the emulated PC: its drives and current directory).
// Lines end in CR LF.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "os/win32api.h"

namespace Varno {
namespace Core {

class ReportFileBuffer : public std::streambuf {
public:
    ReportFileBuffer();
    ~ReportFileBuffer() override;
    ReportFileBuffer(const ReportFileBuffer&) = delete;
    ReportFileBuffer& operator=(const ReportFileBuffer&) = delete;

    // Creates the file afresh, or opens it for appending; false when it cannot be opened.
    bool open(const std::string& name, bool append);
    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Writes out what is buffered and closes the file; false when something could not be written.
    bool close();

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool writeOut();

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    char buffer_[4096];
};

class ReportFileStream : public std::ostream {
public:
    ReportFileStream() : std::ostream(&buffer_) {}
    bool open(const std::string& name, bool append) {
        clear();
        return buffer_.open(name, append);
    }
    bool isOpen() const { return buffer_.isOpen(); }
    bool close() { return buffer_.close(); }

private:
    ReportFileBuffer buffer_;
};

}  // namespace Core
}  // namespace Varno
