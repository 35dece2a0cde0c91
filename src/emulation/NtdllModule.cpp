// "ntdll.dll": the NT object namespace of the machine (generated from its drive map) and the
// few native helpers the library looks up by name.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Serves native calls from a small object tree and from the handles opened on it. openObject
// resolves a name with lookup, which builds the tree afresh from the machine's drives, and stores
// a copy of the node found in an NtObjectHandle. The query functions then read that copy, so an
// open handle does not notice later drive changes. NtFsControlFile stands apart and passes its
// request to an IoObject. Callers reach the functions through kExports, which the registration at
// the end makes available to GetProcAddress.
const NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
const NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
const NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004u);
const NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003u);
const NTSTATUS kTypeMismatch = static_cast<NTSTATUS>(0xC0000024u);
const NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003Au);
const NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033u);
// A positive status, so NT_SUCCESS accepts it; a caller must compare with it to learn that entries
// remain.
const NTSTATUS kMoreEntries = static_cast<NTSTATUS>(0x00000105u);
const NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017u);

// Children are held by value, so copying a node copies its whole subtree and the copy outlives the
// tree it came from.
struct NtNode {
    std::string name;
    std::string type;    // "Directory", "SymbolicLink", "Device"
    std::string target;  // for links
    std::vector<NtNode> children;
};

NtNode makeNode(const std::string& name, const std::string& type, const std::string& target = std::string()) {
    NtNode n;
    n.name = name;
    n.type = type;
    n.target = target;
    return n;
}

NtNode buildNamespace() {
    NtNode root = makeNode("", "Directory");
    NtNode dosDevices = makeNode("??", "Directory");
    NtNode devices = makeNode("Device", "Directory");
    int volume = 1;
    for (const auto& d : machine().drives) {
        std::string device = "HarddiskVolume" + std::to_string(volume++);
        dosDevices.children.push_back(makeNode(std::string(1, d.letter) + ":", "SymbolicLink", "\\Device\\" + device));
        devices.children.push_back(makeNode(device, "Device"));
    }
    // Copied only after the loop, so that it holds every drive link.
    NtNode global = dosDevices;
    global.name = "GLOBAL??";
    root.children.push_back(dosDevices);
    root.children.push_back(global);
    root.children.push_back(devices);
    root.children.push_back(makeNode("DosDevices", "SymbolicLink", "\\??"));
    return root;
}

class NtObjectHandle : public KernelObject {
public:
    std::string path;  // canonical, e.g. "\??\C:"
    NtNode node;
};

// Length counts bytes, hence the halving, and the text needs no terminator. A missing string or
// buffer gives an empty name.
std::string unicodeText(const UNICODE_STRING* s) {
    if (!s || !s->Buffer) return std::string();
    std::u16string wide;
    for (USHORT i = 0; i < s->Length / 2; ++i) wide.push_back(static_cast<char16_t>(s->Buffer[i]));
    return utf16ToUtf8(wide);
}

// Empty components are skipped, so "\" yields no parts and means the root, and a trailing
// backslash changes nothing.
std::vector<std::string> splitObjectPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t end = path.find('\\', i);
        if (end == std::string::npos) end = path.size();
        if (end > i) parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// Looks an absolute object name up; links on the way are followed, the last one is not.
NTSTATUS lookup(const std::string& name, NtNode* found, std::string* canonical) {
    NtNode root = buildNamespace();
    std::string path = name;
    // Each pass walks from the root, and each followed link costs one pass. The limit ends a cycle
    // of links.
    for (int depth = 0; depth < 32; ++depth) {
        // Checked on every pass, so a link's target must be absolute as well.
        if (path.empty() || path[0] != '\\') return kNameInvalid;
        std::vector<std::string> parts = splitObjectPath(path);
        const NtNode* node = &root;
        std::string walked;
        bool restarted = false;
        for (size_t i = 0; i < parts.size(); ++i) {
            const NtNode* next = nullptr;
            for (const auto& c : node->children)
                if (equalsNoCase(c.name, parts[i])) next = &c;
            // A missing last name and a missing directory on the way give different statuses.
            if (!next) return i + 1 == parts.size() ? STATUS_OBJECT_NAME_NOT_FOUND : kPathNotFound;
            // Uses the tree's spelling, not the caller's, so "\device" is reported as "\Device".
            walked += "\\" + next->name;
            if (next->type == "SymbolicLink" && i + 1 < parts.size()) {
                std::string rest;
                for (size_t k = i + 1; k < parts.size(); ++k) rest += "\\" + parts[k];
                path = next->target + rest;
                restarted = true;
                break;
            }
            if (i + 1 < parts.size() && next->type != "Directory") return kPathNotFound;
            node = next;
        }
        // The break above left only the inner loop; this starts the next pass with the rewritten
        // path.
        if (restarted) continue;
        *found = *node;
        *canonical = walked.empty() ? "\\" : walked;
        return STATUS_SUCCESS;
    }
    return kNameInvalid;
}

