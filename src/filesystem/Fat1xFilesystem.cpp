#include "filesystem/Fat1xFilesystem.h"

#include <algorithm>
#include <cstring>

#include "core/TraceStack.h"
#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/FatFormat.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"
#include "filesystem/FloppyFormats.h"

namespace Varno {
namespace Filesystem {

Fat1xFilesystem::Fat1xFilesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord,
                                 int windowSectors)
    : FatFilesystem(node, mountRecord, windowSectors, 0) {}

void Fat1xFilesystem::updateFreeInfo(uint32_t cluster, int64_t) { nextFreeHint_ = cluster; }

bool Fat1xFilesystem::createCommon(const Disk::PartitionNodePtr& node, const WString& label,
                                   const std::vector<uint8_t>& bootTemplate, FilesystemError& error,
                                   const FormatParameters& p) {
    VARNO_TRACE("Fat1xFilesystem", "createCommon");
    error.clear();
    Disk::BlockDevicePtr device = node->getBlockDevice();
    uint64_t blocks = device->getBlockCount();
    uint64_t bps = device->getBytesPerBlock();
    if (!FatFormat::checkSectorSize(bps, error)) return false;

    std::vector<Disk::DiskExtentInfo> extents = device->getExtents();
    // Attribute 1 is the floppy layout (224 root entries, F0h, the cluster size of the table);
    // attribute 2, which only the image tools ask for, is the standard diskette of the size:
    // its own root, media byte and cluster size (the same as 1 for 1.44 MB).
    const uint32_t attribute = extents.empty() ? 0 : extents[0].isFloppy;
    bool floppy = attribute == 1 || attribute == 2;
    const FloppyFormat* standard = attribute == 2 && bps == 512 ? floppyFormatForSectors(blocks) : nullptr;
    uint32_t rootEntries = standard ? standard->rootEntries : floppy ? 224 : 512;
    uint32_t media = standard ? standard->media : floppy ? 0xF0 : 0xF8;
    uint32_t drive = floppy ? 0x00 : 0x80;

    Utilities::StringConverter& oem = fatNameConverter();
    WString prepared;
    bool hasLabel = !label.empty();
    if (!FatFormat::prepareLabel(label, prepared, error)) return false;

    uint32_t spc = FatFormat::clusterSizeFor(p.sectorsPerClusterTable, p.sectorsPerClusterRows, blocks, 0);
    if (standard) spc = standard->sectorsPerCluster;
    if (spc == 0) {
        error.set(FilesystemError::VolumeTooLarge);
        return false;
    }

    FatBpb bpb;
    FatFormat::copyBootTemplate(bpb, bootTemplate, Bpb::BootCode);
    FatFormat::setCommonFields(bpb, device, p.type, spc, 1, media, drive, FatFormat::makeVolumeId(), prepared, oem);
    bpb.set16(Bpb::RootEntries, rootEntries);
    if (blocks < 65536)
        bpb.set16(Bpb::SectorCount16, static_cast<uint32_t>(blocks));
    else
        bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(blocks));

    uint64_t rootSectors = static_cast<uint64_t>(rootEntries) * 32 / bps;
    const FatFormat::TableSearch search = {blocks, bps, spc, rootSectors + 1, fatBits(p.type), p.largestSectorsPerFat,
                                           p.largestClusterCount};
    uint64_t bestSpf = search.bestSectorsPerFat();
    // The search settles on the first of equal results, and that may be a table an entry or
    // two short of the clusters: every checker refuses such a volume. The next size of table
    // is taken then; where that is not enough the volume ends at the clusters the table holds.
    auto clustersWith = [&](uint64_t spf) { return search.clustersWith(spf); };
    auto capacityOf = [&](uint64_t spf) { return search.capacityOf(spf); };
    bool shortTable = false;
    if (capacityOf(bestSpf) < std::min<uint64_t>(clustersWith(bestSpf), p.largestClusterCount)) {
        uint64_t next = bestSpf + 1;
        uint64_t nextClusters = std::min<uint64_t>(clustersWith(next), p.largestClusterCount);
        if (next <= p.largestSectorsPerFat && capacityOf(next) >= nextClusters &&
            FatBpb::fatTypeForClusters(nextClusters) == p.type)
            bestSpf = next;
        else
            shortTable = true;
    }
    bpb.set16(Bpb::SectorsPerFat16, static_cast<uint32_t>(bestSpf));
    if (shortTable) {
        uint64_t total = rootSectors + 2 * bestSpf + 1 + capacityOf(bestSpf) * spc;
        if (total < 65536) {
            bpb.set16(Bpb::SectorCount16, static_cast<uint32_t>(total));
            bpb.set32(Bpb::SectorCount32, 0);
        } else {
            bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(total));
        }
    }

    // Near the top of a type's range the whole device would hold more clusters than the type
    // may have, and the cluster-count rule would read the volume as the next type: the volume
    // then ends early, leaving the last few clusters' worth of blocks unused.
    if (bpb.dataClusters() > p.largestClusterCount) {
        uint64_t excess = (bpb.dataClusters() - p.largestClusterCount) * spc;
        uint64_t total = blocks - excess;
        if (total < 65536) {
            bpb.set16(Bpb::SectorCount16, static_cast<uint32_t>(total));
            bpb.set32(Bpb::SectorCount32, 0);
        } else {
            bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(total));
        }
    }
    FatType type = FatBpb::fatTypeForClusters(bpb.dataClusters());
    if (type != p.type || bpb.dataClusters() == 0) {
        error.set(type > p.type ? FilesystemError::VolumeTooLarge : FilesystemError::VolumeTooSmall);
        return false;
    }

    std::vector<uint8_t> fat(static_cast<size_t>(bestSpf * bps), 0);
    fat[0] = static_cast<uint8_t>(media);
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    if (p.type == FatType::Fat16) fat[3] = 0xFF;
    device->write(1, bestSpf, fat.data(), true, false);
    device->write(1 + bestSpf, bestSpf, fat.data(), true, false);
    std::vector<uint8_t> root(static_cast<size_t>(rootSectors * bps), 0);
    if (rootSectors) device->write(1 + 2 * bestSpf, rootSectors, root.data(), true, false);
    std::vector<uint8_t> boot(static_cast<size_t>(bps), 0);
    std::memcpy(boot.data(), bpb.data(), FatBpb::kSize);
    device->write(0, 1, boot.data(), true, false);

    if (hasLabel) {
        FilesystemRecognitionPtr record(new FilesystemRecognition(typeNumber(p.type), prepared));
        if (p.type == FatType::Fat12) {
            Fat12Filesystem volume(node, record);
            FatFormat::createLabelEntry(volume, prepared);
        } else {
            Fat16Filesystem volume(node, record);
            FatFormat::createLabelEntry(volume, prepared);
        }
    }
    error.clear();
    return true;
}

}  // namespace Filesystem
}  // namespace Varno
