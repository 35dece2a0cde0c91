// Inside the emulated PC: the machine description, the handle table, path mapping and the
// registration points that let further pieces (devices, modules, machine-file sections) plug in.
// Only src/emulation includes this header.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/win32api.h"

namespace Varno {
namespace Emulation {

// ---- text -------------------------------------------------------------------------------------

// Windows paths and names are kept as UTF-8 inside the emulation; the ANSI and wide entry points
// convert at the door.
std::u16string utf8ToUtf16(const std::string& text);
// utf8ToUtf16(text).size(), without the string for plain ASCII.
size_t utf16Length(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
std::string codePageToUtf8(UINT codePage, const std::string& bytes);
// Characters the page lacks become '?'; `lossy` (when given) tells whether that happened.
std::string utf8ToCodePage(UINT codePage, const std::string& text, bool* lossy = nullptr);
std::string ansiToUtf8(const char* text);
std::string utf8ToAnsi(const std::string& text);
std::string wideToUtf8(const WCHAR* text);
// Upper case of one UCS-2 unit, as the case-insensitive name comparison of Windows uses it.
char16_t upcase(char16_t c);
std::u16string upcase(const std::u16string& text);
bool equalsNoCase(const std::string& a, const std::string& b);
std::string trimBlanks(const std::string& text);
// "file:line: message", the form every error in a machine or registry file takes.
std::string lineError(const std::string& file, int line, const std::string& message);
std::string asciiLower(std::string text);
bool isKnownCodePage(UINT codePage);

// ---- the machine ------------------------------------------------------------------------------

struct DriveConfig {
    char letter = 0;        // 'A'..'Z'
    std::string hostRoot;   // absolute host directory, without a trailing '/' (except "/")
    std::string label;
    uint32_t serial = 0;
    UINT type = DRIVE_FIXED;
    std::string fileSystem;
    // A drive on a range of emulated disk `disk` (no host directory): primary entry
    // `partition` (1..4) of its table, or `count` sectors from `start`.
    int disk = -1;
    unsigned partition = 0;
    uint64_t start = 0, count = 0;
    bool onDisk() const { return disk >= 0; }
};

struct RegistryValue {
    std::string name;  // "" is the default value
    DWORD type = REG_NONE;
    // REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ hold UTF-8 text (multi: strings each ending in NUL);
    // every other type holds its raw bytes.
    std::string data;
};

struct RegistryKey {
    std::string name;
    std::vector<std::unique_ptr<RegistryKey>> subkeys;  // kept sorted by upper-case name
    std::vector<RegistryValue> values;

    RegistryKey* find(const std::string& child) const;
    RegistryKey* obtain(const std::string& child);
    void remove(const std::string& child);
    RegistryValue* findValue(const std::string& valueName);
};

// HKEY_CLASSES_ROOT .. HKEY_CURRENT_CONFIG, by the low bits of the predefined handle.
struct Registry {
    RegistryKey hives[6];
};

struct Machine {
    std::string source;  // machine file path, or "" for the default host
    std::string baseDirectory;

    // Version
    DWORD majorVersion = 5, minorVersion = 1, buildNumber = 2600;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    std::string servicePack = "Service Pack 3";
    bool isNt() const { return platformId == VER_PLATFORM_WIN32_NT; }
    bool is9x() const { return platformId == VER_PLATFORM_WIN32_WINDOWS; }

    UINT ansiCodePage = 1252, oemCodePage = 437;

    // Windows paths (UTF-8)
    std::string commonAppData, appData, programFiles;
    std::string modulePath, tempPath, currentDirectory, windowsDirectory, systemDirectory;

    std::vector<DriveConfig> drives;  // sorted by letter
    std::shared_ptr<Registry> registry;

    bool timeZoneSet = false;
    LONG timeZoneBias = 0;  // minutes, UTC = local + bias
    std::string timeZoneName;

    uint64_t freePhysicalMemory = 0;  // 0: the host's own figure
    std::map<std::string, std::string> environment;  // upper-case names

    // Every section and key of the machine file (lower-case section and key names), so that
    // registered sections can read their own keys.
    std::map<std::string, std::map<std::string, std::string>> sections;

    const DriveConfig* drive(char letter) const;
};

// Reads a .reg text ("REGEDIT4" or version 5.00, UTF-16 or 8-bit) into `out`; errors name the
// file and line.
bool parseRegistryText(const std::string& text, const std::string& fileName, UINT ansiCodePage, Registry* out,
                       std::string* error);
Machine defaultHost();

// The running emulated PC, set up on first use (VARNO_MACHINE, or the default host).
Machine& machine();
// Changes whenever another machine is loaded, so that state kept about one is not used for the next.
unsigned machineGeneration();
std::string machineSectionValue(const std::string& section, const std::string& key);

// A machine-file section that another file of the emulation understands. `check` sees each key
// (lower case) and value and returns "" or the problem; the values are kept in Machine::sections.
struct MachineSectionRegistration {
    typedef std::string (*Check)(const std::string& key, const std::string& value);
    MachineSectionRegistration(const char* name, Check check);
};

// ---- errors and faults ------------------------------------------------------------------------

void setError(DWORD code);
DWORD errnoToWin32(int error, bool pathForm = false);
// True when an injected fault hits this call; the last error is then set (and `code` filled,
// for the calls that return their error instead).
bool injectFault(const char* function, const std::string& subject = std::string(), DWORD* code = nullptr);

// ---- handles ----------------------------------------------------------------------------------

class KernelObject {
public:
    virtual ~KernelObject();
    // CloseHandle closes most objects; search handles belong to FindClose.
    virtual bool closedByCloseHandle() const { return true; }
    // What the filter of an injected fault on CloseHandle sees of the object.
    virtual std::string faultSubject() const { return std::string(); }
};

HANDLE insertHandle(const std::shared_ptr<KernelObject>& object);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}
bool removeHandle(HANDLE handle);
void closeAllHandles();

class FindObjectBase : public KernelObject {
public:
    bool closedByCloseHandle() const override { return false; }
};

class EventObject : public KernelObject {
public:
    bool manualReset = false;
    bool signalled = false;
};

enum class RangeLock { Shared, Exclusive, Release };

// Something ReadFile/WriteFile/DeviceIoControl reach: a file (FileObject), or a device of the machine.
class IoObject : public KernelObject {
public:
    std::string faultSubject() const override { return path; }

