/*
 * Gives an access method its defaults, under which optional features such as locking, asynchronous
 * transfer and geometry are absent. A concrete method overrides what it supports, keeping each
 * query in agreement with the calls it announces. The read test is built on the virtual size and
 * read methods, so it exercises the concrete method.
 */
#include "disk/DiskDriveAccess.h"

#include <vector>

#include "core/TraceStack.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

DiskDriveAccess::~DiskDriveAccess() {}
uint64_t DiskDriveAccess::getMaximumBlockCount() { return getBlockCount(); }
bool DiskDriveAccess::setBlockCount(uint64_t) { return false; }
bool DiskDriveAccess::bypassesBios() { return false; }
bool DiskDriveAccess::supportsLocking() { return false; }
bool DiskDriveAccess::lock(int) { return false; }
// Succeeds although lock fails: with no lock held there is nothing to release.
bool DiskDriveAccess::unlock(int) { return true; }
bool DiskDriveAccess::supportsAsyncIo() { return false; }
bool DiskDriveAccess::isAsyncIoUnsafe() { return false; }
void DiskDriveAccess::completeUnsafeAsyncIos() {}
// Null means that no transfer was started, so callers check supportsAsyncIo or the pointer before
// using it.
Core::CountedPtr<Utilities::AsyncIo> DiskDriveAccess::asyncRead(uint64_t, uint64_t, void*) {
    return Core::CountedPtr<Utilities::AsyncIo>();
}
Core::CountedPtr<Utilities::AsyncIo> DiskDriveAccess::asyncWrite(uint64_t, uint64_t, const void*) {
    return Core::CountedPtr<Utilities::AsyncIo>();
}
bool DiskDriveAccess::hasGeometry() { return false; }
// These zeros mean unknown; check hasGeometry before dividing by them.
uint64_t DiskDriveAccess::getSectorsPerTrack() { return 0; }
uint64_t DiskDriveAccess::getCylinders() { return 0; }
uint64_t DiskDriveAccess::getHeads() { return 0; }
bool DiskDriveAccess::isBiosMapped() { return false; }
void DiskDriveAccess::reset() {}
bool DiskDriveAccess::hasSerialNumber() { return false; }
std::string DiskDriveAccess::getSerialNumber() { return std::string(); }
bool DiskDriveAccess::hasModelNumber() { return false; }
std::string DiskDriveAccess::getModelNumber() { return std::string(); }
bool DiskDriveAccess::hasDriveNumber() { return false; }
uint32_t DiskDriveAccess::getDriveNumber() { return 0; }
uint32_t DiskDriveAccess::getSecondaryDriveNumber() { return 0; }
int DiskDriveAccess::getSubPriority() { return 0; }
int DiskDriveAccess::getPriority() { return 0; }
bool DiskDriveAccess::isFavoured() { return false; }
bool DiskDriveAccess::isBlockCountExact() { return false; }
bool DiskDriveAccess::isRemovable() { return false; }

Core::ErrorPtr DiskDriveAccess::testReadAccess() {
    VARNO_TRACE("DiskDriveAccess", "testReadAccess");
    try {
        // A reported sector size of 0 falls back to 512, so that the read has a real buffer.
        std::vector<uint8_t> sector(getBytesPerSector() ? getBytesPerSector() : 512);
        read(0, 1, sector.data());
    } catch (const XDiskError& error) {
        // A null result means success, so an error without a cause needs a substitute, or the
        // failure would pass for a good read.
        return error.cause() ? error.cause() : Core::ErrorPtr(new Core::ErrorString("A disk error occurred"));
    }
    return Core::ErrorPtr();
}

}  // namespace Disk
}  // namespace Varno
