/*
 * Truncates a FAT volume through the shared steps and, after a real cut on FAT32 with a valid
 * FSInfo, takes the lost free clusters off its free count.
 */
#include "core/TraceStack.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatDefrag.h"

namespace Varno {
namespace Filesystem {

namespace {
const char* const kTrace[] = {"", "Fat12Defrag", "Fat16Defrag", "Fat32Defrag"};
}

bool FatDefrag::truncate(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly) {
    VARNO_TRACE(kTrace[typeNumber(filesystem().getFatType())], "truncate");
    uint64_t freed = 0;
    if (!truncateCommon(bytes, newSectorCount, checkOnly, freed)) return false;
    Fat32Filesystem* fs = dynamic_cast<Fat32Filesystem*>(&filesystem());
    if (checkOnly || !fs || !fs->isFsInfoValid()) return true;
    // A hint past the new end is dropped (FFFFFFFFh: unknown).
    uint32_t hint = fs->getFirstFatToTest();
    // The count is already the smaller one: 100 clusters carry numbers 2 to 101, so 102 is past
    // the end.
    if (hint > getClusterCount() + 1) hint = 0xFFFFFFFFu;
    fs->updateFreeInfo(hint, static_cast<int64_t>(freed));
    fs->flush();
    return true;
}

}  // namespace Filesystem
}  // namespace Varno
