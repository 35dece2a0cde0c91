// The result codes of the exports: one numbering shared by all of them. Codes not listed here are
// never returned. Where one number has two meanings, both names are given.
#pragma once

namespace Varno {
namespace Service {
namespace Result {

constexpr int success = 0;
constexpr int compressedBootDrive = 1;         // the boot drive is a compressed drive (9x)
constexpr int partitionFileError2 = 2;         // the 9x partition file object failed with code 2
constexpr int partitionFileError0 = 3;         // ... with code 0
constexpr int notContiguous = 4;               // the partition file cannot be made contiguous
constexpr int partitionFileNotCreated = 5;     // the partition file cannot be created
constexpr int bootSectorIoFailed = 5;          // makeVirtualPartition: sector 0 cannot be read or written
constexpr int unsupportedSystem = 6;           // neither Windows 9x nor NT
constexpr int attributeStringFailed = 6;       // stringToAttributeString: a failure was reported
constexpr int partitionFileErrorOther = 7;     // the 9x partition file object failed otherwise
constexpr int noFreeSlot = 8;                  // no free partition-table slot
constexpr int defragFailed = 11;               // defragDefaultVirtualPartition failed inside makeVirtualPartition
constexpr int abortReported = 12;              // caught and written to the abort report
constexpr int configurationReason1 = 13;       // configuration generation failed with reason 1
constexpr int hostFileNotOpened = 13;          // the host file to copy cannot be opened
constexpr int targetNotRemoved = 14;           // an existing entry of the target name cannot be removed
constexpr int targetNotCreated = 15;           // the target file cannot be created
constexpr int targetIsDirectory = 16;          // the target name is a directory
constexpr int targetNotWritten = 17;           // the target file cannot be opened or written
constexpr int directoryNotCreated = 18;        // a directory cannot be created in the partition
constexpr int directoryMissing = 19;           // a named directory is missing or no directory
constexpr int filesystemNotCreated = 20;       // the partition file cannot be opened or formatted
constexpr int bootSectorFileUnreadable = 21;   // the boot sector file exists but cannot be read
constexpr int templateCopyFailed = 22;         // copying the template into the partition failed
constexpr int configurationReason2 = 22;       // configuration generation failed with reason 2
constexpr int lowLevelAbortReported = 23;      // caught and written to the abort report (low-level exports)
constexpr int noActiveEntry = 25;              // the boot disk's partition table has no active entry
constexpr int dynamicDiskFound = 26;           // a partition of type 0x42 exists on some disk
constexpr int bootPathUnknown = 28;            // the boot path or the boot disk cannot be determined
constexpr int filesystemNotMounted = 30;       // the new filesystem cannot be mounted
constexpr int configurationNotLoaded = 32;     // the configuration file cannot be loaded
constexpr int configurationOtherReason = 33;   // configuration generation failed, reason not 1 to 5
constexpr int configurationReason3 = 34;
constexpr int configurationReason5 = 35;
constexpr int configurationReason4 = 36;
constexpr int floppyImageFailed = 37;          // the floppy image file cannot be created or written
constexpr int volumeNameNotSet = 38;           // the volume name cannot be set
constexpr int partitionFull = 42;              // the partition is full while a file is copied
constexpr int bootDriveNotFirstBiosDisk = 43;  // 9x: drive C: is not on BIOS disk 0x80

}  // namespace Result
}  // namespace Service
}  // namespace Varno
