// On-disk layouts of FAT: byte offsets of the boot sector, FSInfo, directory and long-name
// slots, read and written with the little-endian helpers of core/LittleEndian.h.
#pragma once

#include <cstdint>

#include "core/LittleEndian.h"

namespace Varno {
namespace Filesystem {

// The layouts are read with the one helper set; named here for code that sees this namespace only.
using Varno::le16;
using Varno::le32;
using Varno::le64;
using Varno::putLe16;
using Varno::putLe32;
using Varno::putLe64;

// Boot sector and BIOS parameter block.
namespace Bpb {
enum : unsigned {
    Jump = 0,               // 3  jump instruction
    OemName = 3,            // 8
    BytesPerSector = 11,    // 2
    SectorsPerCluster = 13, // 1
    ReservedSectors = 14,   // 2
    FatCount = 16,          // 1
    RootEntries = 17,       // 2
    SectorCount16 = 19,     // 2
    Media = 21,             // 1
    SectorsPerFat16 = 22,   // 2
    SectorsPerTrack = 24,   // 2
    Heads = 26,             // 2
    HiddenSectors = 28,     // 4
    SectorCount32 = 32,     // 4
    // FAT12/16 extension
    Drive = 36,             // 1
    ReservedForNt = 37,     // 1
    BootSignature = 38,     // 1  29h when the next three are valid
    VolumeId = 39,          // 4
    VolumeLabel = 43,       // 11
    FilesystemId = 54,      // 8
    BootCode = 62,          // 448
    // FAT32 extension
    SectorsPerFat32 = 36,   // 4
    ExtensionFlags = 40,    // 2
    Version = 42,           // 2
    RootCluster = 44,       // 4
    FsInfoSector = 48,      // 2
    BackupBootSector = 50,  // 2
    Reserved32 = 52,        // 12
    Drive32 = 64,           // 1
    ReservedForNt32 = 65,   // 1
    BootSignature32 = 66,   // 1
    VolumeId32 = 67,        // 4
    VolumeLabel32 = 71,     // 11
    FilesystemId32 = 82,    // 8
    BootCode32 = 90,        // 420
    Signature = 510,        // 2  55h AAh
    Size = 512,
};
}

// FAT32 FSInfo sector.
namespace FsInfo {
enum : unsigned {
    LeadSignature = 0,     // 4  41615252h
    StructSignature = 484, // 4  61417272h
    FreeCount = 488,       // 4  FFFFFFFFh = unknown
    NextFree = 492,        // 4
    TrailSignature = 508,  // 4  AA550000h
};
const uint32_t kLead = 0x41615252;
const uint32_t kStruct = 0x61417272;
const uint32_t kTrail = 0xAA550000;
}

// Short directory entry.
namespace Dir {
enum : unsigned {
    Name = 0,             // 8  base name; 00h end, E5h deleted, 05h stands for E5h
    Extension = 8,        // 3
    Attributes = 11,      // 1
    NtReserved = 12,      // 1  NT case bits: 08h base in lower case, 10h extension in lower case
    CreationTenths = 13,  // 1
    CreationTime = 14,    // 2
    CreationDate = 16,    // 2
    AccessDate = 18,      // 2
    ClusterHigh = 20,     // 2
    ModifiedTime = 22,    // 2
    ModifiedDate = 24,    // 2
    ClusterLow = 26,      // 2
    FileSize = 28,        // 4
    Size = 32,
};
enum : uint8_t {
    ReadOnly = 0x01,
    Hidden = 0x02,
    System = 0x04,
    VolumeLabelBit = 0x08,
    Directory = 0x10,
    Archive = 0x20,
    LongNameMask = 0x0F,
};
// Bits of NtReserved.
enum : uint8_t {
    LowerCaseBase = 0x08,
    LowerCaseExtension = 0x10,
};
const uint8_t kEnd = 0x00;
const uint8_t kDeleted = 0xE5;
const uint8_t kDeletedStoredAs = 0x05;  // a name whose first byte really is E5h
}

// Long-name slot: thirteen UCS-2 characters.
namespace Lfn {
enum : unsigned {
    Sequence = 0,    // 1  1, 2, ...; 40h added to the last
    Chars1 = 1,      // 10 characters 1-5
    Attributes = 11, // 1  0Fh
    Type = 12,       // 1  0
    Checksum = 13,   // 1
    Chars2 = 14,     // 12 characters 6-11
    Cluster = 26,    // 2  0
    Chars3 = 28,     // 4  characters 12-13
};
const uint8_t kLast = 0x40;
const unsigned kCharsPerSlot = 13;
// Byte offsets of the thirteen characters, in name order.
const unsigned kCharOffsets[kCharsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}

}  // namespace Filesystem
}  // namespace Varno
