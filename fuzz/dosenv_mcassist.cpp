// Network driver templates: mcassist.cfg (before the first NUL byte) with its protocol.ini (after
// it), and the older template-path description.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DosenvFuzzMachine.h"
#include "dosenv/DriverTemplate.h"
#include "dosenv/NetworkDriverDescription.h"
#include "dosenv/TextLineSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Varno;
    Fuzz::useSandboxMachine();
    Core::AtExitManager atExit;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find('\0');
    // Without a NUL, split is npos and substr takes the whole text, leaving the protocol part
    // empty. Only the first NUL separates: "a", NUL, "b", NUL, "c" gives "a" and the three
    // characters after the first NUL.
    std::string mcassistText = text.substr(0, split);
    std::string protocolText = split == std::string::npos ? std::string() : text.substr(split + 1);

    MemoryTextLines mcassist(mcassistText), protocolIni(protocolText);
    Core::CountedPtr<DriverTemplate> driver = DriverTemplate::create("fuzz", mcassist, &protocolIni);
    // A null driver is an accepted outcome for a bad template.
    if (driver && driver->name != "fuzz") __builtin_trap();

    MemoryTextLines legacy(mcassistText);
    NetworkDriverDescription description("C:\\incoming\\template\\");
    description.load(legacy);
    // The description must be valid after any input, and its two file lists must have the same
    // length.
    if (!description.valid() || description.sources().size() != description.destinations().size()) __builtin_trap();
    description.getConfigSysText();
    description.getAutoexecBatText("$p$g");
    description.getWattcpText();
    return 0;
}
