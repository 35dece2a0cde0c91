// "SHFolder.dll": the shell folders of the machine.
#include <cstring>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

const HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);

bool always(const Machine&) {
    return true;
}

HRESULT WINAPI SHGetFolderPathA(HWND, int folder, HANDLE, DWORD type, LPSTR path) {
    if (!path || type > 1) return kInvalidArgument;
    path[0] = 0;
    const Machine& m = machine();
    std::string value;
    switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_COMMON_APPDATA: value = m.commonAppData; break;
    case CSIDL_APPDATA: value = m.appData; break;
    case CSIDL_PROGRAM_FILES: value = m.programFiles; break;
    default: return kInvalidArgument;
    }
    // A folder the machine does not describe is one the system cannot name.
    if (value.empty()) return E_FAIL;
    std::string ansi = utf8ToAnsi(value);
    if (ansi.size() >= MAX_PATH) return E_FAIL;
    if (folder & CSIDL_FLAG_CREATE) {
        // Create the folder and the ones above it, as the shell does.
        for (size_t i = 3; i <= ansi.size(); ++i)
            if (i == ansi.size() || ansi[i] == '\\') CreateDirectoryA(ansi.substr(0, i).c_str(), nullptr);
    }
    std::memcpy(path, ansi.c_str(), ansi.size() + 1);
    return S_OK;
}

const ModuleExport kExports[] = {
    {"SHGetFolderPathA", procAddress(&SHGetFolderPathA)},
};

const ModuleDefinition kShFolder = {"SHFolder.dll", always, nullptr, kExports, 1, false};
ModuleRegistration g_registration(&kShFolder);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
