// Large blocks from the process heap, sized to the free physical memory.
#pragma once

#include <cstdint>

#include "core/CountedPtr.h"
#include "os/win32api.h"

namespace Varno {
namespace Hal {

// An empty allocation has size 0 and a null address.
class LargeMemoryAllocation {
public:
    virtual ~LargeMemoryAllocation();
    virtual void* getPointer() const = 0;
    virtual uint64_t getSize() const = 0;
};

class LargeMemoryAllocationWin32 : public LargeMemoryAllocation {
public:
    // A block of `size` bytes filled with FFh, or an empty allocation when the heap refuses it.
    static Core::CountedPtr<LargeMemoryAllocation> make(uint64_t size);

    ~LargeMemoryAllocationWin32() override;
    void* getPointer() const override;
    uint64_t getSize() const override;

private:
    LargeMemoryAllocationWin32(HANDLE heap, uint64_t size, void* address);
    LargeMemoryAllocationWin32(const LargeMemoryAllocationWin32&) = delete;
    LargeMemoryAllocationWin32& operator=(const LargeMemoryAllocationWin32&) = delete;

    HANDLE heap_;
    uint64_t size_;
    void* address_;
};

// Up to `wanted` bytes, leaving 8 MiB of physical memory free, never less than `minimum`;
// halves down to `minimum` when the heap refuses. Never throws: the result may be empty.
Core::CountedPtr<LargeMemoryAllocation> allocateLarge(uint64_t wanted, uint64_t minimum);

uint64_t getFreePhysicalMemoryInBytes();

}  // namespace Hal
}  // namespace Varno
