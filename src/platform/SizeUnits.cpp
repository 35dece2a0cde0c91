/*
 * Builds the table of 1,024-based size units.
 */
#include "platform/SizeUnits.h"

#include "core/TraceStack.h"

namespace Varno {
namespace Utilities {

std::vector<SizeUnit> generateTwoPowerOfXSizes() {
    VARNO_TRACE("generateTwoPowerOfXSizes");
    static const char* const units[] = {"B ", "KB", "MB", "GB", "TB", "PB", "EB"};
    std::vector<SizeUnit> sizes;
    // Bytes start at 0, so every size reaches some unit; KB starts at 1,024 and EB at 2^60, within
    // 64 bits.
    for (unsigned i = 0; i < sizeof units / sizeof units[0]; ++i)
        sizes.push_back(SizeUnit{i == 0 ? 0 : uint64_t(1) << (10 * i), units[i]});
    return sizes;
}

}  // namespace Utilities
}  // namespace Varno
