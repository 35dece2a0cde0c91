#pragma once

// The master boot program that replaces bytes 0-445 of the boot disk's sector 0 (assembled from
// boot/mbr.asm at build time). It starts the single active partition of the table that follows
// it. Bytes 220-223 and 440-443 are zero here and unused by the program: the writer puts the
// sector's previous values back there; bytes 444-445 stay zero.
constexpr unsigned mbrBootProgramSize = 446;
extern const unsigned char mbrBootProgram[mbrBootProgramSize];
