#pragma once

// Boot code of the bundled example (its "bootsect.dat" templates), assembled from boot/ at
// build time. Booted, it says that this is the example environment and that real DOS system
// files belong in the template directory, then halts.

// FAT12/FAT16: a whole boot sector; the formatter takes bytes 0-10 and 62-509.
constexpr unsigned exampleBootSectorFatSize = 512;
extern const unsigned char exampleBootSectorFat[exampleBootSectorFatSize];

// FAT32: the formatter takes bytes 0-10 and 90-509 of the first half and writes the second half
// unchanged as the volume's sectors 2 and 8, from where the first half loads it.
constexpr unsigned exampleBootCodeFat32Size = 1024;
extern const unsigned char exampleBootCodeFat32[exampleBootCodeFat32Size];
