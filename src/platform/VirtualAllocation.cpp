/*
 * Owns one block of pages from construction until release() or the destructor, whichever comes
 * first.
 */
#include "platform/VirtualAllocation.h"

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "platform/ErrorWin32.h"

namespace Varno {
namespace Hal {

VirtualAllocation::VirtualAllocation(size_t size) {
    VARNO_TRACE("VirtualAllocation", "constructor");
    address_ = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!address_)
        throw Core::XRuntimeGeneric(Core::SourceLocation{"VirtualAllocation", 25}, Win32::ErrorWin32::last());
}

VirtualAllocation::~VirtualAllocation() {
    VARNO_TRACE("VirtualAllocation", "destructor");
    release();
}

BOOL VirtualAllocation::release() {
    VARNO_TRACE("VirtualAllocation", "release");
    if (!address_) return 0;
    // MEM_RELEASE requires a size of 0 and frees the whole reservation. Clearing address_
    // afterwards, whatever the result, keeps the destructor from freeing it twice.
    BOOL result = VirtualFree(address_, 0, MEM_RELEASE);
    address_ = nullptr;
    return result;
}

}  // namespace Hal
}  // namespace Varno
