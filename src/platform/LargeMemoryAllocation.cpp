/*
 * Allocates big blocks from the process heap, choosing the size by the physical memory now free.
 * allocateLarge asks getFreePhysicalMemoryInBytes, sets a first size and calls
 * LargeMemoryAllocationWin32::make with smaller sizes until one succeeds or the minimum has been
 * tried. Failure travels as an allocation of size 0, so callers must check getSize before they use
 * the pointer.
 */
#include "platform/LargeMemoryAllocation.h"

#include <algorithm>
#include <cstring>

#include "core/TraceStack.h"
#include "platform/ProcAddress.h"

namespace Varno {
namespace Hal {

namespace {
const uint64_t kReservedPhysicalMemory = 8u * 1024 * 1024;
// The 32-bit heap call cannot take more; a larger size must not be cut to its low word.
const uint64_t kLargestBlock = 0xFFFFFFFFu;

typedef BOOL(WINAPI* GlobalMemoryStatusExFunction)(LPMEMORYSTATUSEX);

GlobalMemoryStatusExFunction getExtendedMemoryFunction() {
    VARNO_TRACE("getExtendedMemoryFunction");
    // Looked up at run time, so that a system without this function gets a null pointer and the
    // caller falls back to GlobalMemoryStatus.
    return Win32::loadedProcAddress<GlobalMemoryStatusExFunction>("KERNEL32.DLL", "GlobalMemoryStatusEx");
}
}  // namespace

LargeMemoryAllocation::~LargeMemoryAllocation() {}

LargeMemoryAllocationWin32::LargeMemoryAllocationWin32(HANDLE heap, uint64_t size, void* address)
    : heap_(heap), size_(size), address_(address) {
    VARNO_TRACE("LargeMemoryAllocationWin32", "constructor");
}

LargeMemoryAllocationWin32::~LargeMemoryAllocationWin32() {
    VARNO_TRACE("LargeMemoryAllocationWin32", "destructor");
    if (address_) HeapFree(heap_, 0, address_);
}

void* LargeMemoryAllocationWin32::getPointer() const {
    VARNO_TRACE("LargeMemoryAllocationWin32", "getPointer");
    return address_;
}

uint64_t LargeMemoryAllocationWin32::getSize() const {
    VARNO_TRACE("LargeMemoryAllocationWin32", "getSize");
    return size_;
}

Core::CountedPtr<LargeMemoryAllocation> LargeMemoryAllocationWin32::make(uint64_t size) {
    VARNO_TRACE("LargeMemoryAllocationWin32", "make");
    HANDLE heap = GetProcessHeap();
    void* address = nullptr;
    // The SIZE_MAX test matters where size_t is narrower than 64 bits, since the cast would
    // otherwise cut the size.
    if (size > 0 && size <= kLargestBlock && size <= static_cast<uint64_t>(SIZE_MAX))
        address = HeapAlloc(heap, 0, static_cast<SIZE_T>(size));
    // Records size 0 and not the size asked for, because allocateLarge recognizes a refusal by it.
    if (!address) return Core::CountedPtr<LargeMemoryAllocation>(new LargeMemoryAllocationWin32(heap, 0, nullptr));
    std::memset(address, 0xFF, static_cast<size_t>(size));
    return Core::CountedPtr<LargeMemoryAllocation>(new LargeMemoryAllocationWin32(heap, size, address));
}

Core::CountedPtr<LargeMemoryAllocation> allocateLarge(uint64_t wanted, uint64_t minimum) {
    VARNO_TRACE("allocateLarge");
    uint64_t free = getFreePhysicalMemoryInBytes();
    // The comparison guards the unsigned subtraction, which would wrap to a huge size with less
    // than 8 MiB free. With 40 MiB free and 64 MiB wanted, the first try is 32 MiB.
    uint64_t size = free > kReservedPhysicalMemory ? std::min(wanted, free - kReservedPhysicalMemory) : minimum;
    // May exceed both `wanted` and what the reserve allows: the minimum takes precedence.
    size = std::max(size, minimum);
    for (;;) {
        Core::CountedPtr<LargeMemoryAllocation> block = LargeMemoryAllocationWin32::make(size);
        // Trying the minimum ends the loop, even with an empty block. From 32 MiB with a minimum
        // of 5 MiB the tries are 32, 16, 8 and 5. A size above the 32-bit limit is refused by make
        // and halved in the same way, so 6 GiB becomes 3 GiB.
        if (block->getSize() != 0 || size <= minimum) return block;
        size = std::max(size / 2, minimum);
    }
}

uint64_t getFreePhysicalMemoryInBytes() {
    VARNO_TRACE("getFreePhysicalMemoryInBytes");
    if (GlobalMemoryStatusExFunction extended = getExtendedMemoryFunction()) {
        MEMORYSTATUSEX status;
        std::memset(&status, 0, sizeof status);
        // The system call identifies the structure version by this field and fails if it is not
        // set.
        status.dwLength = sizeof status;
        if (extended(&status)) return status.ullAvailPhys;
    }
    MEMORYSTATUS status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    return status.dwAvailPhys;
}

}  // namespace Hal
}  // namespace Varno
