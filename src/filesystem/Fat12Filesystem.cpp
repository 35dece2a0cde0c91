/*
 * Implements the 12-bit file allocation table, where two entries share three bytes.
 * getFatEntryLocation names the sectors to load and the byte offset inside them, and getFatEntry
 * and setFatEntry then work on a window buffer at that offset, so the right sectors must already
 * be in it. Formatting checks the volume size and hands the rest to createCommon.
 */
#include "filesystem/Fat12Filesystem.h"

#include "core/TraceStack.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Filesystem {

namespace {
const uint64_t kSectorsPerCluster[][2] = {
    {4141, 1}, {8224, 2}, {16390, 4}, {32722, 8}, {65535, 16}, {0xFFFFFFFFull, 0},
};
}

Fat12Filesystem::Fat12Filesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord)
    : Fat1xFilesystem(node, mountRecord, 3) {
    VARNO_TRACE("Fat12Filesystem", "Constructor");
    limitClusters(12);
}

bool Fat12Filesystem::create(const Disk::PartitionNodePtr& node, const WString& label,
                             const std::vector<uint8_t>& bootTemplate, FilesystemError& error) {
    VARNO_TRACE("Fat12Filesystem", "create");
    error.clear();
    if (node->getBlockDevice()->getBlockCount() >= 65536) {
        error.set(FilesystemError::VolumeTooLarge);
        return false;
    }
    FormatParameters p = {FatType::Fat12, 4084, 12, kSectorsPerCluster,
                         sizeof kSectorsPerCluster / sizeof kSectorsPerCluster[0]};
    return createCommon(node, label, bootTemplate, error, p);
}

void Fat12Filesystem::setChkdskBit(FilesystemError& error) {
    VARNO_TRACE("Fat12Filesystem", "setChkdskBit");
    // FAT12 keeps no volume state bits in its table, so this reports an error either way.
    error.set(isWritable() ? FilesystemError::NotSupported : FilesystemError::FilesystemNotWriteable);
}

void Fat12Filesystem::getFatEntryLocation(uint32_t cluster, uint32_t& sector, uint32_t& offset,
                                          uint32_t& count) const {
    uint32_t b = cluster + cluster / 2;
    // Three sectors hold a whole number of entries, so none straddles two windows. With 512-byte
    // sectors, cluster 341 starts at byte 511 and ends in the next sector, yet stays inside the
    // window, while cluster 1024 starts at byte 1536 and opens the next one.
    uint32_t w = 3 * bytesPerSector_;
    sector = reservedSectors_ + 3 * (b / w);
    offset = b % w;
    uint64_t fatEnd = static_cast<uint64_t>(reservedSectors_) + sectorsPerFat_;
    // The last window is cut at the end of this FAT: with 8 sectors per FAT the windows are 3, 3
    // and 2.
    count = sector >= fatEnd ? 1 : static_cast<uint32_t>(std::min<uint64_t>(3, fatEnd - sector));
}

uint32_t Fat12Filesystem::getFatEntry(uint32_t cluster, uint32_t offset, int window) {
    VARNO_TRACE("Fat12Filesystem", "getFatEntry");
    uint32_t word = le16(windows_[window].buffer.data() + offset);
    // For bytes 03 40 00 at offset 3, cluster 2 reads 0x4003 and keeps 0x003; cluster 3 reads
    // 0x0040 at offset 4 and gets 0x004.
    return (cluster & 1) ? (word >> 4) : (word & 0xFFF);
}

void Fat12Filesystem::setFatEntry(uint32_t value, uint32_t cluster, uint32_t offset, int window) {
    VARNO_TRACE("Fat12Filesystem", "setFatEntry");
    uint8_t* p = windows_[window].buffer.data() + offset;
    uint32_t word = le16(p);
    if (cluster & 1)
        word = (word & 0x000F) | ((value & 0xFFF) << 4);
    else
        word = (word & 0xF000) | (value & 0xFFF);
    putLe16(p, word);
}

}  // namespace Filesystem
}  // namespace Varno
