// Last error, error mode, message texts and fault injection.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/EmulatedPc.h"
#include "emulation/Machine.h"

namespace Varno {
namespace Emulation {
namespace {

// Gives the emulated API its error reporting and lets tests make chosen calls fail. The last error
// is kept per thread, while the error mode, armed faults and call counters are shared by the
// process. API functions ask injectFault whether to fail; it updates the counters, picks at most
// one due fault and sets the last error. FormatMessageA picks a text from its caller or from the
// tables, expands it, then copies it into the caller's buffer or a new block.
thread_local DWORD t_lastError = 0;
UINT g_errorMode = 0;

// `remaining` is the number of matching calls until this fault is due, the failing one included.
// At 0 it is due and waits for its turn. `filter` limits the fault to calls whose subject contains
// it; an empty filter fits them all.
struct Fault {
    std::string function;
    unsigned remaining;
    DWORD error;
    std::string filter;
};

struct CallCounter {
    std::string function, filter;
    uint64_t count;
};

// Built on first use, so a call made while static objects of another file are being set up still
// finds a constructed list.
std::vector<CallCounter>& counters() {
    static std::vector<CallCounter> list;
    return list;
}

// Kept in arming order, which decides between two faults that are due on the same call.
std::vector<Fault>& faults() {
    static std::vector<Fault> list;
    return list;
}

bool containsNoCase(const std::string& text, const std::string& part) {
    // An empty part matches any text, which is how a fault or counter without a filter applies to
    // each call of its function.
    if (part.empty()) return true;
    std::string a = asciiLower(text), b = asciiLower(part);
    return a.find(b) != std::string::npos;
}

// The text holds no closing line break; FormatMessageA appends it after the lookup.
struct MessageRow {
    DWORD code;
    const char* text;
};

// The system's English texts, as FormatMessage gives them.
const MessageRow kWin32Messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {14, "Not enough storage is available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {24, "The program issued a command but the command length is incorrect."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {27, "The drive cannot find the sector requested."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1005, "The volume does not contain a recognized file system.\r\nPlease make sure that all required file "
           "system drivers are loaded and that the volume is not corrupted."},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1131, "A potential deadlock condition has been detected."},
    {1167, "The device is not connected."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1785, "The disk media is not recognized. It may not be formatted."},
    {1812, "The specified image file did not contain a resource section."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
};

// Consulted when the caller names ntdll.dll as the message module. These texts still pass through
// expandMessage, where `%h` is no known escape, so the `%hs` in one of them comes out unchanged.
const MessageRow kNtStatusMessages[] = {
    {0xC0000008u, "An invalid HANDLE was specified."},
    {0xC000000Du, "An invalid parameter was passed to a service or function."},
    {0xC0000017u, "{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to "
                  "complete the specified operation."},
    {0xC0000022u, "{Access Denied}\r\nA process has requested access to an object, but has not been granted "
                  "those access rights."},
    {0xC0000034u, "Object Name not found."},
    {0xC000013Au, "{Application Exit by CTRL+C}\r\nThe application terminated as a result of a CTRL+C."},
    {0xC0000135u, "{Unable To Locate Component}\r\nThis application has failed to start because %hs was not "
                  "found. Re-installing the application may fix this problem."},
    {0xC0000409u, "The system detected an overrun of a stack-based buffer in this application. This overrun "
                  "could potentially allow a malicious user to gain control of this application."},
};

const char* findMessage(const MessageRow* rows, size_t count, DWORD code) {
    // A linear search, so the tables need not be sorted; if a code stood twice, the first row
    // would win.
    for (size_t i = 0; i < count; ++i)
        if (rows[i].code == code) return rows[i].text;
    return nullptr;
}

// Expands the escapes and inserts of a message. Returns false when inserts are present but
// cannot be served (no argument array given).
bool expandMessage(const std::string& text, DWORD flags, void* arguments, std::string* out) {
    // This flag affects numbered inserts alone; escapes such as `%n` and `%t` are expanded either
    // way.
    bool ignore = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    bool array = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;
    // Just the full mask value has an effect here: line breaks found in the text become spaces.
    // Other widths do not wrap the text.
    DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK && (c == '\r' || c == '\n')) {
            // Takes CR LF as one break, so `a\r\nb` becomes `a b` with a single space.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out->push_back(' ');
            continue;
        }
        // A percent sign at the very end has nothing to escape and is kept as a plain character.
        if (c != '%' || i + 1 >= text.size()) {
            out->push_back(c);
            continue;
        }
        char n = text[i + 1];
        // `%0` ends the message at once and drops what follows, including the line break that
        // FormatMessageA appended to a table text.
        if (n == '0') return true;
        if (n >= '1' && n <= '9') {
            // Reads at most two digits: `%12` is insert 12, and `%123` is insert 12 followed by a
            // literal 3.
            size_t j = i + 1;
            int number = 0;
            while (j < text.size() && j < i + 3 && text[j] >= '0' && text[j] <= '9') number = number * 10 + (text[j++] - '0');
            // An insert without a format is a string, so `%1` equals `%1!s!`.
            std::string format = "s";
            size_t end = j;
            if (j < text.size() && text[j] == '!') {
                size_t close = text.find('!', j + 1);
                // Without a closing mark the default format stays, and the exclamation mark is
                // left as ordinary text.
                if (close != std::string::npos) {
                    format = text.substr(j + 1, close - j - 1);
                    end = close + 1;
                }
            }
            if (ignore) {
                // Copies the insert as written, its format included, so that a later pass could
                // still expand it.
                out->append(text, i, end - i);
            } else {
                // Inserts are served from an argument array alone; without one the caller reports
                // an invalid parameter.
                if (!array || !arguments) return false;
                // Inserts count from 1, the array from 0. The array carries no length, so the
                // caller must supply an entry for the highest insert number the text uses.
                DWORD_PTR value = static_cast<DWORD_PTR*>(arguments)[number - 1];
                // Bounds one expanded insert to 511 characters and a terminator; snprintf cuts off
                // the rest.
                char buffer[512];
                if (format.find('s') != std::string::npos) {
                    const char* s = reinterpret_cast<const char*>(value);
                    // The value is passed as data to a fixed format, so percent signs inside it
                    // are not interpreted. A null pointer gives an empty string.
                    std::snprintf(buffer, sizeof buffer, "%s", s ? s : "");
                } else {
                    // Printf-style integer formats; the Windows length prefixes change nothing here.
                    std::string spec = "%";
                    // Rebuilds the format from flags, digits and the dot. For `08lX` this keeps
                    // `08`; with `ll` and `X` it becomes `%08llX`, and the value 0x1F prints as
                    // `0000001F`. An asterisk is not kept, since it would make snprintf read an
                    // argument that is not passed.
                    for (char f : format)
                        if (std::strchr("-+ #0123456789.", f)) spec.push_back(f);
                    char conversion = format.empty() ? 'u' : format.back();
                    // An empty format or an unlisted conversion falls back to unsigned decimal, so
                    // the conversion always suits the integer passed below.
                    if (!std::strchr("diuxXoc", conversion)) conversion = 'u';
                    // A character conversion takes an int, so it must not get the `ll` prefix used
                    // for the other integers.
                    if (conversion == 'c') {
                        spec.push_back('c');
                        std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<int>(value));
                    } else {
                        spec += "ll";
                        spec.push_back(conversion);
                        std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<unsigned long long>(value));
                    }
                }
                out->append(buffer);
            }
            // `end` is the first character after the insert; the loop's own increment moves there.
            i = end - 1;
            continue;
        }
        switch (n) {
        case 'n': out->append("\r\n"); break;
        case 't': out->push_back('\t'); break;
        case 'b': out->push_back(' '); break;
        case 'r': out->push_back('\r'); break;
        case '%':
        case '.':
        case '!': out->push_back(n); break;
        default:
            // Not an escape (such as a C format left in the text): kept as it stands.
            out->push_back('%');
            out->push_back(n);
            break;
        }
        // Steps over the character after the percent sign; the loop increment steps over the
        // percent sign itself.
        ++i;
    }
    return true;
}

}  // namespace

