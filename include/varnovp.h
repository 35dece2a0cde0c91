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

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the text of the last failure into `buffer` when `bufferSize` exceeds its length (the
 * copy ends in NUL, and so does buffer[bufferSize - 1]); otherwise leaves `buffer` untouched.
 * Returns the length of the text plus one, so a call with a null buffer tells the size needed. */
VARNOVP_API int getErrorString(char* buffer, unsigned int bufferSize);

/* Writes the DOS boot environment that the configuration file describes into `imageFile`, a
 * 1,474,560-byte FAT12 diskette image labelled CDBOOT; an existing file is replaced. */
VARNOVP_API int makeFloppyImage(const char* imageFile, const char* configurationFile);

#ifdef __cplusplus
}
#endif

#endif
