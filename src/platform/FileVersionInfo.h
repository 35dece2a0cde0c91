// The version resource of one executable file.
#pragma once

#include <cstdint>
#include <string>

#include "core/CountedPtr.h"

namespace Varno {
namespace Win32 {

class FileVersionInfo {
public:
    // Null when the file has no version resource or it cannot be read.
    static Core::CountedPtr<FileVersionInfo> make(const std::string& path);
    ~FileVersionInfo();
    FileVersionInfo(const FileVersionInfo&) = delete;
    FileVersionInfo& operator=(const FileVersionInfo&) = delete;

    // The high 32 bits of the fixed file version: major * 65536 + minor; 0 without a fixed part.
    uint32_t getFileMajorVersion() const;
    uint32_t getFileMinorVersion() const;
    // Entries of the translation table (language and code page pairs).
    unsigned getTranslationCount() const;

    class ImpVersionInformation;

private:
    explicit FileVersionInfo(ImpVersionInformation* implementation);
    ImpVersionInformation* implementation_;
};

}  // namespace Win32
}  // namespace Varno
