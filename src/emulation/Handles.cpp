// The handle table of the emulated process.
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

std::map<uintptr_t, std::shared_ptr<KernelObject>>& table() {
    static std::map<uintptr_t, std::shared_ptr<KernelObject>> handles;
    return handles;
}

// Handle values are multiples of four, never reused within a process, and far from the
// pseudo-handles (-1, -2) and the predefined registry keys.
uintptr_t g_next = 0x1000;

}  // namespace

KernelObject::~KernelObject() = default;

HANDLE insertHandle(const std::shared_ptr<KernelObject>& object) {
    uintptr_t value = g_next;
    g_next += 4;
    table()[value] = object;
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    return it == table().end() ? nullptr : it->second;
}

bool removeHandle(HANDLE handle) {
    return table().erase(reinterpret_cast<uintptr_t>(handle)) > 0;
}

void closeAllHandles() {
    // Objects may act as they go (delete-on-close files), so they are released one at a time.
    while (!table().empty()) {
        auto it = table().begin();
        std::shared_ptr<KernelObject> object = it->second;
        table().erase(it);
        object.reset();
    }
}

bool IoObject::canRead() const {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
}

bool IoObject::canWrite() const {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

DWORD IoObject::readAt(uint64_t, void*, DWORD, DWORD* done) {
    if (done) *done = 0;
    return ERROR_INVALID_FUNCTION;
}

DWORD IoObject::writeAt(uint64_t, const void*, DWORD, DWORD* done) {
    if (done) *done = 0;
    return ERROR_INVALID_FUNCTION;
}

DWORD IoObject::getSize(uint64_t* size) {
    *size = 0;
    return ERROR_INVALID_FUNCTION;
}

DWORD IoObject::setSize(uint64_t) {
    return ERROR_INVALID_FUNCTION;
}

DWORD IoObject::flush() {
    return ERROR_SUCCESS;
}

DWORD IoObject::ioControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) {
    if (returned) *returned = 0;
    return ERROR_INVALID_FUNCTION;
}

DWORD IoObject::checkTransfer(uint64_t, DWORD) const {
    return ERROR_SUCCESS;
}

DWORD IoObject::lockRange(uint64_t, uint64_t, RangeLock, bool) {
    return ERROR_INVALID_FUNCTION;
}

DWORD FileObject::checkTransfer(uint64_t offset, DWORD size) const {
    if ((flags & FILE_FLAG_NO_BUFFERING) && (offset % 512 != 0 || size % 512 != 0)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace Emulation
}  // namespace Varno
