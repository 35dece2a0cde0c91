/*
 * Holds what both platform versions of the virtual partition file share: the path, the root of its
 * volume and the writing of the signature block.
 */
#include "service/VirtualPartition.h"

#include <cstring>
#include <vector>

#include "core/TraceStack.h"
#include "platform/Win32File.h"

namespace {

const char kSignature[] = "THIS IS A VARNO VIRTUAL PARTITION FILE";

}  // namespace

VirtualPartition::VirtualPartition(const std::string& path) : path_(path) {
    VARNO_TRACE("VirtualPartition", "constructor");
    // The path must begin with a drive letter: "C:\VP.BIN" gives "C:\".
    root_ = path.substr(0, 1) + ":\\";
}

VirtualPartition::~VirtualPartition() { VARNO_TRACE("VirtualPartition", "destructor"); }

bool VirtualPartition::writeSignature(uint64_t offset) {
    VARNO_TRACE("VirtualPartition", "writeSignature");
    Varno::Core::CountedPtr<Varno::Win32::Win32File> file = Varno::Win32::Win32File::attemptOpen(
        path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_WRITE_THROUGH, nullptr);
    if (!file) return false;
    std::vector<uint8_t> block(kSignatureSize, 0);
    std::memcpy(block.data(), kSignature, sizeof kSignature - 1);
    // The NoThrow calls return nonzero on failure, so a true result here means the seek failed.
    if (file->seekNoThrow(static_cast<int64_t>(offset), FILE_BEGIN, nullptr)) return false;
    DWORD done = 0;
    if (file->writeNoThrow(kSignatureSize, block.data(), &done)) return false;
    // A short write reports no error, so the byte count decides.
    return done == kSignatureSize;
}
