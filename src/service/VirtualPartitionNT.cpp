/*
 * Creates, defragments and locates the virtual partition file on the NT family. Create removes
 * filesystem compression and gives the file its exact size. Defragment lets DefragmentFileNT move
 * the clusters, then has place confirm the result before it records the sectors that the getters
 * return. Locate runs the same check through place but changes no recorded value.
 */
#include "service/VirtualPartitionNT.h"

#include <vector>

#include "core/TraceStack.h"
#include "platform/Win32File.h"
#include "service/DefragmentFileNT.h"

namespace {

const DWORD kAttributeCompressed = 0x00000800;
const DWORD kFsctlSetCompression = 0x0009C040;
const unsigned kTailSize = 1024;
const uint64_t kMegabyte = 1048576;

}  // namespace

VirtualPartitionNT::VirtualPartitionNT(const std::string& path) : VirtualPartition(path) {
    VARNO_TRACE("VirtualPartitionNT", "constructor");
}

VirtualPartitionNT::~VirtualPartitionNT() { VARNO_TRACE("VirtualPartitionNT", "destructor"); }

bool VirtualPartitionNT::Create(unsigned sizeMegabytes) {
    VARNO_TRACE("VirtualPartitionNT", "Create");
    // With zero megabytes the subtraction of the tail below would wrap to a huge offset.
    if (sizeMegabytes == 0) return false;
    Varno::Core::CountedPtr<Varno::Win32::Win32File> file = Varno::Win32::Win32File::attemptOpen(
        path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) return false;
    // Asked after the open, because a file just created can inherit compression from its
    // directory. Compressed clusters would not hold the file's bytes as they are read straight
    // from the disk.
    DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kAttributeCompressed)) {
        unsigned short format = 0;  // COMPRESSION_FORMAT_NONE
        DWORD returned = 0;
        if (!file->deviceIoControl(kFsctlSetCompression, &format, sizeof format, nullptr, 0, &returned, nullptr))
            return false;
    }
    // For 100 megabytes this is 104857600 - 1024 = 104856576. The end is set there first, which
    // also cuts a longer existing file, and the write then carries it to the full size.
    const uint64_t tail = uint64_t(sizeMegabytes) * kMegabyte - kTailSize;
    if (file->seekNoThrow(static_cast<int64_t>(tail), FILE_BEGIN, nullptr)) return false;
    if (!SetEndOfFile(file->getHandle())) return false;
    // The last 1,024 bytes are written, not only the end set, so the file ends at exactly its size
    // in megabytes with data behind it; their FFh is kept as written.
    std::vector<uint8_t> ones(kTailSize, 0xFF);
    DWORD done = 0;
    if (file->writeNoThrow(kTailSize, ones.data(), &done)) return false;
    return done == kTailSize;
}

bool VirtualPartitionNT::Defragment() {
    VARNO_TRACE("VirtualPartitionNT", "Defragment");
    {
        // The inner scope destroys the defragmenter before place opens the file again.
        DefragmentFileNT defragmenter(path_);
        if (!defragmenter.defragment()) return false;
    }
    // The driver's word that the moves went as asked is not enough: the retrieval pointers must
    // show the whole file in one run.
    unsigned start = 0, end = 0;
    // Local variables keep the earlier record intact when the check fails.
    if (!place(start, end)) return false;
    startSector_ = start;
    endSector_ = end;
    return true;
}

bool VirtualPartitionNT::place(unsigned& start, unsigned& end) {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root_.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters) ||
        sectorsPerCluster == 0 || bytesPerSector == 0)
        return false;
    uint64_t size = 0;
    {
        Varno::Core::CountedPtr<Varno::Win32::Win32File> file = Varno::Win32::Win32File::attemptOpen(
            path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
            nullptr);
        LARGE_INTEGER length;
        // An empty file is refused, as it has no clusters to locate.
        if (!file || !GetFileSizeEx(file->getHandle(), &length) || length.QuadPart <= 0) return false;
        size = static_cast<uint64_t>(length.QuadPart);
    }
    const uint64_t clusterBytes = uint64_t(sectorsPerCluster) * bytesPerSector;
    DefragmentFileNT pointers(path_);
    const std::vector<DefragmentFile::Extent> extents = pointers.getFileExtents();
    // An incomplete listing could show one extent of several, so it is refused even when its size
    // is 1.
    if (!pointers.lastListingComplete() || extents.size() != 1) return false;
    // The size is rounded up to whole clusters: 10000 bytes in clusters of 4096 need 14095 / 4096
    // = 3.
    if (extents.front().count < (size + clusterBytes - 1) / clusterBytes) return false;
    // Cluster 1000 with a count of 50 and 8 sectors per cluster gives first = 8000 and after =
    // 8400, so the end is exclusive.
    const uint64_t first = extents.front().cluster * sectorsPerCluster;
    const uint64_t after = (extents.front().cluster + extents.front().count) * sectorsPerCluster;
    // The recorded values are 32 bits wide; a file beyond that cannot be a partition here.
    if (after > 0xFFFFFFFFu || after == 0) return false;
    start = static_cast<unsigned>(first);
    end = static_cast<unsigned>(after);
    return true;
}

bool VirtualPartitionNT::Locate(unsigned& startSector) {
    VARNO_TRACE("VirtualPartitionNT", "Locate");
    unsigned end = 0;
    // startSector is written only when place succeeds, and the end is thrown away.
    return place(startSector, end);
}

unsigned VirtualPartitionNT::GetStartSector() {
    VARNO_TRACE("VirtualPartitionNT", "GetStartSector");
    return startSector_;
}

unsigned VirtualPartitionNT::GetEndSector() {
    VARNO_TRACE("VirtualPartitionNT", "GetEndSector");
    return endSector_;
}