// Writes the same per-thread value as SetLastError, so GetLastError sees errors set by the
// emulation and by the program alike.
void setError(DWORD code) {
    t_lastError = code;
}

// `pathForm` matters for ENOENT alone and tells a missing path from a missing file. Several host
// errors share one Win32 code, such as an exhausted quota and a full disk, so the result cannot be
// mapped back. Values not listed become ERROR_GEN_FAILURE.
DWORD errnoToWin32(int error, bool pathForm) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return pathForm ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return 17;  // ERROR_NOT_SAME_DEVICE
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EIO: return 1117;  // ERROR_IO_DEVICE
    case ELOOP: return ERROR_CANTOPEN;
    default: return ERROR_GEN_FAILURE;
    }
}

bool injectFault(const char* function, const std::string& subject, DWORD* code) {
    // Every armed fault counts this call, so "the 1st" and "the 2nd" call of one function mean
    // consecutive calls. A fault that comes due while another fires waits for the next call.
    for (CallCounter& c : counters())
        if (c.function == function && containsNoCase(subject, c.filter)) ++c.count;
    auto& list = faults();
    // The list size stands for "none due", as no valid index can equal it.
    size_t due = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        Fault& f = list[i];
        if (f.function != function || !containsNoCase(subject, f.filter)) continue;
        // Stops at 0, so a due fault that lost its turn stays due. If two faults are both armed
        // for the first call, the earlier one fires on call 1 and the other on call 2.
        if (f.remaining > 0) --f.remaining;
        if (f.remaining == 0 && due == list.size()) due = i;
    }
    if (due == list.size()) return false;
    // Copied before the erase, which destroys the entry. Each fault fires once and is then gone.
    DWORD error = list[due].error;
    list.erase(list.begin() + static_cast<long>(due));
    setError(error);
    if (code) *code = error;
    return true;
}

