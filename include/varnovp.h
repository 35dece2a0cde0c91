/* varnovp: prepares a PC to boot a DOS imaging environment from a virtual partition or a floppy
 * image, reads the environment's logs back and restores the disk.
 *
 * Sixteen plain C functions with C linkage, undecorated names and the C calling convention
 * (__cdecl on Windows: the caller removes the arguments). The header compiles as C89 and later
 * and as C++98 and later. Text parameters are NUL-terminated strings in the process's ANSI code
 * page; paths are host paths (a drive letter, or relative to the current directory). No function
 * lets an exception leave the library. Each returns a result code (VARNOVP_SUCCESS, 0, on
 * success) unless its comment says otherwise; VARNOVP_ABORT_REPORTED and
 * VARNOVP_LOW_LEVEL_ABORT_REPORTED mean that an unexpected failure was caught and written to the
 * abort report kalvx.txt in the current directory. Call the library from one thread at a time.
 *
 * The two ways to prepare a disk (docs/preparing-a-disk.md says more):
 *   1. One call: makeVirtualPartition(size, configurationFile, 1).
 *   2. Step by step, each step a call of its own, the library carrying the values between them:
 *        readBootDriveMBR(mbr)                       sector 0 as it is now
 *        defragDefaultVirtualPartition(size)         the contiguous file VAVADURE.DAT
 *        findFreeSlot(mbr, &slot)                    the partition-table slot to use
 *        modifyMBR(mbr, savedMbrFile)                the new sector 0, in memory
 *        constructVirtualPartition(file, reg, saved) the partition's content
 *        writeBootDriveMBR(mbr)                      the new sector 0, on the disk
 * makeFloppyImage stands alone. To restore the disk afterwards, writeBootDriveMBR the saved
 * sector; extractLogFilesFromVirtualPartition reads the environment's logs back.
 *
 * After a failure, getErrorString(NULL, 0) tells the size of the last-error text, terminator
 * included; a second call with a buffer of that size copies it. */
#ifndef VARNOVP_H
#define VARNOVP_H

#if defined(_WIN32)
/* The DLL's export table comes from its module-definition file (varnovp.def). */
#define VARNOVP_API
#define VARNOVP_CALL __cdecl
#elif defined(__GNUC__)
#define VARNOVP_API __attribute__((visibility("default")))
#define VARNOVP_CALL
#else
#define VARNOVP_API
#define VARNOVP_CALL
#endif

/* Wide text is UTF-16: wchar_t on Windows; elsewhere a 16-bit unsigned type, char16_t for C++11
 * and later (the same size and representation, so both kinds of caller share one library). */
#if defined(_WIN32)
#include <stddef.h>
typedef wchar_t varnovp_wchar;
#elif defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t varnovp_wchar;
#else
typedef unsigned short varnovp_wchar;
#endif

/* A one-byte flag: 0 is false, anything else true. */
typedef unsigned char varnovp_bool;

/* Result codes. One numbering serves every export; where a number has two meanings, the export
 * that returns it tells which. */
