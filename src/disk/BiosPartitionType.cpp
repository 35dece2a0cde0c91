/*
 * Translates between the partition type byte of a boot record and the program's role and format
 * numbers. info() is the central table, and canHide() draws its answer from it, while typeFor()
 * goes the other way with its own choices. The way back loses detail: 0x0F yields the extended
 * role, for which typeFor() gives 0x05, and lbaTypeFor() is needed to reach 0x0F again.
 */
#include "disk/BiosPartitionType.h"

#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

BiosTypeInfo BiosPartitionType::info(uint8_t type) {
    switch (type) {
    case 0x01: case 0x11:
        return {RoleData, BiosFormatFat12, false};
    case 0x02:
        return {RoleData, BiosFormatXenix, false};
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E:
        return {RoleData, BiosFormatFat16, false};
    case 0x05: case 0x0F:
        return {BiosRoleExtended, BiosFormatContainer, true};
    case 0x85:
        return {BiosRoleExtendedLinux, BiosFormatContainer, true};
    case 0x07:
        return {RoleData, BiosFormatNtfs, false};
    case 0x0A:
        return {BiosRoleBootManager, BiosFormatBootManager, false};
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
        return {RoleData, BiosFormatFat32, false};
    case 0x12:
        return {BiosRoleDiagnostic, BiosFormatOther, false};
    case 0x42:
        return {BiosRoleDynamic, FormatUnknown, false};
    case 0x63:
        return {RoleData, BiosFormatUnix, false};
    case 0x82:
        return {BiosRoleSwap, BiosFormatSwap, false};
    case 0x83:
        return {BiosRoleLinux, BiosFormatLinux, false};
    case 0xA0:
        return {BiosRoleHibernation, BiosFormatOther, false};
    case 0xDE:
        return {BiosRoleUtility, BiosFormatOther, false};
    case 0xEE:
        return {BiosRoleGpt, FormatUnknown, false};
    case 0xEF:
        return {BiosRoleEfi, BiosFormatOther, false};
    case 0xFE:
        return {BiosRoleMaintenance, BiosFormatOther, false};
    default:
        return {RoleData, FormatUnknown, false};
    }
}

// The role is tried first and, if it has a case, wins over the format. A role without one, such as
// BiosRoleSwap, leaves the choice to the format, and a format without a case ends as 0x06.
uint8_t BiosPartitionType::typeFor(int role, int format) {
    switch (role) {
    case BiosRoleLinux: return 0x83;
    case BiosRoleEfi: return 0xEF;
    case BiosRoleDiagnostic: return 0x12;
    case BiosRoleUtility: return 0xDE;
    case BiosRoleExtended: return 0x05;
    case BiosRoleExtendedLinux: return 0x85;
    case BiosRoleBootManager: return 0x0A;
    case BiosRoleDynamic: return 0x42;
    case BiosRoleGpt: return 0xEE;
    case BiosRoleHibernation: return 0xA0;
    case BiosRoleMaintenance: return 0xFE;
    default: break;
    }
    switch (format) {
    case BiosFormatFat12: return 0x01;
    case BiosFormatFat16Alt: return 0x04;
    case BiosFormatFat32: return 0x0B;
    // Three formats share this byte, so info() cannot tell them apart afterwards.
    case 7: case 8: case 9: return 0x07;
    case BiosFormatLinux: return 0x83;
    case BiosFormatSwap: return 0x82;
    case BiosFormatContainer: return 0x05;
    case BiosFormatUnix: return 0x63;
    case BiosFormatXenix: return 0x02;
    case BiosFormatBootManager: return 0x0A;
    default: return 0x06;
    }
}

// The 0x10 bit is kept, so 0x16 becomes 0x1E just as 0x06 becomes 0x0E. Types without a case come
// back unchanged, including those already converted.
uint8_t BiosPartitionType::lbaTypeFor(uint8_t type) {
    switch (type) {
    case 0x04: case 0x06: return 0x0E;
    case 0x05: return 0x0F;
    case 0x0B: return 0x0C;
    case 0x14: case 0x16: return 0x1E;
    case 0x1B: return 0x1C;
    default: return type;
    }
}

// A type can be hidden when info() gives the same role and format with bit 0x10 set and clear:
// 0x0B and 0x1B agree, but 0x07 fails because 0x17 is not listed. Two unlisted types would also
// agree, as both get the default answer.
bool BiosPartitionType::canHide(uint8_t type) {
    BiosTypeInfo here = info(type);
    if (here.role == 0 || here.format == 0) return false;
    BiosTypeInfo set = info(static_cast<uint8_t>(type | 0x10));
    BiosTypeInfo clear = info(static_cast<uint8_t>(type & ~0x10));
    return set.role == clear.role && set.format == clear.format;
}

// Holds the types that lbaTypeFor() converts, plus 0x01 and 0x11, which it returns unchanged. Keep
// both lists in step when adding a type.
bool BiosPartitionType::isChsType(uint8_t type) {
    switch (type) {
    case 0x01: case 0x04: case 0x05: case 0x06: case 0x0B: case 0x11: case 0x14: case 0x16:
    case 0x1B:
        return true;
    default:
        return false;
    }
}

}  // namespace Disk
}  // namespace Varno
