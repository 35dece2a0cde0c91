/* Uses every declaration of varnovp.h as a front end would, so that each language mode checks the
 * header's types, constants and prototypes. Compiled as C and as C++ (never linked). */
#include <varnovp.h>

/* Compile-time checks that hold in C89 and C++98 alike. */
typedef char wide_character_has_16_bits[sizeof(varnovp_wchar) == 2 ? 1 : -1];
/* A false condition gives the array type a size of -1, which is an error in both languages, so the
   build stops here and nothing has to run. */
typedef char flag_is_one_byte[sizeof(varnovp_bool) == 1 ? 1 : -1];
/* Pins 0, 12 and 23 only: a changed value in another constant still compiles here. */
typedef char codes_are_distinct[VARNOVP_SUCCESS == 0 && VARNOVP_ABORT_REPORTED == 12 &&
                                        VARNOVP_LOW_LEVEL_ABORT_REPORTED == 23 ? 1 : -1];

#if defined(_WIN32)
/* On 32-bit x86 the calling convention is part of the function pointer's type, so assigning
   getErrorString to it also checks that the header declares it as __cdecl. */
typedef int(__cdecl* ErrorStringFunction)(char*, unsigned int);
#else
typedef int (*ErrorStringFunction)(char*, unsigned int);
#endif

int varnovp_header_use(void);

/* Nothing here is meant to run. Adding each result to code uses every return value and requires it
   to convert to int. */
int varnovp_header_use(void) {
    unsigned char mbr[512];
    char root[4];
    varnovp_wchar text[2];
    varnovp_wchar out[400];
    unsigned int outSize = 400;
    int slot = -1;
    int code = 0;
    /* Going through a typed pointer checks the exact return and parameter types. A direct call
       would let arguments convert silently and hide a changed prototype. */
    ErrorStringFunction errorString = getErrorString;
    text[0] = 'C';
    text[1] = 0;
    /* A literal 0 is a null pointer constant in C and in C++, so it fits the char* parameter
       without a cast. */
    code += errorString(0, 0);
    code += makeFloppyImage("a.img", "a.cfg");
    code += makeVirtualPartition(8, "a.cfg", 1);
    code += copyFileToVarnoBootPartition("a", 0, "A");
    code += constructVirtualPartition("C:\\VAVADURE.DAT", "u.reg", "m.bin");
    code += constructVirtualPartition1("C:\\VAVADURE.DAT", "u.reg", "m.bin", "");
    code += extractLogFilesFromVirtualPartition("log.txt");
    /* outSize goes by address and holds 400, the number of elements in out, not its 800 bytes. */
    code += stringToAttributeString(text, out, &outSize, 2);
    code += detectDynamicDisk();
    code += defragDefaultVirtualPartition(8);
    code += defragVirtualPartition(0, 8);
    code += readBootDriveMBR(mbr);
    code += findFreeSlot(mbr, &slot);
    code += modifyMBR(mbr, "m.bin");
    code += writeBootDriveMBR(mbr);
    code += ReturnBootDriveBuffer(root, sizeof root);
    /* The sum has no meaning as a number. It names the constants so that one removed from the
       header or renamed there fails the compile. */
    return code + slot + VARNOVP_COMPRESSED_BOOT_DRIVE + VARNOVP_PARTITION_FILE_ERROR_2 +
           VARNOVP_PARTITION_FILE_ERROR_0 + VARNOVP_NOT_CONTIGUOUS + VARNOVP_PARTITION_FILE_NOT_CREATED +
           VARNOVP_BOOT_SECTOR_IO_FAILED + VARNOVP_UNSUPPORTED_SYSTEM + VARNOVP_PARTITION_FILE_ERROR_OTHER +
           VARNOVP_NO_FREE_SLOT + VARNOVP_DEFRAG_FAILED + VARNOVP_CONFIGURATION_REASON_1 +
           VARNOVP_HOST_FILE_NOT_OPENED + VARNOVP_TARGET_NOT_REMOVED + VARNOVP_TARGET_NOT_CREATED +
           VARNOVP_TARGET_IS_DIRECTORY + VARNOVP_TARGET_NOT_WRITTEN + VARNOVP_DIRECTORY_NOT_CREATED +
           VARNOVP_DIRECTORY_MISSING + VARNOVP_FILESYSTEM_NOT_CREATED + VARNOVP_BOOT_SECTOR_FILE_UNREADABLE +
           VARNOVP_TEMPLATE_COPY_FAILED + VARNOVP_CONFIGURATION_REASON_2 + VARNOVP_NO_ACTIVE_ENTRY +
           VARNOVP_DYNAMIC_DISK_FOUND + VARNOVP_BOOT_PATH_UNKNOWN + VARNOVP_FILESYSTEM_NOT_MOUNTED +
           VARNOVP_CONFIGURATION_NOT_LOADED + VARNOVP_CONFIGURATION_OTHER_REASON + VARNOVP_CONFIGURATION_REASON_3 +
           VARNOVP_CONFIGURATION_REASON_5 + VARNOVP_CONFIGURATION_REASON_4 + VARNOVP_FLOPPY_IMAGE_FAILED +
           VARNOVP_VOLUME_NAME_NOT_SET + VARNOVP_PARTITION_FULL + VARNOVP_BOOT_DRIVE_NOT_FIRST_BIOS_DISK +
           VARNOVP_ATTRIBUTE_OUT_TOO_SMALL + VARNOVP_ATTRIBUTE_NO_MATCH + VARNOVP_ATTRIBUTE_AMBIGUOUS +
           VARNOVP_ATTRIBUTE_NO_IDENTITY + VARNOVP_ATTRIBUTE_FAILED;
}

#if defined(__cplusplus) && __cplusplus >= 201103L && !defined(_WIN32)
/* C++ callers that hold their wide text as char16_t, as the library's own code does. */
int varnovp_header_use_char16(const char16_t* text, char16_t* out, unsigned int* size);
/* In C++11 char16_t is a distinct type, so these pointers pass without a cast only if the header
   accepts them as its wide text. */
int varnovp_header_use_char16(const char16_t* text, char16_t* out, unsigned int* size) {
    return stringToAttributeString(text, out, size, 1) + makeVirtualPartition(8, "a.cfg", true);
}
#endif
