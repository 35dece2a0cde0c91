// The host directories the packages copy from.
#include "dosenv/DosBootConfiguration.h"

#include "core/TraceStack.h"
#include "platform/SystemNames.h"
#include "os/win32api.h"

namespace Varno {

namespace {

// Both locations are kept after the first successful search. Empty means "not found yet", so a
// failed search is repeated on the next call.
std::string g_templateDirectory;
std::string g_installDirectory;

// An empty path stays empty; a lone backslash would turn "unknown" into the root of the current
// drive.
std::string withSeparator(std::string path) {
    if (!path.empty() && path.back() != '\\') path += '\\';
    return path;
}

bool directoryExists(const std::string& path) {
    std::string probe = path;
    // "C:\" keeps its separator; deeper directories are probed without it.
    if (probe.size() > 3 && probe.back() == '\\') probe.pop_back();
    DWORD attributes = GetFileAttributesA(probe.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Any failure gives an empty string, so callers cannot tell a missing value from an empty one.
// REG_EXPAND_SZ text is returned with its %variables% unexpanded.
std::string DosBootConfiguration::readRegistryString(HKEY root, const std::string& subkey, const std::string& valueName) {
    VARNO_TRACE("DosBootConfiguration", "readRegistryString");
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
    char buffer[MAX_PATH + 1] = {0};
    // The size given is one less than the buffer, which leaves room for the terminator set below:
    // registry strings need not be stored with one. A value too long for the buffer makes the
    // query fail and gives an empty result.
    DWORD size = MAX_PATH;
    DWORD type = 0;
    LONG status = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
    buffer[size < MAX_PATH ? size : MAX_PATH] = 0;
    return std::string(buffer);
}

std::string DosBootConfiguration::getTemplateDirectory() {
    VARNO_TRACE("DosBootConfiguration", "getTemplateDirectory");
    if (!g_templateDirectory.empty()) return g_templateDirectory;
    std::string directory;
    std::string folder = Win32::getCommonAppDataFolder();
    if (!folder.empty()) directory = withSeparator(folder) + "Brelco\\Varno\\template\\";
    // The registry is asked only when the common application data folder is unknown or lacks the
    // template directory. Its answer must pass the check below as well, so a nonempty result
    // existed when it was looked up.
    if (directory.empty() || !directoryExists(directory)) {
        std::string data = readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brelco\\Brelco Varno", "CommonAppData");
        directory = data.empty() ? std::string() : withSeparator(data) + "template\\";
    }
    if (!directory.empty() && !directoryExists(directory)) directory.clear();
    g_templateDirectory = directory;
    return directory;
}

std::string DosBootConfiguration::getCommonTemplateDirectory() {
    VARNO_TRACE("DosBootConfiguration", "getCommonTemplateDirectory");
    std::string directory = getTemplateDirectory();
    return directory.empty() ? directory : directory + "common\\";
}

std::string DosBootConfiguration::getInstallDirectory() {
    VARNO_TRACE("DosBootConfiguration", "getInstallDirectory");
    if (!g_installDirectory.empty()) return g_installDirectory;
    // The current user's entry goes before the machine's. Unlike the template directory, the path
    // is not checked for existence.
    std::string directory = readRegistryString(HKEY_CURRENT_USER, "Software\\Brelco\\InstalledApps", "Ostrel Varno");
    if (directory.empty())
        directory = readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brelco\\InstalledApps", "Ostrel Varno");
    g_installDirectory = withSeparator(directory);
    return g_installDirectory;
}

std::string DosBootConfiguration::getExecutableDirectory() {
    VARNO_TRACE("DosBootConfiguration", "getExecutableDirectory");
    char buffer[MAX_PATH + 1] = {0};
    DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A returned length equal to the buffer size means the path was cut off, so it is refused
    // rather than used in part.
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string path(buffer, length);
    size_t slash = path.rfind('\\');
    // Keeps the last backslash: "C:\APP\X.EXE" gives "C:\APP\", to which callers append directly.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string DosBootConfiguration::getIncomingTemplateDirectory() {
    VARNO_TRACE("DosBootConfiguration", "getIncomingTemplateDirectory");
    std::string directory = getExecutableDirectory();
    // The directory is not probed, so a nonempty result may name one that does not exist.
    return directory.empty() ? directory : directory + "incoming\\template\\";
}

std::string DosBootConfiguration::getIncomingDosDirectory() {
    VARNO_TRACE("DosBootConfiguration", "getIncomingDosDirectory");
    std::string directory = getExecutableDirectory();
    return directory.empty() ? directory : directory + "incoming\\dos\\";
}

void DosBootConfiguration::forgetTemplateLocations() {
    VARNO_TRACE("DosBootConfiguration", "forgetTemplateLocations");
    // Both locations are searched afresh on the next call. The executable's directory is worked
    // out on each call and needs no clearing.
    g_templateDirectory.clear();
    g_installDirectory.clear();
}

}  // namespace Varno
