// The [nic] section of an NDIS template's protocol.ini.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dosenv/DriverTemplate.h"
#include "dosenv/TextLineSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Varno;
    DriverTemplateNdis driver;
    MemoryTextLines protocolIni(std::string(reinterpret_cast<const char*>(data), size));
    driver.readProtocolIni(protocolIni);
    // Kept lines must be non-empty and must not start with "drivername". The comparison is
    // case-sensitive, and a line shorter than ten characters cannot match.
    for (const std::string& line : driver.nicLines)
        if (line.empty() || line.compare(0, 10, "drivername") == 0) __builtin_trap();
    return 0;
}
