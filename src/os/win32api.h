// The one door to the operating system.
//
// On Windows this is <windows.h>. On Linux it declares the slice of the Win32 API that the
// library calls, with the documented types, constants and structure layouts; src/emulation
// implements it over POSIX and the emulated PC. Code outside src/platform and src/emulation
// reaches the operating system only through this header. It sits below every layer (core uses it
// too) and includes nothing of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// Shell folder values of SHGetFolderPathA, which is looked up at run time: no shell headers
#ifndef CSIDL_APPDATA
#define CSIDL_APPDATA 0x001a
#endif
#ifndef CSIDL_COMMON_APPDATA
// Each fallback in this block has its own guard, so a value that the platform headers already
// define is kept.
#define CSIDL_COMMON_APPDATA 0x0023
#endif
#ifndef CSIDL_PROGRAM_FILES
#define CSIDL_PROGRAM_FILES 0x0026
#endif
#ifndef CSIDL_FLAG_CREATE
// A flag to be ORed into a folder value, not a folder itself: 0x0023 with it becomes 0x8023.
#define CSIDL_FLAG_CREATE 0x8000
#endif
#ifndef SHGFP_TYPE_CURRENT
#define SHGFP_TYPE_CURRENT 0
#endif
#include <winternl.h>
// NT native values that the user-mode headers leave to the driver kit
#ifndef SYMBOLIC_LINK_QUERY
#define SYMBOLIC_LINK_QUERY 0x0001u
#endif
#ifndef DIRECTORY_QUERY
#define DIRECTORY_QUERY 0x0001u
#endif
#ifndef DIRECTORY_TRAVERSE
#define DIRECTORY_TRAVERSE 0x0002u
#endif
#ifndef STATUS_SUCCESS
// The casts give these codes the signed type that native calls return. Without them a comparison
// would mix a signed status with an unsigned constant.
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000))
#endif
#ifndef STATUS_NO_MORE_ENTRIES
// The top bit is set, so this value is negative as an NTSTATUS and a plain success test rejects
// it. An enumeration loop has to compare with it explicitly to tell a normal end from a failure.
#define STATUS_NO_MORE_ENTRIES (static_cast<NTSTATUS>(0x8000001Au))
#endif
#ifndef STATUS_OBJECT_NAME_NOT_FOUND
#define STATUS_OBJECT_NAME_NOT_FOUND (static_cast<NTSTATUS>(0xC0000034u))
#endif
#ifndef STATUS_NOT_IMPLEMENTED
#define STATUS_NOT_IMPLEMENTED (static_cast<NTSTATUS>(0xC0000002u))
#endif
#ifndef STATUS_BUFFER_TOO_SMALL
#define STATUS_BUFFER_TOO_SMALL (static_cast<NTSTATUS>(0xC0000023u))
#endif
#ifndef STATUS_PROCEDURE_NOT_FOUND
#define STATUS_PROCEDURE_NOT_FOUND (static_cast<NTSTATUS>(0xC000007Au))
#endif

#else  // Linux host: the emulated subset

#define WINAPI
#define CALLBACK
#define APIENTRY

// BOOL is an int, not a C++ bool, so a successful call may return a nonzero value other than 1.
// Test it against zero rather than against TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
// One byte wide, unlike the four-byte BOOL; swapping the two would change a structure's layout.
typedef unsigned char BOOLEAN;
typedef uint16_t WORD;
typedef uint16_t USHORT;
// The 32-bit types are spelled with fixed widths because `long`, which Windows uses for them, has
// 64 bits on 64-bit Linux and would break the structure layouts below.
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef int16_t SHORT;
typedef char CHAR;
// Two bytes per unit as on Windows; wchar_t normally has four on Linux, so wide text cannot be
// handed to the wcs functions there.
typedef char16_t WCHAR;
// Wide enough to hold a pointer, so 8 bytes on a 64-bit host. Storing a pointer in a DWORD instead
// would drop its upper half.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef LONG NTSTATUS;
typedef LONG HRESULT;
typedef DWORD ACCESS_MASK;
typedef DWORD LCID;

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// As a plain void pointer, HANDLE accepts any object pointer without a cast, so the compiler
// cannot catch a wrong kind of handle here.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef BOOL* LPBOOL;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;

