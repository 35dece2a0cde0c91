/* varnovp: prepares a PC to boot a DOS imaging environment from a virtual partition or a floppy
 * image, reads the environment's logs back and restores the disk.
 *
 * Plain C functions with C linkage and undecorated names. Text parameters are NUL-terminated
 * strings in the process's ANSI code page. No function lets an exception leave the library; each
 * returns a result code (0 on success) unless its comment says otherwise. The library is called
 * from one thread at a time.
 *
 * Each export is declared on a line that starts with VARNOVP_API and names the function, and is
 * listed under EXPORTS in src/service/varnovp.def; tests/service/exports.test.sh holds the three
 * (header, .def, shared library) to the same names. */
#ifndef VARNOVP_H
#define VARNOVP_H

#if defined(_WIN32)
/* The DLL's export table comes from varnovp.def. */
#define VARNOVP_API
#else
#define VARNOVP_API __attribute__((visibility("default")))
#endif

/* Wide text is UTF-16: wchar_t on Windows. */
#if defined(_WIN32)
typedef wchar_t varnovp_wchar;
#elif defined(__cplusplus)
typedef char16_t varnovp_wchar;
#else
typedef unsigned short varnovp_wchar;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A one-byte flag: bool in C++, _Bool in C. */
#ifdef __cplusplus
typedef bool varnovp_bool;
#else
typedef _Bool varnovp_bool;
#endif

/* Copies the text of the last failure into `buffer` when `bufferSize` exceeds its length (the
 * copy ends in NUL, and so does buffer[bufferSize - 1]); otherwise leaves `buffer` untouched.
 * Returns the length of the text plus one, so a call with a null buffer tells the size needed. */
VARNOVP_API int getErrorString(char* buffer, unsigned int bufferSize);

/* Writes the DOS boot environment that the configuration file describes into `imageFile`, a
 * 1,474,560-byte FAT12 diskette image labelled CDBOOT; an existing file is replaced. */
VARNOVP_API int makeFloppyImage(const char* imageFile, const char* configurationFile);

/* The whole preparation in one call: reserves VAVADURE.DAT on the boot volume (at least 6 MB,
 * rounded up to whole cylinders), points a free partition-table slot at it, fills it from the
 * configuration file and, when `writeMbr` is set, writes the new sector 0 to the boot disk. */
VARNOVP_API int makeVirtualPartition(unsigned int sizeMegabytes, const char* configurationFile,
                                     varnovp_bool writeMbr);

/* Adds a host file to the FAT12 boot partition of the first disk, in `directory` (null: the
 * root) as `name`. Returns 0 without copying when that partition is missing or already mounted. */
VARNOVP_API int copyFileToVarnoBootPartition(const char* hostFile, const char* directory, const char* name);

/* Builds the virtual partition's filesystem in `partitionFile` from the template directory beside
 * the host program, with the registry update file and the saved sector 0 in its root. */
VARNOVP_API int constructVirtualPartition(const char* partitionFile, const char* registryUpdateFile,
                                          const char* mbrFile);

/* constructVirtualPartition with a DOS prompt of its own ("" for the usual one). */
VARNOVP_API int constructVirtualPartition1(const char* partitionFile, const char* registryUpdateFile,
                                           const char* mbrFile, const char* promptText);

/* Appends the DOS environment's execution state and log files, read out of the virtual partition
 * file, to the host file `destination`. */
VARNOVP_API int extractLogFilesFromVirtualPartition(const char* destination);

/* The identity string of the partition named by `text` (kind 1: a volume label; kind 2: a drive
 * letter first). `outSize` holds the capacity of `out` in characters and receives the length
 * written, terminator included. */
VARNOVP_API int stringToAttributeString(const varnovp_wchar* text, varnovp_wchar* out, unsigned int* outSize,
                                        int kind);

/* 26 when some disk holds a dynamic-disk partition (type 0x42), else 0. */
VARNOVP_API int detectDynamicDisk(void);

/* Creates VAVADURE.DAT on the boot volume, makes it contiguous and records where it lies and the
 * boot disk's geometry for the following steps. */
VARNOVP_API int defragDefaultVirtualPartition(unsigned int sizeMegabytes);

/* defragDefaultVirtualPartition(sizeMegabytes); the first argument is not used. */
VARNOVP_API int defragVirtualPartition(int ignored, unsigned int sizeMegabytes);

/* Clears the entries of earlier virtual partitions from the 512-byte sector 0 in `mbr` and
 * chooses the highest empty slot (0..3, -1 when none is empty: result 8). */
VARNOVP_API int findFreeSlot(unsigned char* mbr, int* slot);

/* Reads the boot disk's sector 0 (sector 1 behind a disk overlay) into 512 bytes at `mbr`. */
VARNOVP_API int readBootDriveMBR(unsigned char* mbr);

/* Writes 512 bytes as the boot disk's sector 0 (sector 1 behind a disk overlay). */
VARNOVP_API int writeBootDriveMBR(const unsigned char* mbr);

/* Enters the virtual partition into the slot findFreeSlot chose, saves that sector to
 * `savedMbrFile` and puts the library's boot program into `mbr`. */
VARNOVP_API int modifyMBR(unsigned char* mbr, const char* savedMbrFile);

/* Fills `buffer` with zeros, then copies the boot volume's root ("C:\", or "ERROR"); returns the
 * length of the root path, 0 when it cannot be found. */
VARNOVP_API int ReturnBootDriveBuffer(char* buffer, unsigned int bufferSize);

#ifdef __cplusplus
}
#endif

#endif
