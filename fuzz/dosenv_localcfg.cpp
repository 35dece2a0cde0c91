// The country and keyboard setup of local.cfg.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DosenvFuzzMachine.h"
#include "dosenv/DosPackageDos.h"
#include "dosenv/TextLineSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Varno;
    Fuzz::useSandboxMachine();
    Core::AtExitManager atExit;
    DosPackageDos package{SectionValues()};
    MemoryTextLines localCfg(std::string(reinterpret_cast<const char*>(data), size));
    package.addCountrySetup(localCfg);
    // Either the whole setup or nothing.
    size_t lines = package.configLines().size() + package.autoexecLines().size();
    if (lines != 0 && lines != 5) __builtin_trap();
    return 0;
}
