/*
 * Gives the rest of the program ordinary functions for NT native calls that are bound at run time
 * and not at link time. Each wrapper obtains the shared table through functions(), which fills it
 * on first use, and calls the bound pointer. An entry point the system lacks leads to an error
 * result and not to a jump through null; rtlInitUnicodeString does the work itself instead.
 * resetNtFunctionTable makes the next wrapper call bind everything again.
 */
#include "platform/NtNativeFunctions.h"

#include <type_traits>

#include "core/TraceStack.h"
#include "platform/ProcAddress.h"

namespace Varno {
namespace Win32 {

namespace {
// These types must match the system's own signatures and calling convention exactly: the pointers
// are cast from untyped addresses, so the compiler cannot notice a wrong parameter.
typedef NTSTATUS(WINAPI* NtCancelIoFileFunction)(HANDLE, PIO_STATUS_BLOCK);
typedef NTSTATUS(WINAPI* NtCloseFunction)(HANDLE);
typedef NTSTATUS(WINAPI* NtDeviceIoControlFileFunction)(HANDLE, HANDLE, NtApcRoutine, PVOID, PIO_STATUS_BLOCK, ULONG,
                                                        PVOID, ULONG, PVOID, ULONG);
// Shared by the calls that open directory objects, symbolic links and sections, which take the
// same three parameters.
typedef NTSTATUS(WINAPI* NtOpenObjectFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(WINAPI* NtOpenFileFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
typedef NTSTATUS(WINAPI* NtQueryDirectoryObjectFunction)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG);
typedef NTSTATUS(WINAPI* NtQueryObjectFunction)(HANDLE, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(WINAPI* NtQuerySymbolicLinkObjectFunction)(HANDLE, PUNICODE_STRING, PULONG);
// Serves both reading and writing, so the buffer is a plain PVOID even for data that is only read
// from it.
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

// One pointer for each native function, null where the lookup found nothing. A new function needs
// a type, a field here, a bind line in functions() and a wrapper.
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
// Tells whether the table has been filled, not whether the lookups succeeded: a missing function
// is not searched for again until resetNtFunctionTable is called.
bool tableFilled = false;

// Returns the table, binding all entries on the first call. Wrappers should come here and not read
// `table` directly, since before that call its pointers are null.
const NtFunctions& functions() {
    if (!tableFilled) {
        VARNO_TRACE("NtFunctions", "fill");
        // The module is always loaded in an NT process; it is looked up, never loaded.
        HMODULE module = GetModuleHandleA("NTDLL.DLL");
        // decltype(entry) is a reference to the pointer type, and the reference must be stripped
        // before it can serve as the type to cast to. The field thus determines the signature, and
        // the name string alone selects the function, so the two must be kept in step.
        auto bind = [module](auto& entry, const char* name) {
            entry = procAddress<std::remove_reference_t<decltype(entry)>>(module, name);
        };
        bind(table.cancelIoFile, "NtCancelIoFile");
        bind(table.close, "NtClose");
        bind(table.deviceIoControlFile, "NtDeviceIoControlFile");
        bind(table.openDirectoryObject, "NtOpenDirectoryObject");
        bind(table.openFile, "NtOpenFile");
        bind(table.openSymbolicLinkObject, "NtOpenSymbolicLinkObject");
        bind(table.queryDirectoryObject, "NtQueryDirectoryObject");
        bind(table.queryObject, "NtQueryObject");
        bind(table.querySymbolicLinkObject, "NtQuerySymbolicLinkObject");
        bind(table.readFile, "NtReadFile");
        bind(table.shutdownSystem, "NtShutdownSystem");
        bind(table.waitForSingleObject, "NtWaitForSingleObject");
        bind(table.writeFile, "NtWriteFile");
        bind(table.equalUnicodeString, "RtlEqualUnicodeString");
        bind(table.initUnicodeString, "RtlInitUnicodeString");
        bind(table.stringFromGUID, "RtlStringFromGUID");
        bind(table.openSection, "NtOpenSection");
        bind(table.mapViewOfSection, "NtMapViewOfSection");
        bind(table.unmapViewOfSection, "NtUnmapViewOfSection");
        // Set after the last bind, so that the table does not count as filled while entries are
        // still open.
        tableFilled = true;
    }
    return table;
}

// Reports an absent function in both styles: the last error for callers that look at GetLastError,
// and a status for those that test the return value.
NTSTATUS missing() {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return STATUS_PROCEDURE_NOT_FOUND;
}

// Calls the pointer, or returns the status from missing() when it is null. Arguments are taken by
// value, which suits the handles, integers and pointers passed here; output goes through the
// pointers. The status of a bound function is returned unchanged.
template <class Function, class... Arguments>
NTSTATUS callNt(Function function, Arguments... arguments) {
    return function ? function(arguments...) : missing();
}
}  // namespace

NTSTATUS ntCancelIoFile(HANDLE file, PIO_STATUS_BLOCK status) {
    return callNt(functions().cancelIoFile, file, status);
}

NTSTATUS ntClose(HANDLE handle) {
    return callNt(functions().close, handle);
}

// On a handle opened for asynchronous use the call can return STATUS_PENDING; the status block and
// both buffers must then stay valid until the request completes.
NTSTATUS ntDeviceIoControlFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                               ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize) {
    return callNt(functions().deviceIoControlFile, file, event, apc, apcContext, status, code, in, inSize, out, outSize);
}

NTSTATUS ntOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    return callNt(functions().openDirectoryObject, directory, access, attributes);
}

NTSTATUS ntOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                    ULONG share, ULONG options) {
    return callNt(functions().openFile, file, access, attributes, status, share, options);
}

NTSTATUS ntOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    return callNt(functions().openSymbolicLinkObject, link, access, attributes);
}

