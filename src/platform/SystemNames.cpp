/*
 * Asks the running system for its drive roots, for the target behind an NT object name and for the
 * shared application data folder. The three lookups share no state and can be called in any order.
 * They differ in how they fail: the drive list throws, the link lookup answers the last name it
 * reached, and the folder lookup answers an empty string.
 */
#include "platform/SystemNames.h"

#include <cstring>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "platform/ErrorWin32.h"
#include "platform/NtNativeFunctions.h"
#include "platform/ProcAddress.h"

namespace Varno {
namespace Win32 {

std::vector<std::string> getRootDirectories() {
    VARNO_TRACE("getRootDirectories");
    std::vector<char> buffer;
    DWORD needed = GetLogicalDriveStringsA(0, nullptr);
    // A drive can appear between the two calls: ask again until the answer fits.
    while (needed > buffer.size()) {
        // A call that does not fit answers the size with the final zero, one that fits the length
        // without it. For "C:\" and "D:\" that is 9, then 8 with a buffer of 10, which ends the
        // loop.
        buffer.assign(static_cast<size_t>(needed) + 1, '\0');
        needed = GetLogicalDriveStringsA(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (needed == 0)
        throw Core::XRuntimeGeneric(Core::SourceLocation{"RootDirectoryEnumerator", 51}, ErrorWin32::last());
    std::vector<std::string> roots;
    size_t i = 0;
    // The names lie end to end, each closed by a zero: "C:\" takes 0 to 2, its zero is at 3, and
    // the next name starts at 4.
    while (i < needed && buffer[i]) {
        size_t end = i;
        while (end < needed && buffer[end]) ++end;
        roots.push_back(std::string(&buffer[i], end - i));
        i = end + 1;
    }
    return roots;
}

namespace {
const ULONG kTargetBufferBytes = 1024;
const ULONG kTypeBufferBytes = 608;

WString resolve(const WString& name, int depth) {
    if (depth >= kMaximumSymbolicLinkDepth) return name;
    UNICODE_STRING objectName;
    rtlInitUnicodeString(&objectName, name.c_str());
    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    HANDLE link = nullptr;
    // A name that does not open as a link ends the chain, which is the normal way out.
    if (!NT_SUCCESS(ntOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes))) return name;

    WString result = name;
    // WCHAR-aligned storage for the target; pointer-aligned for the type record.
    WCHAR target[kTargetBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING targetString;
    targetString.Length = 0;
    targetString.MaximumLength = static_cast<USHORT>(kTargetBufferBytes);
    targetString.Buffer = target;
    ULONG returned = 0;
    if (NT_SUCCESS(ntQuerySymbolicLinkObject(link, &targetString, &returned)))
        result.assign(target, targetString.Length / sizeof(WCHAR));

    bool isLink = false;
    void* typeStorage[kTypeBufferBytes / sizeof(void*)];
    if (NT_SUCCESS(ntQueryObject(link, ObjectTypeInformation, typeStorage, kTypeBufferBytes, &returned))) {
        // The record starts with the type name.
        const UNICODE_STRING* typeName = reinterpret_cast<const UNICODE_STRING*>(typeStorage);
        static const WCHAR symbolicLink[] = VARNO_W("SymbolicLink");
        size_t length = typeName->Length / sizeof(WCHAR);
        // Length counts bytes, so it is halved to compare with the 12 characters of the literal;
        // the -1 drops the literal's terminator.
        isLink = typeName->Buffer && length == sizeof symbolicLink / sizeof(WCHAR) - 1 &&
                 std::memcmp(typeName->Buffer, symbolicLink, typeName->Length) == 0;
    }
    ntClose(link);
    // The link is closed before recursing, so a long chain holds one handle at a time. An
    // unchanged name, from a failed query or a link to itself, stops here.
    if (isLink && result != name) return resolve(result, depth + 1);
    return result;
}
}  // namespace

WString resolveSymbolicLink(const WString& name) {
    VARNO_TRACE("resolveSymbolicLink");
    return resolve(name, 0);
}

namespace {
typedef HRESULT(WINAPI* ShGetFolderPathA)(HWND, int, HANDLE, DWORD, LPSTR);
}

std::string getCommonAppDataFolder() {
    VARNO_TRACE("getCommonAppDataFolder");
    HMODULE shfolder = LoadLibraryA("SHFolder.dll");
    if (!shfolder) return std::string();
    std::string folder;
    // The function is looked up at run time, so a missing export leaves folder empty and still
    // reaches FreeLibrary.
    if (auto getFolderPath = procAddress<ShGetFolderPathA>(shfolder, "SHGetFolderPathA")) {
        char buffer[MAX_PATH + 1] = {0};
        if (SUCCEEDED(getFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buffer))) {
            buffer[MAX_PATH] = 0;
            folder = buffer;
        }
    }
    FreeLibrary(shfolder);
    return folder;
}

}  // namespace Win32
}  // namespace Varno