// Shared by both open calls. Once the parameters pass the first check, the caller's handle is
// cleared, so a later failure leaves it null.
NTSTATUS openObject(PHANDLE handle, POBJECT_ATTRIBUTES attributes, const char* wantedType) {
    if (!handle || !attributes || !attributes->ObjectName) return kInvalidParameter;
    *handle = nullptr;
    std::string name = unicodeText(attributes->ObjectName);
    if (attributes->RootDirectory) {
        auto root = lookupHandleAs<NtObjectHandle>(attributes->RootDirectory);
        if (!root) return kInvalidHandle;
        name = (root->path == "\\" ? std::string() : root->path) + "\\" + name;
    }
    if (injectFault(std::strcmp(wantedType, "SymbolicLink") == 0 ? "NtOpenSymbolicLinkObject" : "NtOpenDirectoryObject",
                    name))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NtNode node;
    std::string canonical;
    NTSTATUS status = lookup(name, &node, &canonical);
    if (!NT_SUCCESS(status)) return status;
    if (node.type != wantedType) return kTypeMismatch;
    auto object = std::make_shared<NtObjectHandle>();
    // The canonical path serves later relative opens and the name query.
    object->path = canonical;
    object->node = node;
    *handle = insertHandle(object);
    return STATUS_SUCCESS;
}

// `where` must have room for the text and a terminator. Length leaves the terminator out and
// MaximumLength includes it: "C:" gives 4 and 6. The string points into the caller's memory and
// owns nothing.
void putUnicode(UNICODE_STRING* s, WCHAR* where, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) where[i] = static_cast<WCHAR>(text[i]);
    where[text.size()] = 0;
    s->Buffer = where;
    s->Length = static_cast<USHORT>(text.size() * 2);
    s->MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
}

NTSTATUS WINAPI NtClose(HANDLE handle) {
    return CloseHandle(handle) ? STATUS_SUCCESS : kInvalidHandle;
}

NTSTATUS WINAPI NtOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
    return openObject(handle, attributes, "SymbolicLink");
}

NTSTATUS WINAPI NtOpenDirectoryObject(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
    return openObject(handle, attributes, "Directory");
}