// This structure is declared but not defined here. It exists so that HKEY is a pointer type of its
// own, which the compiler refuses to mix with HWND or HINSTANCE.
struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
// The same type as HINSTANCE, so the two convert freely.
typedef HINSTANCE HMODULE;
struct HWND__;
typedef HWND__* HWND;
typedef LONG LSTATUS;
// A placeholder signature: cast the pointer to the function's real type, with its calling
// convention, before calling through it.
typedef LONG_PTR (*FARPROC)();
typedef void* HLOCAL;

#define TRUE 1
#define FALSE 0
// Counts the terminating null, so a buffer of this size holds a path of at most 259 characters.
#define MAX_PATH 260
// Going through LONG_PTR sign-extends -1 to the full pointer width. It differs from null, and the
// API uses both as failure results: CreateFileA returns this value, while CreateEventA returns
// null.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
// Also a legal low half of a large file's size, so a caller that gets it must consult GetLastError
// before treating it as a failure.
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFF))
// Ambiguous in the same way: a position whose low 32 bits are all ones returns this value on
// success.
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))
#define INFINITE 0xFFFFFFFFu

// Error codes
#define ERROR_SUCCESS 0L
// Same value as ERROR_SUCCESS. The codes are of type long, while GetLastError returns a DWORD; on
// a 64-bit Linux host a comparison widens the DWORD to 64 bits without changing it.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DRIVE 15L
// The normal end of a FindNextFileA loop rather than a fault. Win32Lfo::isNotFound groups it with
// codes 2 and 3.
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_SEEK 25L
#define ERROR_SECTOR_NOT_FOUND 27L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
// The list is not in numeric order, so search by value before adding a code.
#define ERROR_NOT_LOCKED 158L
#define ERROR_HANDLE_EOF 38L
// copyFileRange uses this code to tell its caller to move the bytes itself, so it must stay
// distinguishable from a real read or write failure.
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
// Also raised by the Win32Lfo path helpers themselves, without a system call, when a path has no
// usable ANSI form.
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_MORE_DATA 234L
// Ends a registry enumeration normally, as ERROR_NO_MORE_FILES ends a directory search.
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
// Not a failure: an overlapped request has started and will finish later. Its buffer and
// OVERLAPPED must stay alive until then.
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#define ERROR_FILE_INVALID 1006L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_BADKEY 1010L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_UNRECOGNIZED_MEDIA 1785L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_BAD_LENGTH 24L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_IO_DEVICE 1117L
#define ERROR_POSSIBLE_DEADLOCK 1131L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_INVALID_ADDRESS 487L

// Access rights, sharing, creation
#define GENERIC_READ 0x80000000u
// Access bits and CreateFile flags share numeric values: 0x40000000 is GENERIC_WRITE here and
// FILE_FLAG_OVERLAPPED below. They belong to different DWORD parameters, so swapped arguments
// still compile.
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
// As a macro this replaces the bare word DELETE wherever the header is included, so no enumerator
// or variable can have that name.
#define DELETE 0x00010000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
// The creation values are alternatives, not bits: exactly one is passed. ORing CREATE_NEW with
// CREATE_ALWAYS would give 3, which is OPEN_EXISTING.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// Attributes are bits to be tested with a mask. A directory that is also hidden reads as 0x12, so
// comparing for equality with 0x10 would miss it.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
// Meaningful only by itself, as the value for a file with no other attributes.
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
// The flags take the high bits and the attributes the low ones, because CreateFileA receives both
// in a single DWORD argument.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
// With this flag, file offsets, transfer sizes and buffer addresses must respect the volume's
// sector alignment, or requests fail.
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
// Needed to open a directory with CreateFileA; without it the call is refused.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// Error modes
#define SEM_FAILCRITICALERRORS 0x0001u
// These bits form one mask that SetErrorMode replaces as a whole. To add a bit, OR it into the
// previous mask, and restore that mask afterwards.
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX 0x8000u

