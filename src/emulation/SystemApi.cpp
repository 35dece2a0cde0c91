// Versions, process identity, user interface and debugger output, and file version resources.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// Answers version, process and message calls from the configured machine and the host process.
// Version numbers come from machine(), ids come from the host, and message text goes to stderr.
// For file versions, GetFileVersionInfoSizeA and GetFileVersionInfoA each read the whole image
// through readHostFile and cut out its version block with versionResource; VerQueryValueA then
// walks that block with parseNode. A caller has to ask for the size first, because VerQueryValueA
// writes into the buffer behind the block.
uint32_t le16(const std::string& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint32_t>(static_cast<unsigned char>(b[at]) |
                                                      (static_cast<unsigned char>(b[at + 1]) << 8))
                              : 0;
}

// Like le16, yields 0 when the bytes lie outside the image, so versionResource can read header
// fields first and let its signature, magic and count tests reject a short file.
uint32_t le32(const std::string& b, size_t at) {
    return at + 4 <= b.size() ? le16(b, at) | (le16(b, at + 2) << 16) : 0;
}

// The RT_VERSION resource of a PE image, or "" with the error that says why there is none.
std::string versionResource(const std::string& image, DWORD* error) {
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (image.size() < 0x40 || le16(image, 0) != IMAGE_DOS_SIGNATURE) return std::string();
    size_t pe = le32(image, 0x3C);
    // The 24 bytes are the 4-byte signature and the 20-byte file header; the optional header
    // follows them.
    if (pe + 24 > image.size() || le32(image, pe) != IMAGE_NT_SIGNATURE) return std::string();
    size_t sections = le16(image, pe + 6);
    size_t optionalSize = le16(image, pe + 20);
    size_t optional = pe + 24;
    uint32_t magic = le16(image, optional);
    // The 64-bit optional header (magic 0x20B) has wider fields, so its directory table starts at
    // 112 instead of 96, with the entry count in the four bytes before it.
    size_t directories = optional + (magic == 0x20B ? 112 : 96);
    if (magic != 0x10B && magic != 0x20B) return std::string();
    size_t directoryCount = le32(image, optional + (magic == 0x20B ? 108 : 92));
    // The resource directory has index 2, so at least three entries must exist before its slot
    // means anything.
    if (directoryCount < 3) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return std::string();
    }
    uint32_t resourceRva = le32(image, directories + 2 * 8);
    if (resourceRva == 0) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return std::string();
    }
    // Section headers start after the optional header by its declared size, not by a fixed one, as
    // the number of directories varies.
    size_t table = optional + optionalSize;
    // Maps an RVA to a file position through the section that contains it. With a section at RVA
    // 0x5000 and raw data at 0x2200, RVA 0x5010 gives 0x2210. Only the start is checked against
    // the file size; the caller must check the end.
    auto fileOffset = [&](uint32_t rva, size_t* out) {
        for (size_t i = 0; i < sections; ++i) {
            size_t s = table + i * 40;
            uint32_t va = le32(image, s + 12), rawSize = le32(image, s + 16), raw = le32(image, s + 20);
            uint32_t virtualSize = le32(image, s + 8);
            // Either size may be the larger one: raw data is padded to the file alignment, and the
            // virtual size can include a zero-filled tail.
            uint32_t span = virtualSize > rawSize ? virtualSize : rawSize;
            if (rva >= va && rva < va + span) {
                *out = raw + (rva - va);
                return *out < image.size();
            }
        }
        return false;
    };
    size_t root = 0;
    if (!fileOffset(resourceRva, &root)) return std::string();
    // Three levels: type, name, language. The first entry of each level below the type is taken.
    auto findEntry = [&](size_t directory, bool byId, uint32_t id, uint32_t* value) {
        // Named entries come first in a directory and those with ids follow, so one loop over the
        // sum sees both kinds.
        size_t named = le16(image, directory + 12), ids = le16(image, directory + 14);
        for (size_t i = 0; i < named + ids; ++i) {
            size_t e = directory + 16 + i * 8;
            if (e + 8 > image.size()) return false;
            uint32_t name = le32(image, e);
            // A set top bit marks a name given as a string, which can never match a numeric id.
            if (!byId || (!(name & 0x80000000u) && name == id)) {
                *value = le32(image, e + 4);
                return true;
            }
        }
        return false;
    };
    uint32_t value = 0;
    // Type 16 is RT_VERSION. The top bit of the value says that it leads to another directory; the
    // other bits are an offset from the resource root, not from the current directory.
    if (!findEntry(root, true, 16, &value) || !(value & 0x80000000u)) return std::string();
    size_t level = root + (value & 0x7FFFFFFFu);
    if (!findEntry(level, false, 0, &value) || !(value & 0x80000000u)) return std::string();
    level = root + (value & 0x7FFFFFFFu);
    // At the language level the bit must be clear, since the value now has to lead to a data
    // entry.
    if (!findEntry(level, false, 0, &value) || (value & 0x80000000u)) return std::string();
    size_t dataEntry = root + value;
    // The data entry holds an RVA, unlike the offsets above it, so it goes through fileOffset
    // again.
    uint32_t dataRva = le32(image, dataEntry), dataSize = le32(image, dataEntry + 4);
    size_t data = 0;
    // Six bytes are the three words that open a version block. The minimum also keeps a successful
    // result from being empty, which the callers take as failure.
    if (!fileOffset(dataRva, &data) || data + dataSize > image.size() || dataSize < 6) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return std::string();
    }
    *error = ERROR_SUCCESS;
    return image.substr(data, dataSize);
}