// `context` carries the position of the enumeration between calls, so a caller that walks a
// directory passes the same variable each time and sets `restart` only for the first.
NTSTATUS ntQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN singleEntry, BOOLEAN restart,
                                PULONG context, PULONG returned) {
    return callNt(functions().queryDirectoryObject, directory, buffer, length, singleEntry, restart, context, returned);
}

NTSTATUS ntQueryObject(HANDLE handle, ULONG informationClass, PVOID information, ULONG length, PULONG returned) {
    return callNt(functions().queryObject, handle, informationClass, information, length, returned);
}

// The caller provides the buffer in `target` and its MaximumLength before the call; the string is
// written into that buffer.
NTSTATUS ntQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returned) {
    return callNt(functions().querySymbolicLinkObject, link, target, returned);
}

// As with ntDeviceIoControlFile, the buffer and status block of a pending read must outlive it.
NTSTATUS ntReadFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key) {
    return callNt(functions().readFile, file, event, apc, apcContext, status, buffer, length, offset, key);
}

NTSTATUS ntShutdownSystem(ULONG action) {
    return callNt(functions().shutdownSystem, action);
}

// A null timeout waits without limit. Negative values are relative, in units of 100 nanoseconds,
// so -10000 waits for one millisecond.
NTSTATUS ntWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
    return callNt(functions().waitForSingleObject, handle, alertable, timeout);
}

NTSTATUS ntWriteFile(HANDLE file, HANDLE event, NtApcRoutine apc, PVOID apcContext, PIO_STATUS_BLOCK status,
                     PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key) {
    return callNt(functions().writeFile, file, event, apc, apcContext, status, buffer, length, offset, key);
}

// Cannot go through callNt, whose result is a status: a nonzero error code would read as "equal".
// FALSE therefore also covers a missing function, and only the last error set by missing() points
// to that case.
BOOLEAN rtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive) {
    const NtFunctions& f = functions();
    if (f.equalUnicodeString) return f.equalUnicodeString(a, b, caseInsensitive);
    missing();
    return FALSE;
}

// Uses the system's function when bound and otherwise fills in the structure by hand, since a void
// function has no way to report that it is missing.
void rtlInitUnicodeString(PUNICODE_STRING string, const WCHAR* source) {
    const NtFunctions& f = functions();
    if (f.initUnicodeString) {
        f.initUnicodeString(string, source);
        return;
    }
    size_t length = 0;
    // A null source is allowed and gives lengths of 0 and a null buffer. The bound keeps the byte
    // counts within a USHORT: with two-byte characters, 0x7FFE of them make 65532 bytes, and 65534
    // with the terminator. One more would bring the maximum to 65536, which wraps to 0.
    if (source)
        while (source[length] && length < 0x7FFE) ++length;
    string->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    // Lengths are in bytes, and only the maximum counts the terminator: "abc" gives a Length of 6
    // and a MaximumLength of 8.
    string->MaximumLength = static_cast<USHORT>(source ? string->Length + sizeof(WCHAR) : 0);
    // The text is not copied, so `source` must outlive the structure. The cast only fits the
    // field's type; a string literal behind it must still not be written to.
    string->Buffer = const_cast<PWSTR>(source);
}

// The system allocates the buffer of the resulting string, so the caller has to free it after a
// success.
NTSTATUS rtlStringFromGUID(const GUID* guid, PUNICODE_STRING string) {
    return callNt(functions().stringFromGUID, guid, string);
}

NTSTATUS ntOpenSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    return callNt(functions().openSection, section, access, attributes);
}

// `base`, `offset` and `viewSize` are read and written: the system may round the values, so
// callers should use what is in them afterwards.
NTSTATUS ntMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zeroBits, SIZE_T commitSize,
                            PLARGE_INTEGER offset, SIZE_T* viewSize, ULONG inherit, ULONG allocationType,
                            ULONG protect) {
    return callNt(functions().mapViewOfSection, section, process, base, zeroBits, commitSize, offset, viewSize, inherit, allocationType, protect);
}

// `base` is the address that ntMapViewOfSection stored, with the same process handle or one for
// the same process.
NTSTATUS ntUnmapViewOfSection(HANDLE process, PVOID base) {
    return callNt(functions().unmapViewOfSection, process, base);
}

// Clears only the flag. The old pointers stay in the table until the next functions() call
// overwrites each of them, with null where a name is no longer found.
void resetNtFunctionTable() { tableFilled = false; }

}  // namespace Win32
}  // namespace Varno
