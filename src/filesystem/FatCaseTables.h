// The one-to-one case tables of FAT names (generated, see scripts/gen-casetables.py).
#pragma once

namespace Varno {
namespace Filesystem {

struct CasePair {
    unsigned short from;
    unsigned short to;
};

extern const CasePair kFatUpperCasePairs[];
extern const unsigned kFatUpperCasePairsCount;
extern const CasePair kFatLowerCasePairs[];
extern const unsigned kFatLowerCasePairsCount;

}  // namespace Filesystem
}  // namespace Varno
