// The scan of a partition file for a FAT boot sector, over arbitrary bytes: it must find exactly
// the first position a byte-by-byte check finds, across its chunk boundaries, and never read out
// of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/AtExitManager.h"
#include "filesystem/FatBpb.h"
#include "service/LogExtraction.h"

using namespace Varno;

namespace {

bool firstByCheckingEveryPosition(const uint8_t* data, size_t size, uint64_t& offset) {
    Filesystem::FatBpb bpb;
    for (size_t p = 0; p + 512 <= size; ++p) {
        if (data[p] == 0) continue;
        std::memcpy(bpb.data(), data + p, 512);
        if (bpb.isFat(0)) {
            offset = p;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Core::AtExitManager atExit;
    size_t position = 0;
    uint64_t offset = 0;
    uint8_t sector[512];
    const bool found = Service::scanForFatBootSector(
        [&](uint8_t* buffer, size_t count) -> size_t {
            size_t n = size - position < count ? size - position : count;
            std::memcpy(buffer, data + position, n);
            position += n;
            return n;
        },
        offset, sector);
    uint64_t expected = 0;
    const bool expectedFound = firstByCheckingEveryPosition(data, size, expected);
    if (found != expectedFound || (found && (offset != expected || std::memcmp(sector, data + offset, 512) != 0)))
        std::abort();
    return 0;
}
