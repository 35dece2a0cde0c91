/*
 * Reads a file's version resource into memory once and answers queries from that copy. make
 * fetches the block and hands it to an ImpVersionInformation, which locates the fixed part and the
 * translation table inside it. The FileVersionInfo that make returns owns that object, and its
 * getters read what was located without going back to the file.
 */
#include "platform/FileVersionInfo.h"

#include <utility>
#include <vector>

#include "core/TraceStack.h"
#include "os/win32api.h"

namespace Varno {
namespace Win32 {

class FileVersionInfo::ImpVersionInformation {
public:
    // The lookups run on block_ after the move, so the pointers they return lead into the member
    // and not into the parameter.
    explicit ImpVersionInformation(std::vector<uint8_t> block) : block_(std::move(block)) {
        VARNO_TRACE("FileVersionInfo::ImpVersionInformation", "constructor");
        void* value = nullptr;
        UINT length = 0;
        // A missing or too short fixed part leaves root_ null, and the version getters then return
        // 0.
        if (VerQueryValueA(block_.data(), "\\", &value, &length) && value && length >= sizeof(VS_FIXEDFILEINFO))
            root_ = static_cast<const VS_FIXEDFILEINFO*>(value);
        value = nullptr;
        length = 0;
        if (VerQueryValueA(block_.data(), "\\VarFileInfo\\Translation", &value, &length) && value) {
            translations_ = static_cast<const uint32_t*>(value);
            // An entry takes four bytes, a 16-bit language and a 16-bit code page, so a length of
            // 8 means two translations.
            translationCount_ = length / 4;
        }
    }
    ~ImpVersionInformation() { VARNO_TRACE("FileVersionInfo::ImpVersionInformation", "destructor"); }

    const VS_FIXEDFILEINFO* root() const { return root_; }
    unsigned translationCount() const { return translationCount_; }

private:
    // root_ and translations_ point into this buffer, so it must not be resized or replaced while
    // they are in use.
    std::vector<uint8_t> block_;
    const VS_FIXEDFILEINFO* root_ = nullptr;
    const uint32_t* translations_ = nullptr;
    unsigned translationCount_ = 0;
};

Core::CountedPtr<FileVersionInfo> FileVersionInfo::make(const std::string& path) {
    VARNO_TRACE("FileVersionInfo", "make");
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return Core::CountedPtr<FileVersionInfo>();
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return Core::CountedPtr<FileVersionInfo>();
    return Core::CountedPtr<FileVersionInfo>(new FileVersionInfo(new ImpVersionInformation(std::move(block))));
}

// Takes ownership of the pointer; the destructor deletes it.
FileVersionInfo::FileVersionInfo(ImpVersionInformation* implementation) : implementation_(implementation) {
    VARNO_TRACE("FileVersionInfo", "constructor");
}

FileVersionInfo::~FileVersionInfo() {
    VARNO_TRACE("FileVersionInfo", "destructor");
    delete implementation_;
}

uint32_t FileVersionInfo::getFileMajorVersion() const {
    VARNO_TRACE("FileVersionInfo", "getFileMajorVersion");
    const VS_FIXEDFILEINFO* root = implementation_->root();
    // Version 6.1 is stored as 0x00060001, so the result is 393217 and not 6.
    return root ? static_cast<uint32_t>(root->dwFileVersionMS) : 0;
}

uint32_t FileVersionInfo::getFileMinorVersion() const {
    VARNO_TRACE("FileVersionInfo", "getFileMinorVersion");
    const VS_FIXEDFILEINFO* root = implementation_->root();
    // The low 32 bits hold the third and fourth version parts, packed 16 bits each.
    return root ? static_cast<uint32_t>(root->dwFileVersionLS) : 0;
}

unsigned FileVersionInfo::getTranslationCount() const {
    VARNO_TRACE("FileVersionInfo", "getTranslationCount");
    return implementation_->translationCount();
}

}  // namespace Win32
}  // namespace Varno
