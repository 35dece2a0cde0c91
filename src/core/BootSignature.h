// The AA55h word at byte 510 that marks a boot sector (a partition table's or a volume's), as
// every reader of one checks it and every writer puts it.
#pragma once

#include <cstdint>

namespace Varno {

constexpr unsigned kBootSignatureOffset = 510;

inline bool hasBootSignature(const uint8_t* sector) {
    return sector[kBootSignatureOffset] == 0x55 && sector[kBootSignatureOffset + 1] == 0xAA;
}

inline void putBootSignature(uint8_t* sector) {
    sector[kBootSignatureOffset] = 0x55;
    sector[kBootSignatureOffset + 1] = 0xAA;
}

}  // namespace Varno