// `nth` counts matching calls from the moment of arming, starting at 1; 0 is taken as 1. With 3,
// two matching calls pass and the third fails.
void failCall(const std::string& function, unsigned nth, uint32_t error, const std::string& filter) {
    faults().push_back(Fault{function, nth == 0 ? 1 : nth, error, filter});
}

// Drops the counters along with the faults, so a count that is still needed must be read first.
void clearFaults() {
    faults().clear();
    counters().clear();
}

// Counting starts here at zero; earlier calls are not included. Calls that an injected fault makes
// fail are counted too, since injectFault counts before it looks for a fault.
void countCalls(const std::string& function, const std::string& filter) {
    counters().push_back(CallCounter{function, filter, 0});
}

// The filter must equal the one given to countCalls, case included, although calls are matched by
// substring without case. An unregistered pair gives 0, the same as a registered pair without
// calls.
uint64_t countedCalls(const std::string& function, const std::string& filter) {
    for (const CallCounter& c : counters())
        if (c.function == function && c.filter == filter) return c.count;
    return 0;
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD code) {
    t_lastError = code;
}

// Returns the mode it replaces, so a caller can put it back later.
UINT SetErrorMode(UINT mode) {
    UINT previous = g_errorMode;
    g_errorMode = mode;
    return previous;
}

UINT GetErrorMode() {
    return g_errorMode;
}

HLOCAL LocalFree(HLOCAL memory) {
    // Pairs with the malloc in FormatMessageA, so a message block allocated there is released
    // here. Null is accepted, and the null result signals success.
    std::free(memory);
    return nullptr;
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments) {
    std::string text;
    // The caller's text takes precedence over the tables. It needs no message or language ID and
    // gets no line break appended.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            setError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = static_cast<const char*>(source);
    } else {
        // The low 10 bits hold the primary language: 0x0409 gives 0x09, English, whatever the
        // sublanguage. Other languages are refused, as the tables hold English texts.
        WORD primary = static_cast<WORD>(languageId & 0x3FF);
        if (primary != LANG_NEUTRAL && primary != LANG_ENGLISH) {
            setError(1815);  // ERROR_RESOURCE_LANG_NOT_FOUND
            return 0;
        }
        const char* found = nullptr;
        if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source) {
            HMODULE ntdll = GetModuleHandleA("ntdll.dll");
            // A module other than ntdll yields no text of its own; the lookup then depends on the
            // system flag below.
            if (ntdll && source == ntdll)
                found = findMessage(kNtStatusMessages, sizeof kNtStatusMessages / sizeof kNtStatusMessages[0], messageId);
        }
        // With both flags set, the system table is the fallback for codes the module table lacks.
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM))
            found = findMessage(kWin32Messages, sizeof kWin32Messages / sizeof kWin32Messages[0], messageId);
        if (!found) {
            setError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        text = std::string(found) + "\r\n";
    }
    std::string out;
    if (!expandMessage(text, flags, arguments, &out)) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode `buffer` is really the address of a pointer that receives the new block, so
        // null is refused before anything is allocated.
        if (!buffer) {
            setError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // `size` is a minimum here: a 10-character text with size 64 gets 64 bytes, with size 0 it
        // gets 11. The caller owns the block and frees it with LocalFree.
        size_t bytes = out.size() + 1 < size ? size : out.size() + 1;
        char* block = static_cast<char*>(std::malloc(bytes));
        if (!block) {
            setError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, out.c_str(), out.size() + 1);
        *reinterpret_cast<LPSTR*>(buffer) = block;
        return static_cast<DWORD>(out.size());
    }
    // The terminator needs room too: a 10-character text needs size 11. A short buffer is left
    // unwritten, and the returned length leaves the terminator out.
    if (!buffer || out.size() + 1 > size) {
        setError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<DWORD>(out.size());
}
