#include "platform/CommandHost.h"

#include <cctype>
#include <cstring>

#include "platform/TextEncoding.h"
#include "os/win32api.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#endif

namespace Varno {
namespace Win32 {

namespace {

std::string lowerTrimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string out = text.substr(begin, end - begin);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

#if defined(_WIN32)

// Standard output and error on a console go through a pipe to a thread that hands whole UTF-8
// characters to WriteConsoleW: the C library's own console writes would take the bytes for the
// console's code page. One pipe serves both streams, so that they keep the order they were written in.
struct ConsoleRelay {
    HANDLE console = INVALID_HANDLE_VALUE;
    HANDLE readEnd = nullptr;
    HANDLE thread = nullptr;
    CRITICAL_SECTION writing;
};
ConsoleRelay* g_relay = nullptr;

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// How many leading bytes of `bytes` are whole UTF-8 sequences (a cut one waits for the next read).
size_t wholeCharacters(const std::string& bytes) {
    size_t n = bytes.size();
    size_t i = n;
    for (unsigned back = 0; i > 0 && back < 4; ++back) {
        const unsigned char b = static_cast<unsigned char>(bytes[i - 1]);
        if ((b & 0xC0) != 0x80) {
            const size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
            return n - (i - 1) >= length ? n : i - 1;
        }
        --i;
    }
    return n;
}

void writeConsole(HANDLE console, const std::string& utf8) {
    const WString wide = Utilities::utf8ToUtf16(utf8);
    size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
        if (!WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) return;
        done += written;
    }
}

DWORD WINAPI relayToConsole(LPVOID parameter) {
    ConsoleRelay& relay = *static_cast<ConsoleRelay*>(parameter);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(relay.readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        EnterCriticalSection(&relay.writing);
        pending.append(buffer, got);
        const size_t whole = wholeCharacters(pending);
        writeConsole(relay.console, pending.substr(0, whole));
        pending.erase(0, whole);
        LeaveCriticalSection(&relay.writing);
    }
    if (!pending.empty()) writeConsole(relay.console, pending);
    return 0;
}

// Whatever was written so far has reached the console.
void drainRelay() {
    if (!g_relay) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(g_relay->readEnd, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
        Sleep(1);
    }
    EnterCriticalSection(&g_relay->writing);
    LeaveCriticalSection(&g_relay->writing);
}

void endRelay() {
    if (!g_relay) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // The reader sees the end of the pipe once no descriptor holds its write end.
    _close(1);
    _close(2);
    WaitForSingleObject(g_relay->thread, INFINITE);
}

void startRelay() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    const bool outConsole = isConsole(out), errConsole = isConsole(err);
    if (!outConsole && !errConsole) return;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return;
    }
    // The C library closes the handles that the descriptors leave: the relay keeps its own.
    HANDLE console = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), outConsole ? out : err, GetCurrentProcess(), &console, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        _close(fd);
        CloseHandle(readEnd);
        return;
    }
    ConsoleRelay* relay = new ConsoleRelay;
    relay->console = console;
    relay->readEnd = readEnd;
    InitializeCriticalSection(&relay->writing);
    std::fflush(stdout);
    std::fflush(stderr);
    if (outConsole) _dup2(fd, 1);
    if (errConsole) _dup2(fd, 2);
    _close(fd);
    relay->thread = CreateThread(nullptr, 0, relayToConsole, relay, 0, nullptr);
    if (!relay->thread) {
        // Nothing would read the pipe: back to the console as it was.
        const int restored = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_BINARY);
        if (outConsole) _dup2(restored, 1);
        if (errConsole) _dup2(restored, 2);
        _close(restored);
        return;
    }
    g_relay = relay;
    // Each call reaches the console at once, so that a prompt is seen before the answer is read.
    if (outConsole) std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::atexit(endRelay);
}

#endif

}  // namespace

#if defined(_WIN32)