// Message formatting
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
// Without this flag, sequences such as %1 in a system message are expanded from the argument list,
// which a caller that merely wants the text does not supply.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
// Puts the sublanguage above the ten bits of the primary language: LANG_ENGLISH with
// SUBLANG_ENGLISH_US gives (1 << 10) | 9 = 0x409.
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

// Registry
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
// The predefined roots are fixed numbers dressed as key handles, not addresses, so they must not
// be dereferenced. They need no opening and can be passed directly as the parent key.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
// A combined mask that already contains KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS: 0x20019 has
// both 0x1 and 0x8 set.
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define REG_NONE 0u
// Stored string data need not end in a null, so a reader should terminate its buffer itself, using
// the returned size.
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
// Several strings in a row, each with its null, closed by one more null. Reading it as a plain
// string yields the first entry alone.
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Message boxes
#define MB_OK 0x00000000u
#define MB_ICONINFORMATION 0x00000040u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define IDOK 1

// Versions
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// Code pages
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
// Stops the conversion from substituting look-alike characters, so an unmappable one shows up as
// the default character and in `usedDefault`.
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// Waits and events
#define WAIT_OBJECT_0 0x00000000u
// A wait on several objects would count upward from this value; WaitForSingleObject has one
// object, so a signalled wait returns exactly 0. Do not test the result as if it were a BOOL.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// The one wait result whose reason is found through GetLastError; a timeout is an ordinary result.
#define WAIT_FAILED 0xFFFFFFFFu

// Memory
#define MEM_COMMIT 0x00001000u
// Reserving takes address space without usable memory behind it; pages must also be committed
// before they are touched.
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
// Frees the whole reservation, so VirtualFree wants the original base address and a size of 0 with
// it. MEM_DECOMMIT keeps the addresses reserved.
#define MEM_RELEASE 0x00008000u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_MAPPED 0x00040000u
#define MEM_IMAGE 0x01000000u
#define PAGE_NOACCESS 0x01u
// One basic protection is chosen from this group, although the values are single bits.
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u
// A modifier added to a basic protection, as in PAGE_READWRITE | PAGE_GUARD = 0x104. Mask it off
// before comparing a reported protection with the values above.
#define PAGE_GUARD 0x100u
#define HEAP_ZERO_MEMORY 0x00000008u

// Volume flags of GetVolumeInformation
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u

// Drive types
#define DRIVE_UNKNOWN 0
// Drive types are consecutive numbers, not flags: compare them for equality, since 3 (fixed) would
// otherwise appear to contain 2 (removable).
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// Shell folders
#define CSIDL_APPDATA 0x001a
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#ifndef S_OK
#define S_OK (static_cast<HRESULT>(0))
#endif
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
// Tests the sign, so positive results count as success too. Comparing with S_OK is stricter and
// would reject them.
#define SUCCEEDED(hr) ((static_cast<HRESULT>(hr)) >= 0)
#define FAILED(hr) ((static_cast<HRESULT>(hr)) < 0)

// Structured exceptions
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_SINGLE_STEP 0x80000004u
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008Cu
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_NONCONTINUABLE_EXCEPTION 0xC0000025u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
#define EXCEPTION_INVALID_DISPOSITION 0xC0000026u
#define EXCEPTION_GUARD_PAGE 0x80000001u
#define EXCEPTION_INVALID_HANDLE 0xC0000008u
// Sets the length of ExceptionInformation in EXCEPTION_RECORD below, so changing it changes that
// structure's layout.
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
// The three filter results differ in effect: -1 resumes at the faulting point, 0 passes the
// exception on, and 1 takes the handler.
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define IMAGE_FILE_MACHINE_I386 0x014c