// Loads a whole file named by an ANSI path. On failure the reason goes to error and not to
// setError, which is left to the exported functions.
bool readHostFile(LPCSTR file, std::string* content, DWORD* error) {
    ResolvedPath r;
    if (!file) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!resolvePath(ansiToUtf8(file), &r, error)) return false;
    if (!r.exists || r.isDirectory) {
        *error = r.exists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return false;
    }
    std::ifstream in(r.hostPath, std::ios::binary);
    if (!in) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A version block: wLength, wValueLength, wType, a UTF-16 key, padding, the value, children.
struct VersionNode {
    size_t offset, length, valueOffset, valueLength;
    bool text;
    std::u16string key;
};

// Reads the header of the node at offset at and finds its value, without descending into children.
// Offsets count from the start of the block, and limit is the end of the readable range.
bool parseNode(const BYTE* block, size_t limit, size_t at, VersionNode* node) {
    if (at + 6 > limit) return false;
    node->offset = at;
    node->length = block[at] | (block[at + 1] << 8);
    node->valueLength = block[at + 2] | (block[at + 3] << 8);
    node->text = (block[at + 4] | (block[at + 5] << 8)) == 1;
    // A length of at least 6 also guarantees that the sibling walk in VerQueryValueA moves forward
    // and ends.
    if (node->length < 6 || at + node->length > limit) return false;
    size_t p = at + 6;
    node->key.clear();
    while (p + 1 < at + node->length) {
        char16_t c = static_cast<char16_t>(block[p] | (block[p + 1] << 8));
        p += 2;
        if (!c) break;
        node->key.push_back(c);
    }
    // Values are aligned to 4 bytes from the block start. The root key VS_VERSION_INFO takes 32
    // bytes with its terminator, so 6 + 32 = 38 becomes 40.
    p = (p + 3) & ~static_cast<size_t>(3);
    node->valueOffset = p;
    // Text nodes count their value in UTF-16 units, binary nodes in bytes.
    size_t valueBytes = node->text ? node->valueLength * 2 : node->valueLength;
    if (p + valueBytes > at + node->length) node->valueLength = 0;
    return true;
}

}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    // A larger structure passes this test too, but only the fields of the basic one are filled.
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        setError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const Machine& m = machine();
    info->dwMajorVersion = m.majorVersion;
    info->dwMinorVersion = m.minorVersion;
    // Windows 9x keeps the version in the high word of the build number.
    info->dwBuildNumber = m.is9x() ? ((m.majorVersion << 24) | (m.minorVersion << 16) | m.buildNumber) : m.buildNumber;
    info->dwPlatformId = m.platformId;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    std::strncpy(info->szCSDVersion, m.servicePack.c_str(), sizeof info->szCSDVersion - 1);
    return TRUE;
}

