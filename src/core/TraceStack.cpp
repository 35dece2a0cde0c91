#include "core/TraceStack.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/LogTrace.h"
#include "os/win32api.h"

namespace Varno {
namespace Core {

TraceStack::TraceStack(const char* name) : name_(name) { frames_.reserve(100); }

namespace {

// Resets the notifying mark even when an action throws.
class Notifying {
public:
    explicit Notifying(int& flag) : flag_(flag) { ++flag_; }
    ~Notifying() { --flag_; }
    Notifying(const Notifying&) = delete;
    Notifying& operator=(const Notifying&) = delete;

private:
    int& flag_;
};

}  // namespace

void TraceStack::notifyEnter() {
    Notifying mark(notifying_);
    for (TraceAction* action : actions_) action->onEnter();
}

void TraceStack::notifyLeave() {
    Notifying mark(notifying_);
    for (TraceAction* action : actions_) action->onLeave();
}

bool TraceStack::top(const char*& className, const char*& methodName) const {
    if (frames_.empty()) return false;
    className = frames_.back().className;
    methodName = frames_.back().methodName;
    return true;
}

void TraceStack::addAction(TraceAction* action) {
    actions_.push_back(action);
    hasActions_ = true;
}

void TraceStack::removeAction(TraceAction* action) {
    actions_.remove(action);
    hasActions_ = !actions_.empty();
}

namespace TraceStackDetail {

// Lives until the process ends: trace points may run in static destructors.
TraceStack* processStack = nullptr;

TraceStack& create() {
    if (!processStack) processStack = new TraceStack("Program Call Stack");
    return *processStack;
}

}  // namespace TraceStackDetail

namespace {
const bool traceStackCreatedAtLoad = (traceStack(), true);
}  // namespace

TraceAction::TraceAction(TraceStack& stack) : stack_(stack) { stack_.addAction(this); }

TraceAction::~TraceAction() { stack_.removeAction(this); }

namespace {

enum : DWORD {
    modeOff = 0,
    modeFile = 1,
    modeMessageBox = 2,
    modeDebugger = 3,
    modeNotYetRead = 4,  // also a value the registry may hold: then it is read again next time
};

const char* const settingsKeys[] = {"SOFTWARE\\Brelco\\Ostrel Varno", "SOFTWARE\\Brelco\\Brelco Varno"};
const size_t messageBufferSize = 2048;
const DWORD pathLimit = 260;

// Plain values, set before any constructor runs: trace points may be met during static
// initialisation of other files.
struct TraceSettings {
    DWORD mode;
    bool started;
    bool writing;
    std::string* fileName;
    LogTrace* logTrace;
};

TraceSettings settings = {modeNotYetRead, false, false, nullptr, nullptr};

std::string& traceFileName() {
    if (!settings.fileName) settings.fileName = new std::string;
    return *settings.fileName;
}

std::string temporaryDirectory() {
    char path[pathLimit + 1] = {};
    const DWORD length = GetTempPathA(pathLimit, path);
    if (length == 0 || length > pathLimit) return std::string();
    return std::string(path, length);
}

void readSettings() {
    settings.mode = modeOff;
    for (const char* keyName : settingsKeys) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        BYTE mode[4] = {};
        DWORD size = sizeof mode;
        DWORD type = 0;
        if (RegQueryValueExA(key, "TraceMode", nullptr, &type, mode, &size) == ERROR_SUCCESS)
            settings.mode = static_cast<DWORD>(mode[0]) | static_cast<DWORD>(mode[1]) << 8 |
                            static_cast<DWORD>(mode[2]) << 16 | static_cast<DWORD>(mode[3]) << 24;
        char file[pathLimit + 1] = {};
        size = pathLimit;
        if (RegQueryValueExA(key, "TraceFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size) ==
            ERROR_SUCCESS)
            traceFileName().assign(file, strnlen(file, pathLimit));
        RegCloseKey(key);
        return;
    }
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/') c = '\\';
        if (c != prefix[i]) return false;
    }
    return true;
}

// A trace line goes to a file, never to a device: a path that names a disk or volume ("\\.\X",
// "\\?\X") would have the log written over raw sectors.
bool isDevicePath(const std::string& path) {
    if (startsWithNoCase(path, "\\\\.\\")) return true;
    if (!startsWithNoCase(path, "\\\\?\\")) return false;
    // "\\?\C:\..." is a long-form file name; anything else there is a device or volume.
    return !(path.size() >= 7 && path[5] == ':' && (path[6] == '\\' || path[6] == '/'));
}

void appendToFile(const char* message) {
    const std::string& name = traceFileName();
    if (name.empty() || isDevicePath(name)) return;
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LONG high = 0;
    SetLastError(NO_ERROR);
    if (SetFilePointer(file, 0, &high, FILE_END) != INVALID_SET_FILE_POINTER || GetLastError() == NO_ERROR) {
#ifdef _WIN32
        static const char lineEnd[] = "\r\n";
#else
        static const char lineEnd[] = "\n";
#endif
        std::string line(message);
        line += lineEnd;
        DWORD written = 0;
        // Closing the file per line hands the text to the system, so a crash loses none of it;
        // a disk sync per line would cost a thousand times the traced work and is not needed.
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(file);
}

void start() {
    settings.started = true;
    traceFileName() = temporaryDirectory() + "trace.txt";
    if (!settings.logTrace) settings.logTrace = new LogTrace(traceStack());
}

}  // namespace

bool traceMessagesWanted() {
    const DWORD mode = settings.mode;
    return mode == modeFile || mode == modeMessageBox || mode == modeDebugger || mode == modeNotYetRead;
}

void resetTraceSettings() {
    settings.mode = modeNotYetRead;
    settings.started = false;
}

}  // namespace Core
}  // namespace Varno

void traceMessage(const char* format, ...) {
    using namespace Varno::Core;
    // A message raised while one is being written (the file's own driver tracing) is dropped.
    if (settings.writing) return;
    if (!settings.started) start();
    if (settings.mode == modeNotYetRead) {
        readSettings();
        // Off stays off for the process: trace points need not ask the log action any more.
        if (!traceMessagesWanted() && settings.logTrace && !traceStack().notifying()) {
            delete settings.logTrace;
            settings.logTrace = nullptr;
        }
    }
    const DWORD mode = settings.mode;
    if (mode != modeFile && mode != modeMessageBox && mode != modeDebugger) return;

    char message[messageBufferSize];
    va_list arguments;
    va_start(arguments, format);
    int length = 0;
    if (format)
        length = std::vsnprintf(message, sizeof message, format, arguments);
    else
        message[0] = '\0';
    va_end(arguments);
    if (length < 0) return;

    struct Writing {
        Writing() { settings.writing = true; }
        ~Writing() { settings.writing = false; }
    } writing;
    switch (mode) {
        case modeFile:
            appendToFile(message);
            break;
        case modeMessageBox:
            MessageBoxA(nullptr, message, "Virtual Partition Debug Message", MB_OK);
            break;
        case modeDebugger:
            OutputDebugStringA(message);
            OutputDebugStringA("\n");
            break;
    }
}