std::vector<std::string> commandArguments(int argc, char** argv) {
    // Lines end in LF, as on the other hosts; `cat` writes the file's own bytes.
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    startRelay();
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (!wide) {
        arguments.assign(argv, argv + argc);
        return arguments;
    }
    for (int i = 0; i < count; ++i) arguments.push_back(Utilities::utf16ToUtf8(WString(wide[i])));
    LocalFree(wide);
    return arguments;
}

std::string commandTextCodeset() { return std::string(); }

bool convertCodeset(const std::string&, const std::string&, const std::string&, std::string&, bool) { return false; }

bool machineFilesSupported() { return false; }

bool loadMachineFile(const std::string&, std::string* error) {
    if (error) *error = "there are no machine files on Windows: paths are this PC's own";
    return false;
}

std::FILE* openCommandFile(const std::string& path, const char* mode) {
    return _wfopen(reinterpret_cast<const wchar_t*>(Utilities::utf8ToUtf16(path).c_str()),
                   reinterpret_cast<const wchar_t*>(Utilities::utf8ToUtf16(mode).c_str()));
}

ConsoleAnswer askConsole(const std::string& question) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!isConsole(input)) return ConsoleAnswer::noConsole;
    drainRelay();
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) return ConsoleAnswer::noConsole;
    writeConsole(output, question);
    CloseHandle(output);
    WString line;
    for (;;) {
        WCHAR buffer[128];
        DWORD got = 0;
        if (!ReadConsoleW(input, buffer, 128, &got, nullptr) || got == 0) break;
        line.append(buffer, got);
        if (line.find(L'\n') != WString::npos || line.find(L'\r') != WString::npos || line.size() > 4096) break;
    }
    const std::string answer = lowerTrimmed(Utilities::utf16ToUtf8(line));
    return answer == "y" || answer == "yes" ? ConsoleAnswer::yes : ConsoleAnswer::no;
}

#else

namespace {
std::string g_codeset;
}

std::vector<std::string> commandArguments(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    // The C locale's ASCII is taken as UTF-8 as well, so that scripts that set LC_ALL=C still
    // name non-ASCII files the way they were written.
    const bool utf8 = !codeset || !std::strcmp(codeset, "UTF-8") || !std::strcmp(codeset, "utf8") ||
                      !std::strcmp(codeset, "ANSI_X3.4-1968") || !std::strcmp(codeset, "US-ASCII");
    g_codeset = utf8 ? "" : codeset;
    return std::vector<std::string>(argv, argv + argc);
}

std::string commandTextCodeset() { return g_codeset; }

bool convertCodeset(const std::string& to, const std::string& from, const std::string& in, std::string& out,
                    bool substitute) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    std::vector<char> buffer(in.size() * 4 + 16);
    char* source = const_cast<char*>(in.data());
    size_t left = in.size();
    bool ok = true;
    while (left > 0) {
        char* target = buffer.data();
        size_t room = buffer.size();
        size_t r = iconv(cd, &source, &left, &target, &room);
        out.append(buffer.data(), static_cast<size_t>(target - buffer.data()));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            if (!substitute) {
                ok = false;
                break;
            }
            // A character `to` cannot hold: the input is UTF-8, so skip the whole sequence.
            out += '?';
            while (left > 0 && (static_cast<unsigned char>(*++source) & 0xC0) == 0x80) --left;
            --left;
        }
    }
    iconv_close(cd);
    return ok;
}

bool machineFilesSupported() { return true; }

bool loadMachineFile(const std::string& path, std::string* error) { return Os::loadMachine(path, error); }

std::FILE* openCommandFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

ConsoleAnswer askConsole(const std::string& question) {
    if (!isatty(0)) return ConsoleAnswer::noConsole;
    std::fflush(stdout);
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) return ConsoleAnswer::no;
    const std::string answer = lowerTrimmed(line);
    return answer == "y" || answer == "yes" ? ConsoleAnswer::yes : ConsoleAnswer::no;
}

#endif

}  // namespace Win32
}  // namespace Varno