// NT native
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define SYMBOLIC_LINK_QUERY 0x0001u
#define DIRECTORY_QUERY 0x0001u
#define DIRECTORY_TRAVERSE 0x0002u
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000))
#define STATUS_NO_MORE_ENTRIES (static_cast<NTSTATUS>(0x8000001Au))
#define STATUS_OBJECT_NAME_NOT_FOUND (static_cast<NTSTATUS>(0xC0000034u))
#define STATUS_NOT_IMPLEMENTED (static_cast<NTSTATUS>(0xC0000002u))
#define STATUS_BUFFER_TOO_SMALL (static_cast<NTSTATUS>(0xC0000023u))
#define STATUS_PROCEDURE_NOT_FOUND (static_cast<NTSTATUS>(0xC000007Au))
// Success and informational codes are non-negative, while warnings and errors have the top bit
// set. STATUS_BUFFER_TOO_SMALL, 0xC0000023, therefore tests as failure.
#define NT_SUCCESS(s) ((static_cast<NTSTATUS>(s)) >= 0)

// The views overlap, so writing both halves sets QuadPart on a little-endian host: LowPart 2 and
// HighPart 1 read back as 0x100000002. HighPart is signed, which lets the whole hold negative
// distances.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// The unsigned counterpart, used for byte counts such as those of GetDiskFreeSpaceExA. Its
// HighPart is a DWORD, so no value reads as negative.
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// nLength must hold the structure's size. The structure is optional in the calls below that take
// it, and a null pointer selects the default descriptor and a handle that is not inherited.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Carries the file position of a request, split in two: 0x100000010 is Offset 0x10 and OffsetHigh
// 1. A structure must not be shared by two requests in flight, nor go out of scope before its own
// completes.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Two 32-bit halves, hence only 4-byte alignment. Combine them arithmetically, as
// Win32Lfo::fileTimeValue does, rather than casting the address to a 64-bit pointer, which may be
// misaligned.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    // Comes before wDay, so a positional initialiser must follow this order. Days of the week
    // count from 0 for Sunday, while months count from 1.
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Biases are minutes to add to local time to reach UTC, and the bias of the current season is
// added to Bias. With Bias -60 and DaylightBias -60 the sum is -120, so daylight time is two hours
// ahead of UTC.
typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u

