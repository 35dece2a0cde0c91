// readBootDriveMBR: the boot disk's partition-table sector into the caller's 512 bytes.
#include "service/BootDriveSector.h"
#include "service/CallFrame.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

int readBootDriveMBR(unsigned char* mbr) {
    using namespace Varno::Service;
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [&]() -> int {
        requireBuffer(mbr, "sector 0");
        Varno::Disk::DiskDrivePtr drive;
        if (int code = getBootSectorDrive(drive)) return code;
        drive->read(0, 1, mbr, false);
        if (hasDiskOverlay(mbr)) drive->read(1, 1, mbr, false);
        return Result::success;
    });
}