NTSTATUS WINAPI NtQuerySymbolicLinkObject(HANDLE handle, PUNICODE_STRING target, PULONG returned) {
    auto object = lookupHandleAs<NtObjectHandle>(handle);
    if (!object) return kInvalidHandle;
    if (object->node.type != "SymbolicLink") return kTypeMismatch;
    if (!target) return kInvalidParameter;
    std::u16string text = utf8ToUtf16(object->node.target);
    ULONG bytes = static_cast<ULONG>(text.size() * 2);
    // Set before the size check, so a caller whose buffer is too small learns what to allocate.
    // For "\Device\HarddiskVolume1", 23 characters, it is 48.
    if (returned) *returned = bytes + 2;
    // The terminator is optional: in the same example 46 bytes are enough, and the zero is added
    // only from 48 on.
    if (!target->Buffer || target->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < text.size(); ++i) target->Buffer[i] = static_cast<WCHAR>(text[i]);
    if (target->MaximumLength >= bytes + 2) target->Buffer[text.size()] = 0;
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// The type-information record: the type name, then counters this emulation leaves at zero; the
// name's characters follow the record.
const size_t kTypeInformationSize = 0x68;

NTSTATUS WINAPI NtQueryObject(HANDLE handle, ULONG infoClass, PVOID info, ULONG length, PULONG returned) {
    auto object = lookupHandleAs<NtObjectHandle>(handle);
    // A live handle of another kind is told apart from one that does not exist.
    if (!object) return lookupHandle(handle) ? STATUS_NOT_IMPLEMENTED : kInvalidHandle;
    std::u16string text;
    size_t header = 0;
    // Both answers begin with a UNICODE_STRING and differ only in the text and in the offset where
    // its characters start.
    if (infoClass == ObjectTypeInformation) {
        text = utf8ToUtf16(object->node.type);
        header = kTypeInformationSize;
    } else if (infoClass == ObjectNameInformation) {
        text = utf8ToUtf16(object->path);
        header = sizeof(UNICODE_STRING);
    } else {
        return kInvalidInfoClass;
    }
    // For the type "Directory" this is 104 + 18 + 2 = 124 bytes.
    ULONG needed = static_cast<ULONG>(header + text.size() * 2 + 2);
    if (returned) *returned = needed;
    if (!info || length < needed) return kInfoLengthMismatch;
    std::memset(info, 0, needed);
    BYTE* base = static_cast<BYTE*>(info);
    putUnicode(static_cast<UNICODE_STRING*>(info), reinterpret_cast<WCHAR*>(base + header), text);
    return STATUS_SUCCESS;
}

// A list of these ends with an all-zero record, and their strings point into the same buffer
// behind it.
struct DirectoryInformation {
    UNICODE_STRING name;
    UNICODE_STRING typeName;
};

NTSTATUS WINAPI NtQueryDirectoryObject(HANDLE handle, PVOID buffer, ULONG length, BOOLEAN single, BOOLEAN restart,
                                       PULONG context, PULONG returned) {
    auto object = lookupHandleAs<NtObjectHandle>(handle);
    if (!object) return kInvalidHandle;
    if (object->node.type != "Directory") return kTypeMismatch;
    if (!context) return kInvalidParameter;
    // The context is the index of the next entry. The caller passes it back unchanged to continue,
    // and a restart ignores its value.
    ULONG index = restart ? 0 : *context;
    const auto& children = object->node.children;
    if (index >= children.size()) {
        if (returned) *returned = 0;
        return STATUS_NO_MORE_ENTRIES;
    }
    size_t want = single ? 1 : children.size() - index;
    // Find how many entries fit: the records (and one empty record ending the list) first, the
    // strings after them.
    size_t count = 0;
    size_t needed = 0;
    // Tries one entry more each time and keeps the last count that fits, because each entry adds
    // both a record and its strings.
    for (size_t n = 1; n <= want; ++n) {
        size_t bytes = (n + 1) * sizeof(DirectoryInformation);
        for (size_t k = 0; k < n; ++k) {
            const NtNode& c = children[index + k];
            bytes += (utf8ToUtf16(c.name).size() + 1) * 2 + (utf8ToUtf16(c.type).size() + 1) * 2;
        }
        if (bytes > length) {
            // When not even one entry fits, the size for that one is reported; otherwise the size
            // is that of the entries that fit.
            if (n == 1) needed = bytes;
            break;
        }
        count = n;
        needed = bytes;
    }
    if (returned) *returned = static_cast<ULONG>(needed);
    // Returns before the context moves, so a retry with a larger buffer starts at the same entry.
    if (count == 0 || !buffer) return STATUS_BUFFER_TOO_SMALL;
    // Also makes the empty record that ends the list.
    std::memset(buffer, 0, needed);
    auto* records = static_cast<DirectoryInformation*>(buffer);
    // The strings start behind the closing record, in the layout that the size was computed for.
    WCHAR* strings = reinterpret_cast<WCHAR*>(records + count + 1);
    for (size_t k = 0; k < count; ++k) {
        const NtNode& c = children[index + k];
        std::u16string name = utf8ToUtf16(c.name), type = utf8ToUtf16(c.type);
        putUnicode(&records[k].name, strings, name);
        strings += name.size() + 1;
        putUnicode(&records[k].typeName, strings, type);
        strings += type.size() + 1;
    }
    *context = static_cast<ULONG>(index + count);
    // With four children and room for two, the context becomes 2 and kMoreEntries is returned. A
    // single-entry query reports plain success even when entries remain, so its caller goes on
    // until STATUS_NO_MORE_ENTRIES.
    return (!single && index + count < children.size()) ? kMoreEntries : STATUS_SUCCESS;
}

// File-system controls complete at once: the status block is filled (for errors too, unlike a
// pending request) and the event, when given, is signalled.
NTSTATUS WINAPI NtFsControlFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK status,
                                ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize) {
    (void)apcRoutine;
    (void)apcContext;
    auto object = lookupHandleAs<IoObject>(file);
    if (!object) return kInvalidHandle;
    if (!status) return kInvalidParameter;
    char hex[16];
    // Fault rules see the control code as text with eight digits, so code 0x10 is "0x00000010".
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    DWORD injected = 0;
    // An injected fault's code is the status the call returns.
    if (injectFault("NtFsControlFile", hex, &injected)) return static_cast<NTSTATUS>(injected);
    DWORD returned = 0;
    NTSTATUS result = object->fsControl(code, in, inSize, out, outSize, &returned);
    status->Status = result;
    status->Information = returned;
    // Signalled whatever the result; a handle that is not an event is ignored.
    if (event)
        if (auto e = lookupHandleAs<EventObject>(event)) e->signalled = true;
    return result;
}

