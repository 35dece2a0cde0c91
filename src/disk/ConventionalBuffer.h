// A zeroed block of conventional memory for a real-mode call; throws when none can be had.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/CountedPtr.h"
#include "platform/ConvMemoryAllocation.h"

namespace Varno {
namespace Disk {

inline Core::CountedPtr<Hal::ConvMemoryAllocation> conventionalBuffer(uint32_t size) {
    Core::CountedPtr<Hal::ConvMemoryAllocation> memory = Hal::getConvMemoryAllocationFactory().make();
    Core::ErrorPtr error = memory->allocate(size);
    if (error) throw Hal::XConventionalMemoryAllocationError(VARNO_HERE, size, error);
    std::memset(memory->getPointer(), 0, size);
    return memory;
}

}  // namespace Disk
}  // namespace Varno
