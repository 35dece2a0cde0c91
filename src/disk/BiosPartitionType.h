// The partition type byte vocabulary of BIOS partition tables: what role and format each type
// stands for, and the type to write for a role and format.
#pragma once

#include <cstdint>

namespace Varno {
namespace Disk {

// Role and format codes of the partition tree (the small shared set is in PartitionNode.h).
enum BiosRole {
    BiosRoleLinux = 3,
    BiosRoleEfi = 4,
    BiosRoleDiagnostic = 5,
    BiosRoleUtility = 6,
    BiosRoleExtended = 7,
    BiosRoleExtendedLinux = 8,
    BiosRoleSwap = 9,
    BiosRoleMaster = 11,
    BiosRoleBootRecord = 12,
    BiosRoleBootManager = 13,
    BiosRoleDynamic = 14,
    BiosRoleGpt = 15,
    BiosRoleHibernation = 18,
    BiosRoleMaintenance = 20,
};

enum BiosFormat {
    BiosFormatOther = 2,
    BiosFormatFat12 = 3,
    BiosFormatFat16 = 4,
    BiosFormatFat16Alt = 5,
    BiosFormatFat32 = 6,
    BiosFormatNtfs = 7,
    BiosFormatLinux = 10,
    BiosFormatSwap = 11,
    BiosFormatContainer = 13,
    BiosFormatBootRecord = 14,
    BiosFormatDynamicHeader = 15,
    BiosFormatUnix = 21,
    BiosFormatXenix = 22,
    BiosFormatBootManager = 23,
};

struct BiosTypeInfo {
    int role;
    int format;
    bool extendedContainer;
};

class BiosPartitionType {
public:
    static BiosTypeInfo info(uint8_t type);
    static int roleOf(uint8_t type) { return info(type).role; }
    static int formatOf(uint8_t type) { return info(type).format; }
    // 05h, 0Fh and 85h: a chain of extended boot records.
    static bool isExtendedContainer(uint8_t type) { return info(type).extendedContainer; }
    static uint8_t typeFor(int role, int format);
    // The type that tells the loader to address the partition by LBA only.
    static uint8_t lbaTypeFor(uint8_t type);
    // Bit 4 hides a type only where the hidden and plain forms mean the same thing.
    static bool canHide(uint8_t type);
    static bool isChsType(uint8_t type);
};

}  // namespace Disk
}  // namespace Varno
