// makeVirtualPartition: the whole preparation of the boot disk in one call, built from the
// step-by-step exports.
#include <cstring>
#include <string>

#include "core/ProgressHook.h"
#include "core/TraceStack.h"
#include "disk/BlockDeviceDosDrive.h"
#include "platform/OsFamily.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
#include "service/AntivirusSwitch.h"
#include "service/CallFrame.h"
#include "service/ConstructVirtualPartitionFromFile.h"
#include "service/MbrHandling.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartitionPlacement.h"
#include "varnovp.h"

namespace Varno {
namespace Service {
namespace {

constexpr unsigned kMinimumMegabytes = 6;
constexpr unsigned kSectorBytes = 512;
constexpr unsigned kDriveMapBytes = 16;
constexpr unsigned kDriveMapUnit = 3;  // u8: the BIOS unit of the drive
constexpr uint8_t kFirstFixedDisk = 0x80;

// Windows 9x boots from BIOS disk 80h only: drive C: must be on it.
int checkBootDrive9x() {
    return runExport(FrameKind::sharedReporter, Result::abortReported, []() -> int {
        VARNO_TRACE("makeVirtualPartition", "checkBootDrive9x");
        uint8_t map[kDriveMapBytes] = {};
        if (Disk::getDriveMapInfo('C', map) && map[kDriveMapUnit] != kFirstFixedDisk)
            return Result::bootDriveNotFirstBiosDisk;
        return Result::success;
    });
}

// The sector as it was read replaces what modifyMBR saved. It is what the DOS side restores the
// disk from, so a copy that cannot be written ends the call before sector 0 changes.
bool saveSector(const std::string& path, const unsigned char* sector) {
    Core::CountedPtr<Win32::Win32File> file =
        Win32::Win32File::attemptOpen(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    return file && !file->writeNoThrow(kSectorBytes, sector, &done) && done == kSectorBytes &&
           FlushFileBuffers(file->getHandle());
}

// Steps of their own frame: a disk that cannot be read here is reported like any other step's.
int inFrame(int (*step)()) {
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [step]() -> int { return step(); });
}

int prepare(unsigned sizeMegabytes, const std::string& configurationFile, bool writeMbr) {
    traceMessage("In makeVirtualPartition");
    const unsigned size = sizeMegabytes < kMinimumMegabytes ? kMinimumMegabytes : sizeMegabytes;
    if (Win32::isWindows9x())
        if (int code = checkBootDrive9x()) return code;

    traceMessage("calling readBootDriveMBR()");
    unsigned char sector[kSectorBytes] = {};
    if (readBootDriveMBR(sector) != Result::success) return Result::bootSectorIoFailed;
    unsigned char asRead[kSectorBytes];
    std::memcpy(asRead, sector, kSectorBytes);
    // An earlier virtual partition's entry still points into VAVADURE.DAT: nothing may move it.
    if (int code = inFrame(refuseIfAlreadyPrepared)) return code;

    traceMessage("calling defragDefaultVirtualPartition");
    if (defragDefaultVirtualPartition(size) != Result::success) return Result::defragFailed;
    // The progress is the partition file's creation, every byte of it counted once. What follows
    // writes inside that file (the volume and its template, counted both by the volume and by
    // the file's own drive below it) and is no more of it.
    Core::ProgressPause pause;

    traceMessage("calling findFreeSlot");
    int slot = -1;
    if (int code = findFreeSlot(sector, &slot)) return code;

    const std::string saved = savedMbrPath();
    traceMessage("calling modifyMBR");
    if (int code = modifyMBR(sector, saved.c_str())) return code;
    traceMessage("calling saveMBR");
    if (!saveSector(saved, asRead)) {
        setLastErrorText("The copy of sector 0 cannot be written to " + saved);
        return Result::bootSectorIoFailed;
    }

    traceMessage("calling constructVirtualPartition");
    if (int code = constructVirtualPartitionFromFile(configurationFile)) return code;
    traceMessage("calling DeleteFile");
    DeleteFileA(saved.c_str());
    // The entry must name the sectors the partition was written to, as the disk shows them now.
    if (int code = verifyPartitionOnDiskInFrame()) return code;
    traceMessage("calling enableSlot");
    enableSlot(sector, slot);
    if (writeMbr) {
        traceMessage("calling writeBootDriveMBR");
        if (writeBootDriveMBR(sector) != Result::success) return Result::bootSectorIoFailed;
    }
    return Result::success;
}

}  // namespace
}  // namespace Service
}  // namespace Varno

int makeVirtualPartition(unsigned int sizeMegabytes, const char* configurationFile, varnovp_bool writeMbr) {
    using namespace Varno::Service;
    try {
        AntivirusSwitch antivirus;
        const int code = prepare(sizeMegabytes, configurationFile ? configurationFile : "", writeMbr != 0);
        // The last step's trace: a failed step leaves before it (the switch still turns back on).
        if (code == Result::success) traceMessage("turning on av");
        return code;
    } catch (...) {
        // Every step runs in a frame of its own; this only keeps the rest from leaving the library.
        return Result::abortReported;
    }
}
