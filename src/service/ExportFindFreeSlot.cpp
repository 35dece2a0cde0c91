// findFreeSlot: clears the entries of earlier virtual partitions and picks the highest empty one.
#include <cstring>

#include "core/TraceStack.h"
#include "service/BootDriveSector.h"
#include "service/CallFrame.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartitionPlacement.h"
#include "varnovp.h"

using Varno::Disk::BiosBootRecord;

int findFreeSlot(unsigned char* mbr, int* slot) {
    using namespace Varno::Service;
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [&]() -> int {
        traceMessage("findFreeSlot");
        requireBuffer(mbr, "sector 0");
        Varno::Disk::DiskDrivePtr drive;
        // On this return neither the caller's table nor *slot has been changed.
        if (int code = getBootSectorDrive(drive)) {
            traceMessage("error1");
            return code;
        }
        BiosBootRecord record(mbr, BootSector::kSize, true);
        int chosen = -1;
        // Clearing comes first, so that the places of earlier virtual partitions count as empty in
        // the next loop. That loop keeps the last hit: with entry 1 cleared and 0, 2 and 3 in use,
        // chosen is 1.
        for (unsigned i = 0; i < record.getEntryCount(); ++i)
            if (!record.isEntryEmpty(i) && isVirtualPartitionEntry(drive, record, i)) record.clearEntry(i);
        for (unsigned i = 0; i < record.getEntryCount(); ++i)
            if (record.isEntryEmpty(i)) chosen = static_cast<int>(i);
        // Only the entry table goes back to the caller, even when no slot is free; the other bytes
        // of mbr stay as they were.
        std::memcpy(mbr + BiosBootRecord::kEntries, record.data() + BiosBootRecord::kEntries,
                    BiosBootRecord::kEntrySize * BiosBootRecord::kEntryCount);
        // Without a free entry the shared state holds noSlot while the caller gets -1.
        virtualPartitionState().slot = chosen < 0 ? noSlot : static_cast<uint32_t>(chosen);
        if (slot) *slot = chosen;
        return chosen < 0 ? Result::noFreeSlot : Result::success;
    });
}
