// Logical-sector reads and writes of Windows 9x drive letters through the VWIN32 device:
// interrupts 25h/26h on the first Windows 95, interrupt 21h function 7305h after it.
#pragma once

#include <cstdint>

namespace Varno {
namespace Disk {

class VWin32IoControlSupport {
public:
    // Windows 95 before its OSR2 (version 4.0, service-pack letter not above "A"). Throws
    // XRuntimeGeneric "Can't determine OS" when the version cannot be read.
    static bool osIs95Retail();
    // `drive`: 0 = A. Failures throw XDiskError.
    static void readSectors(uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector, void* buffer);
    static void writeSectors(uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector,
                             const void* buffer);
    static void readSectors95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector,
                                    void* buffer);
    static void writeSectors95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector,
                                     const void* buffer);
    static void readSectorsPost95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector,
                                        void* buffer);
    static void writeSectorsPost95Retail(uint32_t drive, uint32_t start, uint16_t count, uint32_t bytesPerSector,
                                         const void* buffer);
};

}  // namespace Disk
}  // namespace Varno