typedef struct _OSVERSIONINFOA {
    // The caller fills in the size before GetVersionExA, which uses it to recognise the structure.
    // Five DWORDs and 128 characters make 148 bytes.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
typedef OSVERSIONINFOA OSVERSIONINFO;
typedef LPOSVERSIONINFOA LPOSVERSIONINFO;

// The SIZE_T fields follow the pointer width, so the structure is 56 bytes in a 64-bit build and
// 32 in a 32-bit one.
typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

// Uses 64-bit counts whatever the pointer width. dwLength must be set to the size, 8 + 7 * 8 = 64
// bytes, before GlobalMemoryStatusEx is called.
typedef struct _MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// Describes a run of pages with equal properties. BaseAddress plus RegionSize is where the next
// query of an address-space walk begins; AllocationBase may lie lower, at the start of the
// original reservation.
typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    // Each DWORD packs two 16-bit parts of the version, the more significant part in the upper
    // half: 0x00050001 reads as 5.1.
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first here, the reverse of LARGE_INTEGER, so the pair cannot be read as
    // one integer. Size is (high << 32) | low: 1 and 5 give 4294967301.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Same fields as the ANSI record, but with two-byte names, which makes it 592 bytes instead of
// 320. A record must go to the find functions of its own suffix.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// The volume serial number and the two index halves together identify a file, which lets a caller
// find that two handles or paths refer to the same one.
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// The i386 thread context, as the library's fault reports print it. On the Linux host the
// emulation fills the 32-bit registers from the low halves of the 64-bit ones.
#define SIZE_OF_80387_REGISTERS 80
// Fixes the size of the last array of CONTEXT; the 80 above it is eight x87 registers of 10 bytes
// each.
#define MAXIMUM_SUPPORTED_EXTENSION 512
#define CONTEXT_i386 0x00010000u
#define CONTEXT_CONTROL (CONTEXT_i386 | 0x01u)
#define CONTEXT_INTEGER (CONTEXT_i386 | 0x02u)
#define CONTEXT_SEGMENTS (CONTEXT_i386 | 0x04u)
// Since each part repeats CONTEXT_i386, ORing them gives 0x10007. FULL does not cover the
// floating-point or debug registers.
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS)
typedef struct _FLOATING_SAVE_AREA {
    DWORD ControlWord;
    DWORD StatusWord;
    DWORD TagWord;
    DWORD ErrorOffset;
    DWORD ErrorSelector;
    DWORD DataOffset;
    DWORD DataSelector;
    BYTE RegisterArea[SIZE_OF_80387_REGISTERS];
    DWORD Cr0NpxState;
} FLOATING_SAVE_AREA;
typedef struct _CONTEXT {
    // Tells which register groups hold valid data, so check it before reading a group.
    DWORD ContextFlags;
    DWORD Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    FLOATING_SAVE_AREA FloatSave;
    DWORD SegGs, SegFs, SegEs, SegDs;
    DWORD Edi, Esi, Ebx, Edx, Ecx, Eax;
    DWORD Ebp, Eip, SegCs, EFlags, Esp, SegSs;
    BYTE ExtendedRegisters[MAXIMUM_SUPPORTED_EXTENSION];
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    // Links to an earlier exception when they are nested, and is null at the end of the chain.
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    // Gives how many entries of ExceptionInformation are valid; the rest must not be read. For an
    // access violation the first entry tells read from write and the second holds the address.
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS, *LPEXCEPTION_POINTERS;

// The filter's LONG result is one of the EXCEPTION_ handler values above.
typedef LONG(WINAPI* PTOP_LEVEL_EXCEPTION_FILTER)(PEXCEPTION_POINTERS);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Image headers, read to find the section of an address
#define IMAGE_DOS_SIGNATURE 0x5A4D
#define IMAGE_NT_SIGNATURE 0x00004550

// NT native structures
typedef struct _UNICODE_STRING {
    // Both lengths count bytes, not characters, and Length excludes a terminator, which need not
    // be there. For "abc" Length is 6, and a buffer with room for the null has MaximumLength 8.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _OBJECT_ATTRIBUTES {
    // Must be the structure's size. ObjectName and RootDirectory are borrowed, so the name has to
    // outlive the native call; a null root means that the name is a full path.
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

// Object information classes of NtQueryObject
#define ObjectBasicInformation 0
#define ObjectNameInformation 1
#define ObjectTypeInformation 2

// Device I/O control codes
#define CTL_CODE(DeviceType, Function, Method, Access) \
    ((static_cast<DWORD>(DeviceType) << 16) | (static_cast<DWORD>(Access) << 14) | (static_cast<DWORD>(Function) << 2) | static_cast<DWORD>(Method))
// The method fills the lowest two bits of a control code and determines how the system passes the
// buffers to the driver.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
// Equal to FILE_ANY_ACCESS, so a finished code cannot show which of the two names was used.
#define FILE_SPECIAL_ACCESS 0
// CTL_CODE moves this to bit 14, contributing 0x4000; write access contributes 0x8000.
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_MASS_STORAGE 0x0000002d
#define FILE_DEVICE_CONTROLLER 0x00000004
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER
#define IOCTL_VOLUME_BASE 0x00000056

// File-system control requests for cluster placement, and their buffers
#define FSCTL_GET_VOLUME_BITMAP 0x0009006Fu
// Splits by CTL_CODE into device 0x9, access 0, function 0x1C and method 3: (9 << 16) | (0x1C <<
// 2) | 3 = 0x90073.
#define FSCTL_GET_RETRIEVAL_POINTERS 0x00090073u
#define FSCTL_MOVE_FILE 0x00090074u
typedef struct {
    LARGE_INTEGER StartingVcn;
} STARTING_VCN_INPUT_BUFFER, *PSTARTING_VCN_INPUT_BUFFER;
// Variable in length: Extents starts at byte 16 and each entry takes 16, so n extents need 16 + 16
// * n bytes. An extent runs from the preceding NextVcn, or StartingVcn for the first. With
// StartingVcn 0 and NextVcn values 8 and 20, the lengths are 8 and 12 clusters. ERROR_MORE_DATA
// means to ask again from the last NextVcn.
typedef struct RETRIEVAL_POINTERS_BUFFER {
    DWORD ExtentCount;
    LARGE_INTEGER StartingVcn;
    struct {
        LARGE_INTEGER NextVcn;
        LARGE_INTEGER Lcn;
    } Extents[1];
} RETRIEVAL_POINTERS_BUFFER, *PRETRIEVAL_POINTERS_BUFFER;
typedef struct {
    LARGE_INTEGER StartingLcn;
} STARTING_LCN_INPUT_BUFFER, *PSTARTING_LCN_INPUT_BUFFER;
// Holds one bit per cluster, set when in use, from the low bit of Buffer[0]. Cluster StartingLcn +
// 10 is bit 2 of Buffer[1]. Use the returned StartingLcn as the base, since it may be rounded down
// from the one requested.
typedef struct {
    LARGE_INTEGER StartingLcn;
    LARGE_INTEGER BitmapSize;
    BYTE Buffer[1];
} VOLUME_BITMAP_BUFFER, *PVOLUME_BITMAP_BUFFER;
// The handle is a pointer: 8 bytes here, 4 on 32-bit Windows (the next field stays at offset 8).
typedef struct {
    HANDLE FileHandle;
    LARGE_INTEGER StartingVcn;
    LARGE_INTEGER StartingLcn;
    DWORD ClusterCount;
} MOVE_FILE_DATA, *PMOVE_FILE_DATA;

//
// Functions. Names and argument orders are Windows'; see src/emulation for how each is served.
//

// Errors and error modes
DWORD GetLastError();
// Clear the code with this before a call whose return value is ambiguous, so that an old error is
// not mistaken for a new one.
void SetLastError(DWORD code);
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments);
// Releases the text that FormatMessageA allocated under FORMAT_MESSAGE_ALLOCATE_BUFFER; neither
// delete nor free matches that allocation.
HLOCAL LocalFree(HLOCAL memory);

// Handles, files and devices
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
// For a synchronous disk file, the end shows as TRUE with zero bytes read, so a loop that tests
// the result alone would not stop.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
// `distanceHigh` goes in as the upper half of the distance and comes back as the upper half of the
// position. When it is null, `distance` is a signed 32-bit move.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Cuts or extends the file at the current file pointer, so the pointer must be set first.
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u
// The range starts at the offset in `overlapped`, which is therefore required even for a
// synchronous handle. Unlocking needs the same offset and length.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME access, LPFILETIME write);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// Asks for cancellation and does not wait for it: buffers stay in use until the requests complete,
// possibly with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);

BOOL DeleteFileA(LPCSTR name);
BOOL DeleteFileW(LPCWSTR name);
// Does not replace an existing target file; the call fails instead.
BOOL MoveFileA(LPCSTR from, LPCSTR to);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryA(LPCSTR name);
DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
// Opens a search and already delivers the first match, so process `data` before calling
// FindNextFileA. Failure is INVALID_HANDLE_VALUE, not null.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
// Search handles are closed with this, not with CloseHandle.
BOOL FindClose(HANDLE find);
// Returns the length without the null on success, but the required size including it when the
// buffer is too small. A result at or above `size` thus means the buffer was not filled.
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buffer);
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
// One bit per drive letter from A upward: 0x0D has bits 0, 2 and 3 set, meaning A, C and D.
DWORD GetLogicalDrives();
DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer);
// Windows 2000 and later only: callers look them up with GetProcAddress.
HANDLE FindFirstVolumeW(LPWSTR name, DWORD size);
BOOL FindNextVolumeW(HANDLE search, LPWSTR name, DWORD size);
BOOL FindVolumeClose(HANDLE search);
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR name, DWORD size);
UINT GetDriveTypeA(LPCSTR root);
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponent, LPDWORD flags, LPSTR fsName, DWORD fsNameSize);
BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// Events and waits
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
void Sleep(DWORD milliseconds);

