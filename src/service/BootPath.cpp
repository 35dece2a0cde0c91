// The boot volume: always C: on Windows 9x; on NT the drive whose NT device is the system
// partition that setup recorded in the registry.
#include "service/BootPath.h"

#include <vector>

#include "core/TraceStack.h"
#include "platform/OsFamily.h"
#include "platform/StringConverter.h"
#include "platform/SystemNames.h"
#include "os/win32api.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Service {

namespace {

const DWORD kSystemPartitionBytes = 260;
const char kPartitionFileName[] = "VAVADURE.DAT";

std::string narrow(const WString& text) {
    bool converted = false;
    return Utilities::getProcessStringConverter().toNarrow(text, &converted);
}

// The "SystemPartition" value of HKLM\SYSTEM\Setup; false (with its trace line) when missing.
bool readSystemPartition(std::string& device) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        traceMessage("Can't open key SYSTEM\\Setup");
        return false;
    }
    std::vector<char> value(kSystemPartitionBytes + 1, '\0');
    DWORD size = kSystemPartitionBytes;
    DWORD type = 0;
    const LONG status =
        RegQueryValueExA(key, "SystemPartition", nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        traceMessage("Can't Query key SystemPartition");
        return false;
    }
    // The data need not end in NUL; the extra byte of the buffer stops it either way.
    device.assign(value.data());
    return true;
}

}  // namespace

int getBootPath(std::string& path) {
    traceMessage("getBootPath");
    if (Win32::isWindows9x()) {
        traceMessage("Returning C:");
        path = "C:\\";
        return Result::success;
    }
    traceMessage("NT");
    std::string systemPartition;
    if (!readSystemPartition(systemPartition)) return Result::bootPathUnknown;

    traceMessage("about to enumerate root directories");
    const std::vector<std::string> roots = Win32::getRootDirectories();
    traceMessage("enumerated root directories");
    traceMessage("%s", systemPartition.c_str());
    const WString systemDevice = Win32::resolveSymbolicLink(Utilities::wide(systemPartition));
    traceMessage("%s", narrow(systemDevice).c_str());

    for (const std::string& root : roots) {
        const std::string link = "\\??\\" + root.substr(0, 2);
        traceMessage("%s", link.c_str());
        traceMessage("about to resolve symbolic links");
        const WString target = Win32::resolveSymbolicLink(Utilities::wide(link));
        traceMessage("resolved symbolic links");
        traceMessage("%s", narrow(target).c_str());
        if (target == systemDevice) {
            traceMessage("found");
            path = root;
            return Result::success;
        }
    }
    traceMessage("didn't find bootpath");
    return Result::bootPathUnknown;
}

int getVirtualPartitionPath(std::string& path) {
    traceMessage("getVirtualPartitionPath");
    const int code = getBootPath(path);
    if (code == Result::success) path += kPartitionFileName;
    return code;
}

}  // namespace Service
}  // namespace Varno
