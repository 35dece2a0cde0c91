// "kernel32.dll" as GetProcAddress sees it: the entry points that callers look up by name
// because older systems lack them.
#include <cstring>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Registers a function table under "kernel32.dll" and answers, for the machine it is asked about,
// which of those functions that Windows version has. The tests take the Machine as a parameter and
// keep no state, so the answers follow whichever PC is passed in.
bool always(const Machine&) {
    return true;
}

bool exportExists(const Machine& m, const char* name) {
    // Both halves are needed: Me is 4.90 and NT4 is 4.0, so neither passes, while 2000 (5.0) and
    // XP (5.1) do.
    bool windows2000OrLater = m.isNt() && m.majorVersion >= 5;
    if (std::strcmp(name, "GlobalMemoryStatusEx") == 0 || std::strcmp(name, "SetFilePointerEx") == 0 ||
        std::strcmp(name, "GetFileSizeEx") == 0)
        return windows2000OrLater;
    if (std::strcmp(name, "FindFirstVolumeW") == 0 || std::strcmp(name, "FindNextVolumeW") == 0 ||
        std::strcmp(name, "FindVolumeClose") == 0 || std::strcmp(name, "GetVolumeNameForVolumeMountPointW") == 0)
        return windows2000OrLater;
    if (std::strcmp(name, "CancelIo") == 0) return m.isNt() || m.minorVersion >= 10;  // not on 95
    // A name that no test above singles out counts as present in each version; kExports decides
    // which names have an address.
    return true;
}

const ModuleExport kExports[] = {
    {"GlobalMemoryStatusEx", procAddress(&GlobalMemoryStatusEx)},
    {"GlobalMemoryStatus", procAddress(&GlobalMemoryStatus)},
    {"CancelIo", procAddress(&CancelIo)},
    {"SetFilePointerEx", procAddress(&SetFilePointerEx)},
    {"GetFileSizeEx", procAddress(&GetFileSizeEx)},
    {"GetVersionExA", procAddress(&GetVersionExA)},
    {"GetLastError", procAddress(&GetLastError)},
    {"FindFirstVolumeW", procAddress(&FindFirstVolumeW)},
    {"FindNextVolumeW", procAddress(&FindNextVolumeW)},
    {"FindVolumeClose", procAddress(&FindVolumeClose)},
    {"GetVolumeNameForVolumeMountPointW", procAddress(&GetVolumeNameForVolumeMountPointW)},
};

const ModuleDefinition kKernel32 = {"kernel32.dll", always, exportExists, kExports,
                                    sizeof kExports / sizeof kExports[0], true};
ModuleRegistration g_registration(&kKernel32);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
