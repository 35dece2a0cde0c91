// Committed read-write pages at an address of the system's choice.
#pragma once

#include <cstddef>

#include "os/win32api.h"

namespace Varno {
namespace Hal {

class VirtualAllocation {
public:
    // Throws XRuntimeGeneric with the system's error when the pages cannot be committed.
    explicit VirtualAllocation(size_t size);
    // Gives the pages back if release() has not.
    ~VirtualAllocation();
    VirtualAllocation(const VirtualAllocation&) = delete;
    VirtualAllocation& operator=(const VirtualAllocation&) = delete;

    // The system's result; 0 when nothing is held.
    BOOL release();
    void* getPointer() const { return address_; }

private:
    void* address_;
};

}  // namespace Hal
}  // namespace Varno
