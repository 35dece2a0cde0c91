// The three FAT types. Their values are the filesystem type numbers recognition reports and
// format ids name, so the number, the entry width and the name of a type are turned into each
// other here only.
#pragma once

#include "filesystem/FilesystemRecognition.h"

namespace Varno {
namespace Filesystem {

enum class FatType { Fat12 = TypeFat12, Fat16 = TypeFat16, Fat32 = TypeFat32 };

inline int typeNumber(FatType type) { return static_cast<int>(type); }

// The width of a table entry in bits: 12, 16 or 32.
inline unsigned fatBits(FatType type) {
    return type == FatType::Fat12 ? 12u : type == FatType::Fat16 ? 16u : 32u;
}

// "FAT12", "FAT16", "FAT32".
inline const char* fatTypeName(FatType type) {
    return type == FatType::Fat12 ? "FAT12" : type == FatType::Fat16 ? "FAT16" : "FAT32";
}

// The type whose entries are `bits` wide; false for any other width.
inline bool fatTypeForBits(unsigned bits, FatType& type) {
    if (bits == 12) type = FatType::Fat12;
    else if (bits == 16) type = FatType::Fat16;
    else if (bits == 32) type = FatType::Fat32;
    else return false;
    return true;
}

}  // namespace Filesystem
}  // namespace Varno