#define VARNOVP_SUCCESS 0                          /* done, and read back where the call says so */
#define VARNOVP_COMPRESSED_BOOT_DRIVE 1            /* the boot drive is a compressed drive (9x) */
#define VARNOVP_PARTITION_FILE_ERROR_2 2           /* 9x: the partition file object failed with code 2 */
#define VARNOVP_PARTITION_FILE_ERROR_0 3           /* 9x: the partition file object failed with code 0 */
#define VARNOVP_NOT_CONTIGUOUS 4                   /* the partition file cannot be made contiguous */
#define VARNOVP_PARTITION_FILE_NOT_CREATED 5       /* the partition file cannot be created */
#define VARNOVP_BOOT_SECTOR_IO_FAILED 5            /* makeVirtualPartition: sector 0 cannot be read or written */
#define VARNOVP_UNSUPPORTED_SYSTEM 6               /* the system is neither Windows 9x nor Windows NT */
#define VARNOVP_PARTITION_FILE_ERROR_OTHER 7       /* 9x: the partition file object failed otherwise */
#define VARNOVP_NO_FREE_SLOT 8                     /* no free partition-table slot */
#define VARNOVP_DEFRAG_FAILED 11                   /* makeVirtualPartition: defragDefaultVirtualPartition failed */
#define VARNOVP_ABORT_REPORTED 12                  /* a failure was caught and written to the abort report */
#define VARNOVP_CONFIGURATION_REASON_1 13          /* configuration generation failed with reason 1 */
#define VARNOVP_HOST_FILE_NOT_OPENED 13            /* a host file to copy cannot be opened */
#define VARNOVP_TARGET_NOT_REMOVED 14              /* an existing entry of the target name cannot be removed */
#define VARNOVP_TARGET_NOT_CREATED 15              /* the target file cannot be created */
#define VARNOVP_TARGET_IS_DIRECTORY 16             /* the target name is a directory */
#define VARNOVP_TARGET_NOT_WRITTEN 17              /* the target file cannot be opened or written */
#define VARNOVP_DIRECTORY_NOT_CREATED 18           /* a directory cannot be created in the partition */
#define VARNOVP_DIRECTORY_MISSING 19               /* a named directory is missing or not a directory */
#define VARNOVP_FILESYSTEM_NOT_CREATED 20          /* the partition file cannot be opened or formatted */
#define VARNOVP_BOOT_SECTOR_FILE_UNREADABLE 21     /* the boot sector file exists but cannot be read */
#define VARNOVP_TEMPLATE_COPY_FAILED 22            /* copying the template into the partition failed */
#define VARNOVP_CONFIGURATION_REASON_2 22          /* configuration generation failed with reason 2 */
#define VARNOVP_LOW_LEVEL_ABORT_REPORTED 23        /* a failure was caught and reported (low-level exports) */
#define VARNOVP_NO_ACTIVE_ENTRY 25                 /* the boot disk's partition table has no active entry */
#define VARNOVP_DYNAMIC_DISK_FOUND 26              /* a partition of type 0x42 (dynamic disk) exists */
#define VARNOVP_BOOT_PATH_UNKNOWN 28               /* the boot volume or the boot disk cannot be determined */
#define VARNOVP_FILESYSTEM_NOT_MOUNTED 30          /* the new filesystem cannot be mounted */
#define VARNOVP_CONFIGURATION_NOT_LOADED 32        /* the configuration file cannot be loaded */
#define VARNOVP_CONFIGURATION_OTHER_REASON 33      /* configuration generation failed, reason not 1 to 5 */
#define VARNOVP_CONFIGURATION_REASON_3 34          /* configuration generation failed with reason 3 */
#define VARNOVP_CONFIGURATION_REASON_5 35          /* configuration generation failed with reason 5 */
#define VARNOVP_CONFIGURATION_REASON_4 36          /* configuration generation failed with reason 4 */
#define VARNOVP_FLOPPY_IMAGE_FAILED 37             /* the floppy image file cannot be created or written */
#define VARNOVP_VOLUME_NAME_NOT_SET 38             /* the volume name cannot be set */
#define VARNOVP_PARTITION_FULL 42                  /* the partition is full while a file is copied */
#define VARNOVP_BOOT_DRIVE_NOT_FIRST_BIOS_DISK 43  /* 9x: drive C: is not on BIOS disk 0x80 */

/* The codes of stringToAttributeString, which has a numbering of its own. */
#define VARNOVP_ATTRIBUTE_OUT_TOO_SMALL 2          /* out is too small; *outSize receives the size needed */
#define VARNOVP_ATTRIBUTE_NO_MATCH 3               /* no partition matches the text */
#define VARNOVP_ATTRIBUTE_AMBIGUOUS 4              /* more than one partition matches */
#define VARNOVP_ATTRIBUTE_NO_IDENTITY 5            /* the partition lacks the identity attributes */
#define VARNOVP_ATTRIBUTE_FAILED 6                 /* a failure was caught and reported */

