// Byte-to-UCS-2 tables of the single-byte code pages the emulated PC knows.
#pragma once

namespace Varno {
namespace Emulation {

// The 256 UCS-2 units of code page 437, 850 or 1252; null for any other page.
const char16_t* codePageTable(unsigned page);

}  // namespace Emulation
}  // namespace Varno
