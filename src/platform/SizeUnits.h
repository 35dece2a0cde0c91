// Size units in powers of 1,024, for sizes written for people.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varno {
namespace Utilities {

struct SizeUnit {
    uint64_t threshold;
    std::string unit;  // two characters; bytes carry a trailing blank
};

// B, KB, MB, GB, TB, PB, EB with their thresholds, smallest first.
std::vector<SizeUnit> generateTwoPowerOfXSizes();

}  // namespace Utilities
}  // namespace Varno
