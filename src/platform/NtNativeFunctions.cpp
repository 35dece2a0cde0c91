#include "platform/NtNativeFunctions.h"

#include "core/TraceStack.h"
#include "platform/ProcAddress.h"

namespace Varno {
namespace Win32 {

namespace {
typedef NTSTATUS(WINAPI* NtCancelIoFileFunction)(HANDLE, PIO_STATUS_BLOCK);
typedef NTSTATUS(WINAPI* NtCloseFunction)(HANDLE);
typedef NTSTATUS(WINAPI* NtDeviceIoControlFileFunction)(HANDLE, HANDLE, NtApcRoutine, PVOID, PIO_STATUS_BLOCK, ULONG,
                                                        PVOID, ULONG, PVOID, ULONG);
typedef NTSTATUS(WINAPI* NtOpenObjectFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(WINAPI* NtOpenFileFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
typedef NTSTATUS(WINAPI* NtQueryDirectoryObjectFunction)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG);
typedef NTSTATUS(WINAPI* NtQueryObjectFunction)(HANDLE, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(WINAPI* NtQuerySymbolicLinkObjectFunction)(HANDLE, PUNICODE_STRING, PULONG);
typedef NTSTATUS(WINAPI* NtTransferFileFunction)(HANDLE, HANDLE, NtApcRoutine, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                 PLARGE_INTEGER, PULONG);
typedef NTSTATUS(WINAPI* NtShutdownSystemFunction)(ULONG);
typedef NTSTATUS(WINAPI* NtWaitForSingleObjectFunction)(HANDLE, BOOLEAN, PLARGE_INTEGER);
typedef BOOLEAN(WINAPI* RtlEqualUnicodeStringFunction)(const UNICODE_STRING*, const UNICODE_STRING*, BOOLEAN);
typedef void(WINAPI* RtlInitUnicodeStringFunction)(PUNICODE_STRING, const WCHAR*);
typedef NTSTATUS(WINAPI* RtlStringFromGUIDFunction)(const GUID*, PUNICODE_STRING);
typedef NTSTATUS(WINAPI* NtMapViewOfSectionFunction)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, SIZE_T*,
                                                     ULONG, ULONG, ULONG);
typedef NTSTATUS(WINAPI* NtUnmapViewOfSectionFunction)(HANDLE, PVOID);

struct NtFunctions {
    NtCancelIoFileFunction cancelIoFile;
    NtCloseFunction close;
    NtDeviceIoControlFileFunction deviceIoControlFile;
    NtOpenObjectFunction openDirectoryObject;
    NtOpenFileFunction openFile;
    NtOpenObjectFunction openSymbolicLinkObject;
    NtQueryDirectoryObjectFunction queryDirectoryObject;
    NtQueryObjectFunction queryObject;
    NtQuerySymbolicLinkObjectFunction querySymbolicLinkObject;
    NtTransferFileFunction readFile;
    NtShutdownSystemFunction shutdownSystem;
    NtWaitForSingleObjectFunction waitForSingleObject;
    NtTransferFileFunction writeFile;
    RtlEqualUnicodeStringFunction equalUnicodeString;
    RtlInitUnicodeStringFunction initUnicodeString;
    RtlStringFromGUIDFunction stringFromGUID;
    NtOpenObjectFunction openSection;
    NtMapViewOfSectionFunction mapViewOfSection;
    NtUnmapViewOfSectionFunction unmapViewOfSection;
};

NtFunctions table;
bool tableFilled = false;

const NtFunctions& functions() {
    if (!tableFilled) {
        VARNO_TRACE("NtFunctions", "fill");
        // The module is always loaded in an NT process; it is looked up, never loaded.
        HMODULE module = GetModuleHandleA("NTDLL.DLL");
        table.cancelIoFile = procAddress<NtCancelIoFileFunction>(module, "NtCancelIoFile");
        table.close = procAddress<NtCloseFunction>(module, "NtClose");
        table.deviceIoControlFile = procAddress<NtDeviceIoControlFileFunction>(module, "NtDeviceIoControlFile");
        table.openDirectoryObject = procAddress<NtOpenObjectFunction>(module, "NtOpenDirectoryObject");
        table.openFile = procAddress<NtOpenFileFunction>(module, "NtOpenFile");
        table.openSymbolicLinkObject = procAddress<NtOpenObjectFunction>(module, "NtOpenSymbolicLinkObject");
        table.queryDirectoryObject = procAddress<NtQueryDirectoryObjectFunction>(module, "NtQueryDirectoryObject");
        table.queryObject = procAddress<NtQueryObjectFunction>(module, "NtQueryObject");
        table.querySymbolicLinkObject =
            procAddress<NtQuerySymbolicLinkObjectFunction>(module, "NtQuerySymbolicLinkObject");
        table.readFile = procAddress<NtTransferFileFunction>(module, "NtReadFile");
        table.shutdownSystem = procAddress<NtShutdownSystemFunction>(module, "NtShutdownSystem");
        table.waitForSingleObject = procAddress<NtWaitForSingleObjectFunction>(module, "NtWaitForSingleObject");
        table.writeFile = procAddress<NtTransferFileFunction>(module, "NtWriteFile");
        table.equalUnicodeString = procAddress<RtlEqualUnicodeStringFunction>(module, "RtlEqualUnicodeString");
        table.initUnicodeString = procAddress<RtlInitUnicodeStringFunction>(module, "RtlInitUnicodeString");
        table.stringFromGUID = procAddress<RtlStringFromGUIDFunction>(module, "RtlStringFromGUID");
        table.openSection = procAddress<NtOpenObjectFunction>(module, "NtOpenSection");
        table.mapViewOfSection = procAddress<NtMapViewOfSectionFunction>(module, "NtMapViewOfSection");
        table.unmapViewOfSection = procAddress<NtUnmapViewOfSectionFunction>(module, "NtUnmapViewOfSection");
        tableFilled = true;
    }
    return table;
}

NTSTATUS missing() {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return STATUS_PROCEDURE_NOT_FOUND;
}
}  // namespace

NTSTATUS ntCancelIoFile(HANDLE file, PIO_STATUS_BLOCK status) {
    const NtFunctions& f = functions();
    return f.cancelIoFile ? f.cancelIoFile(file, status) : missing();
}

NTSTATUS ntClose(HANDLE handle) {
    const NtFunctions& f = functions();
    return f.close ? f.close(handle) : missing();
}

NTSTATUS ntDeviceIoControlFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                               ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize) {
    const NtFunctions& f = functions();
    return f.deviceIoControlFile
               ? f.deviceIoControlFile(file, event, apc, apcContext, status, code, in, inSize, out, outSize)
               : missing();
}

NTSTATUS ntOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    const NtFunctions& f = functions();
    return f.openDirectoryObject ? f.openDirectoryObject(directory, access, attributes) : missing();
}

NTSTATUS ntOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                    ULONG share, ULONG options) {
    const NtFunctions& f = functions();
    return f.openFile ? f.openFile(file, access, attributes, status, share, options) : missing();
}

