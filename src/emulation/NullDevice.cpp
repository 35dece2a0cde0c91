// The NUL device: reads find nothing, writes vanish.
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Gives every read zero bytes with success, which callers take as end of file, and reports each
// write as complete without keeping the data.
class NullDevice : public IoObject {
public:
    DWORD readAt(uint64_t, void*, DWORD, DWORD* done) override {
        *done = 0;
        return ERROR_SUCCESS;
    }
    DWORD writeAt(uint64_t, const void*, DWORD size, DWORD* done) override {
        *done = size;
        return ERROR_SUCCESS;
    }
    DWORD getSize(uint64_t* size) override {
        *size = 0;
        return ERROR_SUCCESS;
    }
};

}  // namespace

// Only the last component up to its first dot counts, in either case: "C:\dir\nul.txt" matches,
// "C:\nul\a.txt" does not.
bool isNulName(const std::string& windowsPath) {
    size_t slash = windowsPath.find_last_of('\\');
    std::string last = slash == std::string::npos ? windowsPath : windowsPath.substr(slash + 1);
    size_t dot = last.find('.');
    return equalsNoCase(last.substr(0, dot), "NUL");
}

std::shared_ptr<IoObject> makeNullDevice() {
    return std::make_shared<NullDevice>();
}

}  // namespace Emulation
}  // namespace Varno
