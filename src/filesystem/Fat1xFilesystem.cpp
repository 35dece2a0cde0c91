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

namespace {

using FormatParameters = Fat1xFilesystem::FormatParameters;

// What the device's extents say of a diskette. Attribute 1 is the floppy layout (224 root
// entries, F0h, the cluster size of the table); attribute 2, which only the image tools ask for,
// is the standard diskette of the size: its own root, media byte and cluster size (the same as 1
// for 1.44 MB).
struct DisketteLayout {
    const FloppyFormat* standard = nullptr;
    uint32_t rootEntries = 512;
    uint32_t media = 0xF8;
    uint32_t drive = 0x80;
};

DisketteLayout disketteLayout(const Disk::BlockDevicePtr& device, uint64_t blocks, uint64_t bps) {
    std::vector<Disk::DiskExtentInfo> extents = device->getExtents();
    const uint32_t attribute = extents.empty() ? 0 : extents[0].isFloppy;
    bool floppy = attribute == 1 || attribute == 2;
    DisketteLayout layout;
    layout.standard = attribute == 2 && bps == 512 ? floppyFormatForSectors(blocks) : nullptr;
    layout.rootEntries = layout.standard ? layout.standard->rootEntries : floppy ? 224 : 512;
    layout.media = layout.standard ? layout.standard->media : floppy ? 0xF0 : 0xF8;
    layout.drive = floppy ? 0x00 : 0x80;
    return layout;
}

// A volume ending before the device does: the 16-bit count where it fits, the 32-bit one cleared.
void setShorterSectorCount(FatBpb& bpb, uint64_t total) {
    if (total < 65536) {
        bpb.set16(Bpb::SectorCount16, static_cast<uint32_t>(total));
        bpb.set32(Bpb::SectorCount32, 0);
    } else {
        bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(total));
    }
}

// The search settles on the first of equal results, and that may be a table an entry or two
// short of the clusters: every checker refuses such a volume. The next size of table is taken
// then; where that is not enough `shortTable` says the volume must end at the clusters the table
// holds.
uint64_t chooseSectorsPerFat(const FatFormat::TableSearch& search, const FormatParameters& p, bool& shortTable) {
    uint64_t bestSpf = search.bestSectorsPerFat();
    shortTable = false;
    if (search.capacityOf(bestSpf) < std::min<uint64_t>(search.clustersWith(bestSpf), p.largestClusterCount)) {
        uint64_t next = bestSpf + 1;
        uint64_t nextClusters = std::min<uint64_t>(search.clustersWith(next), p.largestClusterCount);
        if (next <= p.largestSectorsPerFat && search.capacityOf(next) >= nextClusters &&
            FatBpb::fatTypeForClusters(nextClusters) == p.type)
            bestSpf = next;
        else
            shortTable = true;
    }
    return bestSpf;
}

// Both tables with their first entries, the empty root, and the boot sector last.
void writeEmptyVolume(const Disk::BlockDevicePtr& device, const FatBpb& bpb, FatType type, uint32_t media,
                      uint64_t spf, uint64_t rootSectors, uint64_t bps) {
    std::vector<uint8_t> fat(static_cast<size_t>(spf * bps), 0);
    fat[0] = static_cast<uint8_t>(media);
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    if (type == FatType::Fat16) fat[3] = 0xFF;
    device->write(1, spf, fat.data(), true, false);
    device->write(1 + spf, spf, fat.data(), true, false);
    std::vector<uint8_t> root(static_cast<size_t>(rootSectors * bps), 0);
    if (rootSectors) device->write(1 + 2 * spf, rootSectors, root.data(), true, false);
    std::vector<uint8_t> boot(static_cast<size_t>(bps), 0);
    std::memcpy(boot.data(), bpb.data(), FatBpb::kSize);
    device->write(0, 1, boot.data(), true, false);
}

}  // namespace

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

    const DisketteLayout diskette = disketteLayout(device, blocks, bps);
    const FloppyFormat* standard = diskette.standard;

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
    FatFormat::setCommonFields(bpb, device, p.type, spc, 1, diskette.media, diskette.drive, FatFormat::makeVolumeId(),
                               prepared, oem);
    bpb.set16(Bpb::RootEntries, diskette.rootEntries);
    if (blocks < 65536)
        bpb.set16(Bpb::SectorCount16, static_cast<uint32_t>(blocks));
    else
        bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(blocks));

    uint64_t rootSectors = static_cast<uint64_t>(diskette.rootEntries) * 32 / bps;
    const FatFormat::TableSearch search = {blocks, bps, spc, rootSectors + 1, fatBits(p.type), p.largestSectorsPerFat,
                                           p.largestClusterCount};
    bool shortTable = false;
    const uint64_t bestSpf = chooseSectorsPerFat(search, p, shortTable);
    bpb.set16(Bpb::SectorsPerFat16, static_cast<uint32_t>(bestSpf));
    if (shortTable) setShorterSectorCount(bpb, rootSectors + 2 * bestSpf + 1 + search.capacityOf(bestSpf) * spc);

    // Near the top of a type's range the whole device would hold more clusters than the type
    // may have, and the cluster-count rule would read the volume as the next type: the volume
    // then ends early, leaving the last few clusters' worth of blocks unused.
    if (bpb.dataClusters() > p.largestClusterCount)
        setShorterSectorCount(bpb, blocks - (bpb.dataClusters() - p.largestClusterCount) * spc);
    FatType type = FatBpb::fatTypeForClusters(bpb.dataClusters());
    if (type != p.type || bpb.dataClusters() == 0) {
        error.set(type > p.type ? FilesystemError::VolumeTooLarge : FilesystemError::VolumeTooSmall);
        return false;
    }

    writeEmptyVolume(device, bpb, p.type, diskette.media, bestSpf, rootSectors, bps);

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
