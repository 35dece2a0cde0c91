#include "filesystem/FilesystemDefrag.h"

#include "core/TraceStack.h"

namespace Varno {
namespace Filesystem {

bool FilesystemDefrag::truncate(uint64_t, uint64_t& newSectorCount, bool) {
    VARNO_TRACE("FilesystemDefrag", "truncate");
    newSectorCount = 0;
    return false;
}

}  // namespace Filesystem
}  // namespace Varno
