// defragDefaultVirtualPartition: VAVADURE.DAT in whole cylinders of the boot disk, contiguous on
// the boot volume, with its signature; where it starts goes into the virtual-partition state.
#include <iostream>
#include <memory>

#include "core/ProgressHook.h"
#include "core/TraceStack.h"
#include "disk/DiskManager.h"
#include "platform/OsFamily.h"
#include "service/BootPath.h"
#include "service/CallFrame.h"
#include "service/MbrHandling.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartition9x.h"
#include "service/VirtualPartitionNT.h"
#include "service/VirtualPartitionPlacement.h"
#include "varnovp.h"

namespace Varno {
namespace Service {

namespace {

const uint64_t kMegabyte = 1048576;

int makeContiguous(const std::string& path, unsigned sizeMegabytes) {
    VirtualPartitionState& state = virtualPartitionState();
    traceMessage("Creating instance of VirtualPartition\n");
    std::unique_ptr<VirtualPartition> partition;
    if (Win32::isWindows9x()) {
        traceMessage("Creating 9x instance of VirtualPartition\n");
        try {
            VirtualPartition9x* on9x = new VirtualPartition9x(path);
            partition.reset(on9x);
            if (on9x->isCompressed()) return Result::compressedBootDrive;
        } catch (const XVirtualPartition9xException& error) {
            error.print(std::cout);
            if (error.code() == 2) return Result::partitionFileError2;
            if (error.code() == 0) return Result::partitionFileError0;
            return Result::partitionFileErrorOther;
        }
    } else if (Win32::isWindowsNT()) {
        traceMessage("Creating NT instance of VirtualPartition\n");
        partition.reset(new VirtualPartitionNT(path));
    } else {
        return Result::unsupportedSystem;
    }

    traceMessage("Creating\n");
    const uint64_t cylinder = state.sectorsPerCylinder;
    const uint64_t cylinderMegabytes = cylinder * state.bytesPerSector / kMegabyte + 1;
    const uint64_t requested = cylinderMegabytes * ((sizeMegabytes + cylinderMegabytes - 1) / cylinderMegabytes);
    const uint64_t fileMegabytes = requested + 2 * cylinderMegabytes;
    traceMessage("cylinderSizeInSectors = %d\ncylinderSizeInMegs = %d\nrequestedsize = %d\nsize=%d\n",
                 static_cast<int>(cylinder), static_cast<int>(cylinderMegabytes), static_cast<int>(requested),
                 static_cast<int>(fileMegabytes));
    // No file of that many megabytes can be described in 32 bits of sectors.
    if (fileMegabytes > 0xFFFFFFFFu / 2048) return Result::partitionFileNotCreated;
    // What lies ahead for a progress bar: the file's zeros, where our own FAT engine writes them.
    Core::progressExpect(fileMegabytes * kMegabyte);
    if (!partition->Create(static_cast<unsigned>(fileMegabytes)))
        return Result::partitionFileNotCreated;

    traceMessage("Defragging\n");
    if (!partition->Defragment()) {
        traceMessage("Failed! returning error");
        return Result::notContiguous;
    }
    traceMessage("WORKED!\n");
    traceMessage("Finished defrag\n");
    state.fileStartSector = partition->GetStartSector();
    state.requestedSizeMegabytes = static_cast<uint32_t>(requested);
    // A file without its mark is no virtual partition file. The mark rewrites bytes the file's
    // creation counted.
    Core::ProgressPause pause;
    if (!partition->writeSignature(0)) return Result::partitionFileNotCreated;
    return Result::success;
}

int defragDefault(CallFrame& frame, unsigned sizeMegabytes) {
    traceMessage("defragDefaultVirtualPartition");
    std::string path;
    int code = getVirtualPartitionPath(path);
    if (code != Result::success) {
        traceMessage("error1");
        return code;
    }
    unsigned index = 0;
    code = getBootDriveIndex(index);
    if (code != Result::success) {
        traceMessage("error2");
        return code;
    }
    Disk::DiskDrivePtr drive = Disk::getDiskManager().getDrive(index);
    if (!drive) {
        traceMessage("error2");
        return Result::bootPathUnknown;
    }
    VirtualPartitionState& state = virtualPartitionState();
    state.heads = static_cast<uint32_t>(drive->getHeads());
    state.sectorsPerTrack = static_cast<uint32_t>(drive->getSectorsPerTrack());
    state.bytesPerSector = static_cast<uint32_t>(drive->getBytesPerSector());
    state.sectorsPerCylinder = state.heads * state.sectorsPerTrack;
    traceMessage("Heads           : %d\nSectorsPerTrack : %d\nCylinderSize    : %d", static_cast<int>(state.heads),
                 static_cast<int>(state.sectorsPerTrack), static_cast<int>(state.sectorsPerCylinder));

    // Moving or resizing the file under a live entry of an earlier virtual partition would leave
    // that entry over freed clusters.
    code = refuseIfAlreadyPrepared();
    if (code != Result::success) return code;

    frame.setFailureCode(Result::abortReported);
    return makeContiguous(path, sizeMegabytes);
}

}  // namespace

}  // namespace Service
}  // namespace Varno

int defragDefaultVirtualPartition(unsigned int sizeMegabytes) {
    using namespace Varno::Service;
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported,
                     [&](CallFrame& frame) { return defragDefault(frame, sizeMegabytes); });
}