// Registry (read from the machine file's registry; writes are refused)
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, ACCESS_MASK access, PHKEY result);
// `size` is the buffer's capacity going in and the data's length coming out, so reset it before
// reusing it. Registry calls return their error code directly rather than through GetLastError.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize);
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, PFILETIME lastWrite);
LONG RegCloseKey(HKEY key);

// User interface and debugger. MessageBoxA writes the text to standard error and does not wait.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
void OutputDebugStringA(LPCSTR text);

// System information and versions
BOOL GetVersionExA(LPOSVERSIONINFOA info);
DWORD GetVersion();
// The version calls go in sequence: this size, a buffer of that size filled by
// GetFileVersionInfoA, then VerQueryValueA, whose result points into the buffer and dies with it.
DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle);
BOOL GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data);
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// Adds no reference to the module, so its result must not be given to FreeLibrary; a handle from
// LoadLibraryA should be.
HMODULE GetModuleHandleA(LPCSTR name);
HMODULE LoadLibraryA(LPCSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
void ExitProcess(UINT code);
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace, PULONG backTraceHash);

// Time
void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);
BOOL SystemTimeToFileTime(const SYSTEMTIME* system, LPFILETIME file);
BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system);
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info);
// Wraps after about 49.7 days. Subtract as DWORDs rather than comparing: from 0xFFFFFFF0 to 0x10
// is 0x20, or 32 ms, across the wrap.
DWORD GetTickCount();

