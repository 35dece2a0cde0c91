// writeBootDriveMBR: the caller's 512 bytes become the boot disk's partition-table sector.
#include "service/BootDriveSector.h"
#include "service/CallFrame.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

int writeBootDriveMBR(const unsigned char* mbr) {
    using namespace Varno::Service;
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [&]() -> int {
        requireBuffer(mbr, "sector 0");
        Varno::Disk::DiskDrivePtr drive;
        if (int code = getBootSectorDrive(drive)) return code;
        drive->write(partitionTableSector(drive), 1, mbr, false);
        return Result::success;
    });
}