    std::string path;  // as opened (UTF-8), for fault filters
    DWORD access = 0;
    DWORD flags = 0;
    uint64_t position = 0;
    // Held while this handle may write an emulated disk's image (see lockImageForWriting).
    std::shared_ptr<void> writerLock;

    bool overlapped() const { return (flags & FILE_FLAG_OVERLAPPED) != 0; }
    bool canRead() const;
    bool canWrite() const;

    // Each returns a Win32 error code, 0 on success.
    virtual DWORD readAt(uint64_t offset, void* buffer, DWORD size, DWORD* done);
    virtual DWORD writeAt(uint64_t offset, const void* buffer, DWORD size, DWORD* done);
    virtual DWORD getSize(uint64_t* size);
    virtual DWORD setSize(uint64_t size);
    virtual DWORD flush();
    virtual DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned);
    // The same control as NtFsControlFile sends it, answered with an NT status; by default
    // through ioControl.
    virtual NTSTATUS fsControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
    // ERROR_HANDLE_EOF at the end of a device is reported by the device itself.

    // Whether a transfer of `size` bytes at `offset` may be tried at all (ERROR_INVALID_PARAMETER
    // when not); devices take any.
    virtual DWORD checkTransfer(uint64_t offset, DWORD size) const;
    // A byte-range lock of LockFileEx/UnlockFileEx; objects without locks answer
    // ERROR_INVALID_FUNCTION, whatever the range.
    virtual DWORD lockRange(uint64_t start, uint64_t length, RangeLock kind, bool wait);
};

// A file or directory, of a host drive (HostFile) or of a partition drive (PartitionFileObject):
// it has times and information, which devices lack (their handles are invalid for those calls).
class FileObject : public IoObject {
public:
    // Without buffering, files move whole sectors at sector offsets only.
    DWORD checkTransfer(uint64_t offset, DWORD size) const override;
    virtual DWORD getTimes(FILETIME* creation, FILETIME* access, FILETIME* write) = 0;
    virtual DWORD setTimes(const FILETIME* creation, const FILETIME* access, const FILETIME* write) = 0;
    // Clears the whole structure, then fills every field the file knows.
    virtual DWORD information(BY_HANDLE_FILE_INFORMATION* info) = 0;
};

// "\\.\NAME" devices: each opener is asked in turn; the first that knows the name answers.
// `name` is what follows "\\.\" (case as given). Return null with *error 0 for "not mine".
typedef std::shared_ptr<IoObject> (*DeviceOpener)(const std::string& name, DWORD access, DWORD* error);
struct DeviceRegistration {
    explicit DeviceRegistration(DeviceOpener opener);
};

// Any path whose last component is NUL, with or without an extension, names the NUL device.
bool isNulName(const std::string& windowsPath);
std::shared_ptr<IoObject> makeNullDevice();

// ---- paths ------------------------------------------------------------------------------------

struct ResolvedPath {
    std::string windowsPath;  // full, normalised: "C:\DIR\file.txt" (UTF-8)
    char drive = 0;
    std::string hostPath;     // where it lives on the host
    bool exists = false;
    bool isDirectory = false;
    bool atRoot = false;      // the path is the drive's root
    struct stat status {};    // host drives: what the host said of hostPath, when it exists
    // Drives on emulated disks: the components below the root (hostPath stays empty), and
    // the entry found, when it exists.
    bool onDisk = false;
    std::vector<std::string> parts;
    DWORD attributes = 0;