// Copies nothing: the string refers to the caller's text, which must outlive it.
void WINAPI RtlInitUnicodeString(PUNICODE_STRING s, const WCHAR* text) {
    if (!s) return;
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    // Keeps both sizes within a USHORT: 32766 characters give 65532 and 65534, while one more
    // would wrap MaximumLength to 0.
    if (n > 0x7FFE) n = 0x7FFE;
    s->Buffer = const_cast<WCHAR*>(text);
    s->Length = static_cast<USHORT>(n * 2);
    s->MaximumLength = text ? static_cast<USHORT>(n * 2 + 2) : 0;
}

BOOLEAN WINAPI RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Lengths are compared first, so the loop can index both buffers by one length.
    if (!a || !b || a->Length != b->Length) return FALSE;
    for (USHORT i = 0; i < a->Length / 2; ++i) {
        char16_t x = static_cast<char16_t>(a->Buffer[i]), y = static_cast<char16_t>(b->Buffer[i]);
        if (caseInsensitive) {
            x = upcase(x);
            y = upcase(y);
        }
        if (x != y) return FALSE;
    }
    return TRUE;
}

NTSTATUS WINAPI RtlStringFromGUID(const GUID& guid, PUNICODE_STRING out) {
    if (!out) return kInvalidParameter;
    // The text has 38 characters, 39 with the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    size_t n = std::strlen(text);
    // The caller owns this buffer and releases it with RtlFreeUnicodeString.
    WCHAR* buffer = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (!buffer) return kNoMemory;
    // Runs up to and including n, so the terminator is copied too.
    for (size_t i = 0; i <= n; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(n * 2);
    out->MaximumLength = static_cast<USHORT>(n * 2 + 2);
    return STATUS_SUCCESS;
}

// Only for buffers from malloc, such as those of RtlStringFromGUID; a string set by
// RtlInitUnicodeString points at memory it does not own. Clearing the fields makes a second call
// harmless.
void WINAPI RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (!s) return;
    std::free(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// The module is present on every machine, while exportExists limits its functions to NT. Elsewhere
// a caller gets a module handle, but GetProcAddress fails.
bool always(const Machine&) {
    return true;
}

// Windows 9x has an ntdll.dll too, but none of these entry points.
bool exportExists(const Machine& m, const char*) {
    return m.isNt();
}

// GetProcAddress matches these names exactly, and a new function can be looked up only once it is
// listed here.
const ModuleExport kExports[] = {
    {"NtClose", procAddress(&NtClose)},
    {"NtOpenSymbolicLinkObject", procAddress(&NtOpenSymbolicLinkObject)},
    {"NtQuerySymbolicLinkObject", procAddress(&NtQuerySymbolicLinkObject)},
    {"NtOpenDirectoryObject", procAddress(&NtOpenDirectoryObject)},
    {"NtQueryDirectoryObject", procAddress(&NtQueryDirectoryObject)},
    {"NtQueryObject", procAddress(&NtQueryObject)},
    {"NtFsControlFile", procAddress(&NtFsControlFile)},
    {"RtlInitUnicodeString", procAddress(&RtlInitUnicodeString)},
    {"RtlEqualUnicodeString", procAddress(&RtlEqualUnicodeString)},
    {"RtlStringFromGUID", procAddress(&RtlStringFromGUID)},
    {"RtlFreeUnicodeString", procAddress(&RtlFreeUnicodeString)},
};

const ModuleDefinition kNtdll = {"ntdll.dll", always, exportExists, kExports, sizeof kExports / sizeof kExports[0],
                                 true};
ModuleRegistration g_registration(&kNtdll);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
