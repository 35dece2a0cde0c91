/*
 * Supplies defragmentation steps that need no knowledge of the on-disk format, built on a volume's
 * virtual primitives. The free-space search reads the bitmap through getVolumeBitmap. A move to a
 * contiguous target becomes a target list for moveFileClusters, whose base version calls
 * moveFileData per cluster, so a volume's own batch move also serves moveFileRun.
 */
#include "filesystem/FilesystemDefrag.h"

#include <vector>

#include "core/TraceStack.h"
#include "filesystem/FatLayout.h"
#include "filesystem/MemoryBitmap.h"

namespace Varno {
namespace Filesystem {

// The default for volumes that cannot shrink: it refuses, and reports a size of 0.
bool FilesystemDefrag::truncate(uint64_t, uint64_t& newSectorCount, bool) {
    VARNO_TRACE("FilesystemDefrag", "truncate");
    newSectorCount = 0;
    return false;
}

bool findFreeRun(FilesystemDefrag& defrag, uint64_t wanted, uint64_t& start) {
    VARNO_TRACE("findFreeRun");
    std::vector<uint8_t> buffer(VolumeBitmap::Bits + 8192);
    uint64_t window = 0, runStart = 0, runLength = 0;
    for (;;) {
        FilesystemError error;
        bool last = defrag.getVolumeBitmap(error, window, buffer.data(), buffer.size());
        if (error.failed()) return false;
        int64_t bits = static_cast<int64_t>(le64(buffer.data() + VolumeBitmap::BitmapSize));
        ExtLib::MemoryBitmap map(buffer.data() + VolumeBitmap::Bits, bits);
        for (int64_t at = 0; at < bits;) {
            int64_t s = -1;
            int64_t n = map.findNextClearRun(at, s, -1);
            if (s < 0) break;
            uint64_t absolute = window + static_cast<uint64_t>(s);
            // A run that reached the end of the previous window goes on when this one starts free.
            if (runLength == 0 || runStart + runLength != absolute) {
                runStart = absolute;
                runLength = 0;
            }
            // With 65536-bit windows, a run of 6 from 65530 ends at 65536; if the next window
            // starts free, absolute is 65536 and the run grows from 65530.
            runLength += static_cast<uint64_t>(n);
            if (runLength >= wanted) {
                start = runStart;
                return true;
            }
            at = s + n;
        }
        // An empty window would never advance the search, so it ends the loop too.
        if (last || bits == 0) return false;
        window += static_cast<uint64_t>(bits);
    }
}

uint64_t FilesystemDefrag::moveFileClusters(FilesystemError& error, const StreamPtr& stream, uint64_t vcn,
                                            const uint64_t* targets, uint64_t count) {
    VARNO_TRACE("FilesystemDefrag", "moveFileClusters");
    error.clear();
    // Both the count and the next index: if the third move is refused, 2 is returned and the later
    // clusters were not tried.
    uint64_t moved = 0;
    while (moved < count && moveFileData(error, stream, vcn + moved, targets[moved], 1)) ++moved;
    return moved;
}

uint64_t moveFileRun(FilesystemDefrag& defrag, FilesystemError& error, const StreamPtr& stream, uint64_t vcn,
                     uint64_t target, uint64_t count) {
    VARNO_TRACE("moveFileRun");
    error.clear();
    std::vector<uint64_t> targets(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) targets[static_cast<size_t>(k)] = target + k;
    return count ? defrag.moveFileClusters(error, stream, vcn, targets.data(), count) : 0;
}

}  // namespace Filesystem
}  // namespace Varno