    // An existing host file or directory the host's permissions make read-only, as Windows
    // shows it (FILE_ATTRIBUTE_READONLY).
    bool hostReadOnly() const { return exists && !(status.st_mode & S_IWUSR); }
};

// Normalises a Windows path (drive letters, both separators, "." and "..", relative to the
// current directory) without touching the host. UNC paths are kept ("\\server\share\...").
// Returns false with a Win32 error for names that are not paths at all.
bool fullWindowsPath(const std::string& path, std::string* full, DWORD* error);
// Maps a path onto the host: each component is looked up case-insensitively. Fails with
// ERROR_PATH_NOT_FOUND when a directory on the way is missing, ERROR_BAD_NETPATH for network
// paths, ERROR_INVALID_NAME for characters Windows refuses.
bool resolvePath(const std::string& path, ResolvedPath* out, DWORD* error, bool allowWildcards = false);
// The Windows form of a host path when some drive holds it ("Z:\tmp" for "/tmp"), else "".
std::string hostToWindowsPath(const std::string& hostPath);
bool isDevicePath(const std::string& path, std::string* deviceName);
// resolvePath that puts its error into the last error.
bool resolveOrSetError(const std::string& path, ResolvedPath* out);
// An existing directory, else FALSE with ERROR_FILE_NOT_FOUND or ERROR_DIRECTORY set.
bool resolveDirectory(const std::string& path, ResolvedPath* out);

// Attributes that the host cannot keep (hidden, system, archive...), per host path.
DWORD storedAttributes(const std::string& hostPath, bool isDirectory);
void storeAttributes(const std::string& hostPath, DWORD attributes);
void forgetAttributes(const std::string& hostPath);
void moveAttributes(const std::string& from, const std::string& to);
DWORD hostAttributes(const std::string& hostPath, DWORD* error);
// The same from what stat said of the path (`st`) and whether the path itself is a link.
DWORD hostAttributesOf(const std::string& hostPath, const struct stat& st, bool link);
bool isHostLink(const std::string& hostPath);

// ---- short names ------------------------------------------------------------------------------

bool isValidShortName(const std::string& name);
// The 8.3 alias of every entry of a host directory whose name is not a valid 8.3 name.
std::map<std::string, std::string> shortNameAliases(const std::string& hostDirectory);
// The same for the names given (a directory's, without "." and "..").
std::map<std::string, std::string> shortNameAliasesOf(const std::vector<std::string>& names);
// The names in a host directory, without "." and ".."; false when it cannot be read.
bool hostNames(const std::string& hostDirectory, std::vector<std::string>* names);

// ---- modules ----------------------------------------------------------------------------------

struct ModuleExport {
    const char* name;
    FARPROC address;
};

struct ModuleDefinition {
    const char* name;  // "ntdll.dll"
    // Whether the module exists on this machine, and which of its exports do.
    bool (*present)(const Machine& machine);
    bool (*hasExport)(const Machine& machine, const char* exportName);  // null: all exist
    const ModuleExport* exports;
    size_t exportCount;
    bool loadedAtStart;  // mapped into every process (kernel32, ntdll)
};

struct ModuleRegistration {
    explicit ModuleRegistration(const ModuleDefinition* definition);
};

template <class F>
FARPROC procAddress(F function) {
    // Through the generic function pointer type, which may stand for any function.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// ---- overlapped requests ----------------------------------------------------------------------

void completeOverlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes, bool heldAllowed, HANDLE file);
bool finishHeldRequestsOf(HANDLE event);
// Lets held ASPI requests posting to `event` advance by a wait of `milliseconds` (EmulatedAspi).
void waitHeldAspiRequestsOf(HANDLE event, DWORD milliseconds);

}  // namespace Emulation
}  // namespace Varno
