/*
 * Implements the 16-bit file allocation table, with one little-endian word for each cluster.
 * getFatEntryLocation turns a cluster into a sector and offset, and the entry accessors use that
 * offset in a window buffer that must already hold the sector. Entry 1 belongs to no cluster and
 * carries the volume's state bits, which setChkdskBit writes and isDirty reads. Formatting checks
 * the size limits before createCommon does the work.
 */
#include "filesystem/Fat16Filesystem.h"

#include "core/TraceStack.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Filesystem {

namespace {
// The last row takes in the largest volume the entry check admits (4194304 blocks): without
// it that size would find no row at all.
const uint64_t kSectorsPerCluster[][2] = {
    {32680, 2}, {262144, 4}, {524288, 8}, {1048576, 16}, {2097152, 32}, {4194305, 64}, {0xFFFFFFFFull, 0},
};
}

Fat16Filesystem::Fat16Filesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord)
    : Fat1xFilesystem(node, mountRecord, 1) {
    VARNO_TRACE("Fat16Filesystem", "Constructor");
    limitClusters(16);
}

bool Fat16Filesystem::create(const Disk::PartitionNodePtr& node, const WString& label,
                             const std::vector<uint8_t>& bootTemplate, FilesystemError& error) {
    VARNO_TRACE("Fat16Filesystem", "create");
    error.clear();
    uint64_t blocks = node->getBlockDevice()->getBlockCount();
    // Sizes from 8400 to 4194304 blocks pass, both ends included.
    if (blocks <= 8399) {
        error.set(FilesystemError::VolumeTooSmall);
        return false;
    }
    if (blocks > 4194304) {
        error.set(FilesystemError::VolumeTooLarge);
        return false;
    }
    FormatParameters p = {FatType::Fat16, 0xFFF4, 256, kSectorsPerCluster,
                         sizeof kSectorsPerCluster / sizeof kSectorsPerCluster[0]};
    return createCommon(node, label, bootTemplate, error, p);
}

void Fat16Filesystem::setChkdskBit(FilesystemError& error) {
    VARNO_TRACE("Fat16Filesystem", "setChkdskBit");
    error.clear();
    if (!isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return;
    }
    // Clears the top bit and sets the rest, so isDirty sees 0x4000 under its mask and answers
    // true.
    setFat(1, 0x7FFF);
}

bool Fat16Filesystem::isDirty() {
    VARNO_TRACE("Fat16Filesystem", "isDirty");
    // Both top bits must be set for a clean volume: 0xFFFF is clean, while 0x7FFF and 0xBFFF are
    // dirty.
    return (getFat(1) & 0xC000) != 0xC000;
}

void Fat16Filesystem::getFatEntryLocation(uint32_t cluster, uint32_t& sector, uint32_t& offset,
                                          uint32_t& count) const {
    // Worked out in 64 bits so that doubling a large cluster number cannot wrap. With 512-byte
    // sectors, cluster 1000 is at byte 2000, which is sector 3 of the FAT, offset 464.
    uint64_t byte = 2ull * cluster;
    sector = static_cast<uint32_t>(reservedSectors_ + byte / bytesPerSector_);
    offset = static_cast<uint32_t>(byte % bytesPerSector_);
    // Two-byte entries at even offsets never cross a sector boundary, so one sector is enough.
    count = 1;
}

uint32_t Fat16Filesystem::getFatEntry(uint32_t, uint32_t offset, int window) {
    VARNO_TRACE("Fat16Filesystem", "getFatEntry");
    return le16(windows_[window].buffer.data() + offset);
}

void Fat16Filesystem::setFatEntry(uint32_t value, uint32_t, uint32_t offset, int window) {
    VARNO_TRACE("Fat16Filesystem", "setFatEntry");
    putLe16(windows_[window].buffer.data() + offset, value & 0xFFFF);
}

}  // namespace Filesystem
}  // namespace Varno
