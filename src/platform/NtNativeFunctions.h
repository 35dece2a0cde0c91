// The NT native entry points of "NTDLL.DLL", looked up by name on first use. Each wrapper calls
// through the table with the native arguments unchanged; an entry the system lacks is never
// called: the wrapper answers STATUS_PROCEDURE_NOT_FOUND and sets ERROR_PROC_NOT_FOUND instead.
#pragma once

#include "os/win32api.h"

namespace Varno {
namespace Win32 {

typedef void(WINAPI* NtApcRoutine)(PVOID context, PIO_STATUS_BLOCK status, ULONG reserved);

NTSTATUS ntCancelIoFile(HANDLE file, PIO_STATUS_BLOCK status);
NTSTATUS ntClose(HANDLE handle);
NTSTATUS ntDeviceIoControlFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                               ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize);
NTSTATUS ntOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ntOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                    ULONG share, ULONG options);
NTSTATUS ntOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ntQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN singleEntry,
                                BOOLEAN restart, PULONG context, PULONG returned);
NTSTATUS ntQueryObject(HANDLE handle, ULONG informationClass, PVOID information, ULONG length, PULONG returned);
NTSTATUS ntQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returned);
NTSTATUS ntReadFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
NTSTATUS ntShutdownSystem(ULONG action);
NTSTATUS ntWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS ntWriteFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                     PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
// FALSE when the system lacks the entry.
BOOLEAN rtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive);
// Without the system's entry the string is initialised here: the operation is pure.
void rtlInitUnicodeString(PUNICODE_STRING string, const WCHAR* source);
NTSTATUS rtlStringFromGUID(const GUID* guid, PUNICODE_STRING string);
NTSTATUS ntOpenSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ntMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zeroBits, SIZE_T commitSize,
                            PLARGE_INTEGER offset, SIZE_T* viewSize, ULONG inherit, ULONG allocationType,
                            ULONG protect);
NTSTATUS ntUnmapViewOfSection(HANDLE process, PVOID base);

// Forgets the table, so that the next call looks the entries up again (tests that change the
// emulated system use it).
void resetNtFunctionTable();

}  // namespace Win32
}  // namespace Varno
