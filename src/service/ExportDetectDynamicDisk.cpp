// detectDynamicDisk: whether sector 0 of any disk has an entry of the dynamic-disk type.
#include <vector>

#include "disk/BiosBootRecord.h"
#include "disk/DiskManager.h"
#include "service/CallFrame.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

namespace {

const uint8_t kDynamicDiskType = 0x42;

bool holdsDynamicDiskEntry(const Varno::Disk::DiskDrivePtr& drive) {
    using Varno::Disk::BiosBootRecord;
    const uint64_t sectorSize = drive->getBytesPerSector();
    // A sector too small for a table (or absurdly large) cannot hold the entry.
    if (sectorSize < BiosBootRecord::kSectorSize || sectorSize > 65536) return false;
    std::vector<uint8_t> sector(static_cast<size_t>(sectorSize));
    drive->read(0, 1, sector.data(), false);
    const BiosBootRecord record(sector.data(), sector.size(), true);
    for (unsigned i = 0; i < record.getEntryCount(); ++i)
        if (record.getType(i) == kDynamicDiskType) return true;
    return false;
}

}  // namespace

int detectDynamicDisk(void) {
    using namespace Varno::Service;
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, []() -> int {
        Varno::Disk::DiskManager& manager = Varno::Disk::getDiskManager();
        for (uint32_t i = 0; i < manager.getDriveCount(); ++i)
            if (holdsDynamicDiskEntry(manager.getDrive(i))) return Result::dynamicDiskFound;
        return Result::success;
    });
}
