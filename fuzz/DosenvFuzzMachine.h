// The emulated PC the dosenv fuzz targets run on: one drive C: on a fresh temporary directory and
// nothing else, so that paths in the input cannot reach the host's own files.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "core/AtExitManager.h"
#include "emulation/Machine.h"

namespace Varno {
namespace Fuzz {

inline void useSandboxMachine() {
    static bool done = false;
    if (done) return;
    done = true;
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("varno-fuzz-dosenv-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(root / "ProgramData/Brelco/Varno/template/common");
    std::string error;
    if (!Emulation::loadMachineText("[machine]\nwindows = XP\ncommon_appdata = C:\\ProgramData\n[drive C]\npath = " +
                                        root.string() + "\n",
                                    root.string(), &error))
        __builtin_trap();
}

}  // namespace Fuzz
}  // namespace Varno
