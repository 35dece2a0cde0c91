/*
 * Supplies the answers of a descriptor without optional identity: the has methods return false and
 * the getters an empty string or 0.
 */
#include "disk/DiskDrive.h"

namespace Varno {
namespace Disk {

DiskDriveDescriptor::~DiskDriveDescriptor() {}
bool DiskDriveDescriptor::hasModelNumber() { return false; }
std::string DiskDriveDescriptor::getModelNumber() { return std::string(); }
bool DiskDriveDescriptor::hasSerialNumber() { return false; }
std::string DiskDriveDescriptor::getSerialNumber() { return std::string(); }
bool DiskDriveDescriptor::hasDriveNumber() { return false; }
// 0 may also be a real number, so ask hasDriveNumber first.
uint32_t DiskDriveDescriptor::getDriveNumber() { return 0; }
uint32_t DiskDriveDescriptor::getSecondaryDriveNumber() { return 0; }

DiskAsyncIo::~DiskAsyncIo() {}

}  // namespace Disk
}  // namespace Varno