// Code pages (437, 850 and 1252 are known; CP_ACP and CP_OEMCP follow the machine file)
UINT GetACP();
UINT GetOEMCP();
UINT GetConsoleCP();
UINT GetConsoleOutputCP();
// With a `wideLength` of 0 it writes nothing and returns the units needed. A `length` of -1 takes
// text up to its null and counts the null in the result.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR wide, int wideLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR text, int length,
                        LPCSTR defaultChar, LPBOOL usedDefault);
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte);

// Memory. VirtualAlloc places blocks below 4 GiB, so that real-mode far pointers hold them.
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
void GlobalMemoryStatus(LPMEMORYSTATUS status);
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type);
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T size);

#endif  // _WIN32

// Wide text is UCS-2 on both hosts; code never assumes that wchar_t has 16 bits.
typedef std::basic_string<WCHAR> WString;

// A wide literal of the host's WCHAR type: VARNO_W("text").
#ifdef _WIN32
#define VARNO_W2(text) L##text
#else
#define VARNO_W2(text) u##text
#endif
// The second macro level expands the argument before the prefix is pasted on. With a direct paste,
// a macro passed as `text` would have its name prefixed instead of its contents.
#define VARNO_W(text) VARNO_W2(text)

// Not a Windows call: why the host cannot be used, or "". Windows always can; the emulated PC
// cannot when the machine file named by VARNO_MACHINE failed to load (the text names the file,
// the line and the problem).
namespace Varno {
namespace Os {
#ifdef _WIN32
inline std::string machineLoadError() {
    return std::string();
}
#else
std::string machineLoadError();
#endif
// Not a Windows call: copies `count` bytes of the file `source` from byte `sourceOffset` into the
// file `target` at byte `targetOffset`, the system moving them itself, and moves neither handle's
// file pointer. TRUE when all were copied. Otherwise FALSE with the last error and `*copied` the
// bytes that were: ERROR_NOT_SUPPORTED (none copied) when this host cannot copy between these two
// handles, so the caller moves the bytes itself; ERROR_HANDLE_EOF when the source ends first; any
// other code is the failure of a read or a write.
#ifdef _WIN32
// On Windows the caller moves the bytes with ReadFile and WriteFile, as it always has.
inline BOOL copyFileRange(HANDLE, uint64_t, HANDLE, uint64_t, uint64_t, uint64_t* copied) {
    // The count is optional, and reporting 0 tells the caller to start its own copy at the first
    // byte.
    if (copied) *copied = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
#else
BOOL copyFileRange(HANDLE source, uint64_t sourceOffset, HANDLE target, uint64_t targetOffset, uint64_t count,
                   uint64_t* copied);
// Not a Windows call either: makes the emulated PC the machine file at `path` describes. False with
// the reason (the file, the line and the problem) when it cannot.
bool loadMachine(const std::string& path, std::string* error);
#endif
}  // namespace Os
}  // namespace Varno