// Packs major into the low byte and minor into the next. NT 5.1 build 2600 gives 0x0A280105,
// Windows 98 (4.10) gives 0xC0000A04.
DWORD GetVersion() {
    const Machine& m = machine();
    DWORD low = (m.minorVersion << 8) | m.majorVersion;
    if (m.isNt()) return (m.buildNumber << 16) | low;
    // 9x sets the top bit; only Windows 95 also reports its build.
    return 0xC0000000u | (m.minorVersion == 0 ? (m.buildNumber & 0x3FFF) << 16 : 0) | low;
}

DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle) {
    if (handle) *handle = 0;
    std::string image;
    DWORD error = 0;
    if (!readHostFile(file, &image, &error)) {
        setError(error);
        return 0;
    }
    std::string resource = versionResource(image, &error);
    if (resource.empty()) {
        setError(error);
        return 0;
    }
    // Room for the block and, behind it, the ANSI copies of its texts.
    return static_cast<DWORD>(resource.size() * 2);
}

BOOL GetFileVersionInfoA(LPCSTR file, DWORD, DWORD size, LPVOID data) {
    std::string image;
    DWORD error = 0;
    if (!data || !readHostFile(file, &image, &error)) {
        setError(data ? error : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string resource = versionResource(image, &error);
    if (resource.empty()) {
        setError(error);
        return FALSE;
    }
    // A smaller buffer gets a truncated block and still succeeds; in a larger one the rest stays
    // zero.
    size_t n = resource.size() < size ? resource.size() : size;
    std::memset(data, 0, size);
    std::memcpy(data, resource.data(), n);
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE* base = static_cast<const BYTE*>(block);
    VersionNode node;
    if (!parseNode(base, 0xFFFF, 0, &node)) return FALSE;
    // The length of the root bounds each child parsed below it.
    size_t total = node.length;
    std::string path = subBlock;
    size_t i = 0;
    // Descends one node per path component. A path of backslashes alone has none, so the answer is
    // the value of the root itself.
    while (i < path.size()) {
        while (i < path.size() && path[i] == '\\') ++i;
        if (i >= path.size()) break;
        size_t end = path.find('\\', i);
        if (end == std::string::npos) end = path.size();
        std::u16string key = upcase(utf8ToUtf16(codePageToUtf8(CP_ACP, path.substr(i, end - i))));
        i = end;
        // Children start behind the value, again aligned: a root value at 40 with 52 bytes puts
        // the first child at 92.
        size_t child = node.valueOffset + (node.text ? node.valueLength * 2 : node.valueLength);
        child = (child + 3) & ~static_cast<size_t>(3);
        bool found = false;
        VersionNode c;
        while (child < node.offset + node.length && parseNode(base, total, child, &c)) {
            if (upcase(c.key) == key) {
                found = true;
                break;
            }
            // A node's length leaves out the padding behind it, so a child at 92 with length 70 is
            // followed by one at 164.
            child = (child + c.length + 3) & ~static_cast<size_t>(3);
        }
        if (!found) {
            setError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        node = c;
    }
    if (node.text) {
        // Texts are UTF-16 in the block; the ANSI caller gets a copy from the room behind it.
        BYTE* copy = const_cast<BYTE*>(base) + total + (node.valueOffset - 0);
        std::u16string text;
        // Stops at the first NUL, so a terminator counted in valueLength is not copied twice.
        for (size_t k = 0; k < node.valueLength; ++k) {
            char16_t c = static_cast<char16_t>(base[node.valueOffset + 2 * k] | (base[node.valueOffset + 2 * k + 1] << 8));
            if (!c) break;
            text.push_back(c);
        }
        std::string ansi = utf8ToAnsi(utf16ToUtf8(text));
        std::memcpy(copy, ansi.c_str(), ansi.size() + 1);
        *buffer = copy;
        if (length) *length = static_cast<UINT>(ansi.size() + 1);
        return TRUE;
    }
    *buffer = const_cast<BYTE*>(base) + node.valueOffset;
    if (length) *length = static_cast<UINT>(node.valueLength);
    return node.valueLength > 0 ? TRUE : FALSE;
}

// Opens no window and waits for nobody: the answer is IDOK whatever buttons were asked for.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "Error", text ? text : "");
    std::fflush(stderr);
    return IDOK;
}

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

// A constant pseudo handle, as on Windows; nothing is allocated for it.
HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

// _exit skips atexit handlers and static destructors and does not flush stdio, hence the flush
// before it.
void ExitProcess(UINT code) {
    std::fflush(nullptr);
    _exit(static_cast<int>(code));
}