/* Codes 13 to 19, 21, 22, 32 to 38 and 42 set the last-error text to the failing item (a path, a
 * file name, the configuration's message, the volume name); 20 sets it when the format fails. The
 * other codes leave the text of an earlier failure in place. */

#ifdef __cplusplus
extern "C" {
#endif

/* The text of the last failure of any export, in `buffer` of `bufferSize` bytes. It is copied,
 * with its terminator, only when `bufferSize` exceeds its length; otherwise (a null buffer, or
 * a buffer too short by even the terminator) `buffer` is left untouched. Returns the length of
 * the text plus one in every case: call it with NULL and 0 to learn the size to allocate. The text
 * is empty until a failure, and a later successful call leaves it in place.
 * Call order: after any failing export. */
VARNOVP_API int VARNOVP_CALL getErrorString(char* buffer, unsigned int bufferSize);

/* Writes the DOS boot environment that `configurationFile` describes into `imageFile`: a
 * 1,474,560-byte FAT12 diskette image labelled CDBOOT (an existing file is replaced). The files
 * come from the template tree, ...\Brelco\Varno\template\ in the all-users application data
 * folder. Returns 0; 32, 13, 22, 33 to 36 (the configuration); 37 (the image file); 13 to 21,
 * 30, 42 (filling the image); 38 (the label); 12. An image file already created stays after a
 * failure. Call order: stands alone. */
VARNOVP_API int VARNOVP_CALL makeFloppyImage(const char* imageFile, const char* configurationFile);

/* The whole preparation of the boot disk in one call: reserves VAVADURE.DAT on the boot volume
 * (`sizeMegabytes`, at least 6, rounded up to whole cylinders), points a free partition-table slot
 * at it, fills it from `configurationFile` and, when `writeMbr` is not 0, writes the new sector 0 to
 * the boot disk (with 0 everything but that write is done). The sector as it was is kept as
 * MBR.BIN in the partition. Returns 0; 43 (9x), 5 (sector 0 read or write), 11 (the file), 8, 25,
 * 28 (the partition table), 32, 13, 22, 33 to 36 (the configuration), 13 to 22, 30, 38, 42
 * (filling the partition); 12, 23. Nothing done before a failure is undone.
 * Call order: stands alone; it runs the step-by-step exports itself. */
VARNOVP_API int VARNOVP_CALL makeVirtualPartition(unsigned int sizeMegabytes, const char* configurationFile,
                                                  varnovp_bool writeMbr);

/* Adds the host file `hostFile` to the FAT12 boot partition of the first disk, in `directory`
 * (NULL: the root) as `name`. Returns 0, also without copying when that partition is missing or
 * already mounted by the system; 13 to 17, 19, 42 (the copy, with the last-error text); 12.
 * Call order: after the boot partition exists; independent of the other exports. */
VARNOVP_API int VARNOVP_CALL copyFileToVarnoBootPartition(const char* hostFile, const char* directory,
                                                          const char* name);

/* Builds the virtual partition's filesystem in `partitionFile` (normally the boot volume's
 * VAVADURE.DAT) from the template directory beside the host program (incoming\ in its
 * directory), with `registryUpdateFile` and the saved sector 0 `mbrFile` (as MBR.BIN) in its
 * root. Returns 0; 13 to 22, 30, 38, 42 (with the last-error text); 12. Call order: step 5, after modifyMBR and before writeBootDriveMBR. */
VARNOVP_API int VARNOVP_CALL constructVirtualPartition(const char* partitionFile, const char* registryUpdateFile,
                                                       const char* mbrFile);

/* constructVirtualPartition with a DOS prompt of its own: `promptText` ("" for the usual $p$g)
 * stays set for the later calls of the process. Same codes and call order. */
VARNOVP_API int VARNOVP_CALL constructVirtualPartition1(const char* partitionFile, const char* registryUpdateFile,
                                                        const char* mbrFile, const char* promptText);

/* Appends to the host file `destination` the DOS environment's execution state (the operation
 * and whether every step completed) and its log files, read out of the boot volume's
 * VAVADURE.DAT. Returns 0, also with nothing appended when no partition is found in the file;
 * 28; 12. Call order: after the DOS environment has run. */
VARNOVP_API int VARNOVP_CALL extractLogFilesFromVirtualPartition(const char* destination);

/* The identity string of the partition that `text` names (`kind` 1: a volume label; 2: its first
 * character is a drive letter) in `out`. `*outSize` holds the capacity of `out` in characters
 * on entry; on success it receives the length written, terminator included. When `out` is too
 * small nothing is written to it and `*outSize` receives the size needed. Returns
 * VARNOVP_SUCCESS or one of the VARNOVP_ATTRIBUTE_ codes (2 to 6).
 * Call order: independent of the other exports. */
VARNOVP_API int VARNOVP_CALL stringToAttributeString(const varnovp_wchar* text, varnovp_wchar* out,
                                                     unsigned int* outSize, int kind);

/* Returns 26 (VARNOVP_DYNAMIC_DISK_FOUND) when a disk holds a partition of type 0x42, 0 when
 * none does, 23 when a disk cannot be read. Call order: before preparing a disk; the virtual
 * partition cannot be booted from a dynamic disk. */
VARNOVP_API int VARNOVP_CALL detectDynamicDisk(void);

/* Creates VAVADURE.DAT on the boot volume (`sizeMegabytes`, rounded up to whole cylinders), makes
 * it contiguous and records where it lies and the boot disk's geometry for the following steps.
 * Returns 0; 1 to 7, 28; 12, 23. Call order: step 2, after readBootDriveMBR. */
VARNOVP_API int VARNOVP_CALL defragDefaultVirtualPartition(unsigned int sizeMegabytes);

/* defragDefaultVirtualPartition(sizeMegabytes), for older front ends; `ignored` is not used. */
VARNOVP_API int VARNOVP_CALL defragVirtualPartition(int ignored, unsigned int sizeMegabytes);

/* In the 512-byte sector 0 at `mbr`, clears the entries of earlier virtual partitions and
 * chooses the highest empty slot (0 to 3) into `*slot` (-1 when none is empty) for modifyMBR.
 * `mbr` is changed even when the call fails. Returns 0; 8; 28; 23.
 * Call order: step 3, after defragDefaultVirtualPartition. */
VARNOVP_API int VARNOVP_CALL findFreeSlot(unsigned char* mbr, int* slot);

/* Reads the boot disk's sector 0 into the 512 bytes at `mbr` (sector 1 behind a disk overlay).
 * Returns 0; 28; 23. Call order: step 1. Keep a copy of it to restore the disk later. */
VARNOVP_API int VARNOVP_CALL readBootDriveMBR(unsigned char* mbr);

/* Writes the 512 bytes at `mbr` as the boot disk's sector 0 (sector 1 behind a disk overlay).
 * Returns 0; 28; 23. Call order: step 6, the last; or alone, to restore a saved sector. */
VARNOVP_API int VARNOVP_CALL writeBootDriveMBR(const unsigned char* mbr);

/* Enters the virtual partition into the slot findFreeSlot chose in the 512 bytes at `mbr`,
 * saves the sector as it was to the host file `savedMbrFile` and puts the library's boot program
 * into `mbr`. Returns 0; 25, 28; 23. Call order: step 4, after findFreeSlot. */
VARNOVP_API int VARNOVP_CALL modifyMBR(unsigned char* mbr, const char* savedMbrFile);

/* Fills all `bufferSize` bytes of `buffer` with zeros, then copies the boot volume's root
 * ("C:\"), or "ERROR" when it cannot be found. A buffer no longer than the text receives its
 * first `bufferSize` characters without a terminator: allocate the returned length plus one.
 * Returns the length of the root path, 0 when it cannot be found (not a result code).
 * Call order: independent of the other exports. */
VARNOVP_API int VARNOVP_CALL ReturnBootDriveBuffer(char* buffer, unsigned int bufferSize);

#ifdef __cplusplus
}
#endif

#endif