NTSTATUS ntOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    const NtFunctions& f = functions();
    return f.openSymbolicLinkObject ? f.openSymbolicLinkObject(link, access, attributes) : missing();
}

NTSTATUS ntQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN singleEntry, BOOLEAN restart,
                                PULONG context, PULONG returned) {
    const NtFunctions& f = functions();
    return f.queryDirectoryObject
               ? f.queryDirectoryObject(directory, buffer, length, singleEntry, restart, context, returned)
               : missing();
}

NTSTATUS ntQueryObject(HANDLE handle, ULONG informationClass, PVOID information, ULONG length, PULONG returned) {
    const NtFunctions& f = functions();
    return f.queryObject ? f.queryObject(handle, informationClass, information, length, returned) : missing();
}

NTSTATUS ntQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returned) {
    const NtFunctions& f = functions();
    return f.querySymbolicLinkObject ? f.querySymbolicLinkObject(link, target, returned) : missing();
}

NTSTATUS ntReadFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key) {
    const NtFunctions& f = functions();
    return f.readFile ? f.readFile(file, event, apc, apcContext, status, buffer, length, offset, key) : missing();
}

NTSTATUS ntShutdownSystem(ULONG action) {
    const NtFunctions& f = functions();
    return f.shutdownSystem ? f.shutdownSystem(action) : missing();
}

NTSTATUS ntWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
    const NtFunctions& f = functions();
    return f.waitForSingleObject ? f.waitForSingleObject(handle, alertable, timeout) : missing();
}

NTSTATUS ntWriteFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                     PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key) {
    const NtFunctions& f = functions();
    return f.writeFile ? f.writeFile(file, event, apc, apcContext, status, buffer, length, offset, key) : missing();
}

BOOLEAN rtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive) {
    const NtFunctions& f = functions();
    if (f.equalUnicodeString) return f.equalUnicodeString(a, b, caseInsensitive);
    missing();
    return FALSE;
}

void rtlInitUnicodeString(PUNICODE_STRING string, const WCHAR* source) {
    const NtFunctions& f = functions();
    if (f.initUnicodeString) {
        f.initUnicodeString(string, source);
        return;
    }
    size_t length = 0;
    if (source)
        while (source[length] && length < 0x7FFE) ++length;
    string->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(source ? string->Length + sizeof(WCHAR) : 0);
    string->Buffer = const_cast<PWSTR>(source);
}

NTSTATUS rtlStringFromGUID(const GUID* guid, PUNICODE_STRING string) {
    const NtFunctions& f = functions();
    return f.stringFromGUID ? f.stringFromGUID(guid, string) : missing();
}

NTSTATUS ntOpenSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    const NtFunctions& f = functions();
    return f.openSection ? f.openSection(section, access, attributes) : missing();
}

NTSTATUS ntMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zeroBits, SIZE_T commitSize,
                            PLARGE_INTEGER offset, SIZE_T* viewSize, ULONG inherit, ULONG allocationType,
                            ULONG protect) {
    const NtFunctions& f = functions();
    return f.mapViewOfSection ? f.mapViewOfSection(section, process, base, zeroBits, commitSize, offset, viewSize,
                                                   inherit, allocationType, protect)
                              : missing();
}

NTSTATUS ntUnmapViewOfSection(HANDLE process, PVOID base) {
    const NtFunctions& f = functions();
    return f.unmapViewOfSection ? f.unmapViewOfSection(process, base) : missing();
}

void resetNtFunctionTable() { tableFilled = false; }

}  // namespace Win32
}  // namespace Varno
