/*
 * Runs a mounted FAT32 volume and formats new ones. On a mounted volume the table entries are read
 * and changed in the base class's windows, while a private copy of the FSInfo sector is loaded at
 * first need, updated in memory as clusters are taken or freed, and written back by a flush, at
 * the latest from the destructor. Formatting builds the boot sector in memory, sizes the tables
 * from it, makes its refusals before the first write, and puts the boot sectors on the device
 * after everything they describe. The finished volume is then mounted briefly if a label entry is
 * wanted.
 */
#include "filesystem/Fat32Filesystem.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "filesystem/FatFormat.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"

namespace Varno {
namespace Filesystem {

namespace {
// Rows of (blocks below, sectors per cluster): a device of 2,000,000 blocks falls in the second
// row and gets 8.
const uint64_t kBounds[][2] = {{532480, 1}, {16777216, 8}, {33554432, 16}, {67108864, 32}};
// Clusters are numbered from 2, so this many end at 0x0FFFFFEF, below the bad-cluster mark
// 0x0FFFFFF7.
const uint32_t kMaxClusters = 0x0FFFFFEE;
}

Fat32Filesystem::Fat32Filesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord,
                                 uint32_t bootSector)
    : FatFilesystem(node, mountRecord, 1, bootSector), bootSectorLocation_(bootSector) {
    VARNO_TRACE("Fat32Filesystem", "Fat32Filesystem");
    highClusterWord_ = true;
    // Zero signatures tell isFsInfoValid that the sector has not been read yet.
    std::memset(fsInfo_, 0, sizeof(fsInfo_));
    limitClusters(32);
}

Fat32Filesystem::~Fat32Filesystem() {
    VARNO_TRACE("Fat32Filesystem", "~Fat32Filesystem");
    // The flush reads and writes the device and may throw; an exception leaving a destructor would
    // end the program, so it is only traced.
    try {
        flushFsInfo();
    } catch (const Core::GeneralException& e) {
        traceMessage("Fat32Filesystem: the FSInfo sector was not written back: %s\n", e.toString().c_str());
    } catch (...) {
        traceMessage("Fat32Filesystem: the FSInfo sector was not written back\n");
    }
}

// Loads the FSInfo sector on the first call and answers from memory afterwards. The signatures in
// fsInfo_ carry the state: lead and structure both zero means not read, a lead of 1 means refused,
// all three correct means usable.
bool Fat32Filesystem::isFsInfoValid() {
    uint32_t sector = bpb_.fsInfoSector();
    // Sector 0 is the boot sector itself, so 0 here means the volume has no FSInfo.
    if (sector == 0) return false;
    if (le32(fsInfo_ + FsInfo::LeadSignature) == 0 && le32(fsInfo_ + FsInfo::StructSignature) == 0) {
        // A sector number beyond the device is not read; the copy stays zero and fails the
        // signature test below.
        if (sector < deviceBlocks_) {
            // At least 512 bytes, since the copy below takes that many whatever the block size.
            std::vector<uint8_t> block(static_cast<size_t>(std::max<uint64_t>(device_->getBytesPerBlock(), 512)));
            readSectors(sector, 1, block.data(), false);
            std::memcpy(fsInfo_, block.data(), sizeof(fsInfo_));
        }
        // The refusal must leave a non-zero lead signature: a sector full of zeros would otherwise
        // look unread and be fetched again on every call.
        if (le32(fsInfo_ + FsInfo::LeadSignature) != FsInfo::kLead ||
            le32(fsInfo_ + FsInfo::StructSignature) != FsInfo::kStruct ||
            le32(fsInfo_ + FsInfo::TrailSignature) != FsInfo::kTrail) {
            // Not read again.
            putLe32(fsInfo_ + FsInfo::LeadSignature, 1);
        }
    }
    return le32(fsInfo_ + FsInfo::LeadSignature) == FsInfo::kLead &&
           le32(fsInfo_ + FsInfo::StructSignature) == FsInfo::kStruct &&
           le32(fsInfo_ + FsInfo::TrailSignature) == FsInfo::kTrail;
}

uint32_t Fat32Filesystem::getFirstFatToTest() {
    VARNO_TRACE("Fat32Filesystem", "getFirstFatToTest");
    if (isFsInfoValid()) {
        // The hint comes from the disk and may be stale. FFFFFFFFh (unknown) can never be below
        // the 32-bit sector total, so it falls through to 2, the first data cluster.
        uint32_t hint = le32(fsInfo_ + FsInfo::NextFree);
        if (hint < bpb_.totalSectors()) return hint;
    }
    return 2;
}

// Changes only the copy in memory; flushFsInfo must run for the disk to see it. `allocated` is
// signed: with 1000 free, 3 gives 997 and -3 (clusters released) gives 1003.
void Fat32Filesystem::updateFreeInfo(uint32_t cluster, int64_t allocated) {
    VARNO_TRACE("Fat32Filesystem", "updateFreeInfo");
    if (!isFsInfoValid()) return;
    putLe32(fsInfo_ + FsInfo::NextFree, cluster);
    uint32_t free = le32(fsInfo_ + FsInfo::FreeCount);
    // FFFFFFFFh means the count is unknown, and it must stay so: subtracting from it would produce
    // a number that looks real.
    if (free != 0xFFFFFFFF) putLe32(fsInfo_ + FsInfo::FreeCount, static_cast<uint32_t>(free - allocated));
    fsInfoDirty_ = true;
}

void Fat32Filesystem::flushFsInfo() {
    VARNO_TRACE("Fat32Filesystem", "flushFsInfo");
    if (!fsInfoDirty_) return;
    uint64_t blockSize = std::max<uint64_t>(device_->getBytesPerBlock(), 512);
    std::vector<uint8_t> block(static_cast<size_t>(blockSize), 0);
    // FSInfo fills only the first 512 bytes of a larger block, so the block is read first to keep
    // the rest of it.
    if (blockSize > 512) readSectors(bpb_.fsInfoSector(), 1, block.data(), false);
    std::memcpy(block.data(), fsInfo_, sizeof(fsInfo_));
    writeSectors(bpb_.fsInfoSector(), 1, block.data(), false);
    // Cleared only after the write, so a write that throws leaves the copy marked for another try.
    fsInfoDirty_ = false;
}

// Answers from the FSInfo count where there is one, which saves the base class's own reckoning; an
// invalid sector or an unknown count falls back to that.
uint64_t Fat32Filesystem::getFreeBytes(FilesystemError& error) {
    VARNO_TRACE("Fat32Filesystem", "getFreeBytes");
    if (isFsInfoValid()) {
        uint32_t free = le32(fsInfo_ + FsInfo::FreeCount);
        if (free != 0xFFFFFFFF) {
            error.clear();
            // Widened before multiplying: 2,000,000 free clusters of 4096 bytes are already more
            // than 32 bits hold.
            return static_cast<uint64_t>(free) * bytesPerCluster_;
        }
    }
    return FatFilesystem::getFreeBytes(error);
}

void Fat32Filesystem::setChkdskBit(FilesystemError& error) {
    VARNO_TRACE("Fat32Filesystem", "setChkdskBit");
    error.clear();
    if (!isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return;
    }
    // Entry 1 holds the volume's state in its top bits. This value has bit 27 clear and bit 26
    // set, which isDirty reports as dirty.
    setFat(1, 0x07FFFFFF);
}

bool Fat32Filesystem::isDirty() {
    VARNO_TRACE("Fat32Filesystem", "isDirty");
    // Bits 27 and 26 must both be set for the volume to count as not dirty; either one clear is
    // enough for true.
    return (getFat(1) & 0x0C000000) != 0x0C000000;
}

// Finds the entry in the first table. Cluster 1000 with 512-byte sectors and 32 reserved ones:
// byte 4000, so sector 32 + 7 = 39, offset 416.
void Fat32Filesystem::getFatEntryLocation(uint32_t cluster, uint32_t& sector, uint32_t& offset,
                                          uint32_t& count) const {
    uint64_t byte = 4ull * cluster;
    sector = static_cast<uint32_t>(reservedSectors_ + byte / bytesPerSector_);
    offset = static_cast<uint32_t>(byte % bytesPerSector_);
    // Four-byte entries never straddle a sector boundary, so one sector is enough, and the
    // constructor asks for a window of one.
    count = 1;
}

// The window must already hold the sector that getFatEntryLocation named. The top four bits are
// not part of the cluster number and are masked off, so the result can be compared with the end
// and bad marks directly.
uint32_t Fat32Filesystem::getFatEntry(uint32_t, uint32_t offset, int window) {
    VARNO_TRACE("Fat32Filesystem", "getFatEntry");
    return le32(windows_[window].buffer.data() + offset) & 0x0FFFFFFF;
}

void Fat32Filesystem::setFatEntry(uint32_t value, uint32_t, uint32_t offset, int window) {
    VARNO_TRACE("Fat32Filesystem", "setFatEntry");
    uint8_t* p = windows_[window].buffer.data() + offset;
    // The top four bits are reserved and keep what the disk had: A0000005h set to 0FFFFFFFh
    // becomes AFFFFFFFh.
    putLe32(p, (le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
}

void Fat32Filesystem::writeBootSectors() {
    writeBootSectorAt(0);
    // The backup goes where the boot sector says; a volume that names none (0, FFFFh) has none.
    uint32_t backup = bpb_.backupBootSector();
    // A backup outside the reserved area would be written over the tables or the data, so it is
    // skipped.
    if (backup != 0 && backup != 0xFFFF && backup < reservedSectors_) writeBootSectorAt(backup);
}

void Fat32Filesystem::diagnosticDisplay(std::ostream& out) {
    if (bootSectorLocation_ != 0) out << std::setw(37) << "Using backup boot sector: " << bootSectorLocation_ << '\n';
    // This may itself read the sector from the device, if nothing has asked for it before.
    if (isFsInfoValid()) {
        out << std::setw(37) << "Using fsInfo from sector: " << bpb_.fsInfoSector() << '\n';
        out << std::setw(37) << "fsInfo freeCount and nextFree: " << le32(fsInfo_ + FsInfo::FreeCount) << ' '
            << le32(fsInfo_ + FsInfo::NextFree) << '\n';
    }
    FatFilesystem::diagnosticDisplay(out);
}

namespace {

// As for FAT12/16: a table a few entries short of the clusters is one sector too small. Where the
// next size is not allowed, the volume ends at the clusters the table holds.
uint64_t chooseSectorsPerFat32(const FatFormat::TableSearch& search, uint32_t spc, FatBpb& bpb) {
    uint64_t bestSpf = search.bestSectorsPerFat();
    if (search.capacityOf(bestSpf) < std::min<uint64_t>(search.clustersWith(bestSpf), search.largestClusterCount)) {
        // One more sector adds 128 entries at 512 bytes a sector, while the two copies take two
        // sectors from the data area.
        uint64_t next = bestSpf + 1;
        // Otherwise the sector count in `bpb` is lowered to the 32 reserved sectors, both tables
        // and the clusters they can map, so the caller must count clusters only after this call.
        if (next <= search.largestSectorsPerFat &&
            search.capacityOf(next) >= std::min<uint64_t>(search.clustersWith(next), search.largestClusterCount))
            bestSpf = next;
        else
            bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(32 + 2 * bestSpf + search.capacityOf(bestSpf) * spc));
    }
    return bestSpf;
}

// FSInfo and the boot code's second sector (sector 2), each with its backup; every sector of the
// reserved area goes where the boot sector just built says it is.
void writeReservedArea(const Disk::BlockDevicePtr& device, const FatBpb& bpb, const std::vector<uint8_t>& bootTemplate,
                       uint64_t dataClusters, uint64_t bps) {
    const uint64_t fsInfoSector = bpb.fsInfoSector();
    const uint64_t backup = bpb.backupBootSector();
    std::vector<uint8_t> sector(static_cast<size_t>(bps), 0);
    putLe32(sector.data() + FsInfo::LeadSignature, FsInfo::kLead);
    putLe32(sector.data() + FsInfo::StructSignature, FsInfo::kStruct);
    // One cluster is already taken, by the root directory.
    putLe32(sector.data() + FsInfo::FreeCount, static_cast<uint32_t>(dataClusters - 1));
    putLe32(sector.data() + FsInfo::NextFree, 2);
    putLe32(sector.data() + FsInfo::TrailSignature, FsInfo::kTrail);
    device->write(fsInfoSector, 1, sector.data(), true, false);
    // With the backup at 6 and FSInfo at 1, the copy lands in sector 7.
    device->write(backup + fsInfoSector, 1, sector.data(), true, false);

    // The buffer is reused; without this the FSInfo signatures would end up in sector 2.
    std::fill(sector.begin(), sector.end(), 0);
    // A template shorter than two 512-byte sectors has no second part, and sector 2 is then
    // written as zeros.
    if (bootTemplate.size() >= 1024) std::memcpy(sector.data(), bootTemplate.data() + 512, 512);
    device->write(2, 1, sector.data(), true, false);
    device->write(backup + 2, 1, sector.data(), true, false);
}

// Both tables, in pieces of 128 sectors: the first piece with entries 0 and 1 and the root
// directory's end of chain (cluster 2), the rest zeros.
void writeEmptyTables(const Disk::BlockDevicePtr& device, uint64_t reserved, uint64_t spf, uint64_t bps) {
    const uint64_t chunk = 128;
    std::vector<uint8_t> fat(static_cast<size_t>(chunk * bps), 0);
    // The low byte of entry 0 repeats the media byte F8h that create puts in the boot sector.
    putLe32(fat.data(), 0x0FFFFFF8);
    // All 28 bits set, including the two that isDirty tests, so a new volume does not start out
    // dirty.
    putLe32(fat.data() + 4, 0x0FFFFFFF);
    putLe32(fat.data() + 8, 0x0FFFFFFF);
    uint64_t head = std::min<uint64_t>(spf, chunk);
    device->write(reserved, head, fat.data(), true, false);
    device->write(reserved + spf, head, fat.data(), true, false);
    // With the three entries wiped, the same buffer serves as zeros for the remaining pieces.
    std::fill(fat.begin(), fat.begin() + 12, 0);
    for (uint64_t copy = 0; copy < 2; ++copy) {
        uint64_t start = reserved + copy * spf;
        // For 300 sectors the head covers 128, then come pieces of 128 and 44 in each copy.
        for (uint64_t done = head; done < spf; done += chunk) {
            uint64_t n = std::min<uint64_t>(chunk, spf - done);
            device->write(start + done, n, fat.data(), true, false);
        }
    }
}

}  // namespace

bool Fat32Filesystem::create(const Disk::PartitionNodePtr& node, const WString& label,
                             const std::vector<uint8_t>& bootTemplate, FilesystemError& error) {
    VARNO_TRACE("Fat32Filesystem", "create");
    error.clear();
    Disk::BlockDevicePtr device = node->getBlockDevice();
    uint64_t blocks = device->getBlockCount();
    uint64_t bps = device->getBytesPerBlock();
    // 65525 clusters of one 512-byte sector, two tables of 512 sectors and 32 reserved sectors
    // make 66581, so a device much smaller cannot be FAT32. The cluster count is still tested
    // below.
    if (blocks < 66600) {
        error.set(FilesystemError::VolumeTooSmall);
        return false;
    }
    // The boot sector's sector count has 32 bits.
    if (blocks > 0xFFFFFFFFull) {
        error.set(FilesystemError::VolumeTooLarge);
        return false;
    }
    if (!FatFormat::checkSectorSize(bps, error)) return false;
    Utilities::StringConverter& oem = fatNameConverter();
    WString prepared;
    bool hasLabel = !label.empty();
    if (!FatFormat::prepareLabel(label, prepared, error)) return false;

    // From 67108864 blocks upwards no row applies and the cluster size is 64 sectors.
    uint32_t spc = FatFormat::clusterSizeFor(kBounds, sizeof kBounds / sizeof kBounds[0], blocks, 64);

    FatBpb bpb;
    FatFormat::copyBootTemplate(bpb, bootTemplate, Bpb::BootCode32);
    FatFormat::setCommonFields(bpb, device, FatType::Fat32, spc, 32, 0xF8, 0x80, FatFormat::makeVolumeId(), prepared, oem);
    bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(blocks));
    bpb.set32(Bpb::RootCluster, 2);
    bpb.set16(Bpb::FsInfoSector, 1);
    // The backups of the boot sector, FSInfo and sector 2 then occupy 6, 7 and 8, inside the 32
    // reserved sectors.
    bpb.set16(Bpb::BackupBootSector, 6);

    // The largest table the search tries ends 0x400020 sectors into the volume.
    const FatFormat::TableSearch search = {blocks, bps, spc, 32, fatBits(FatType::Fat32), 0x200000, kMaxClusters};
    // Needs SectorCount32 set before it, because it may lower that field.
    const uint64_t bestSpf = chooseSectorsPerFat32(search, spc, bpb);
    bpb.set32(Bpb::SectorsPerFat32, static_cast<uint32_t>(bestSpf));
    // Depends on the table size and the possibly shortened sector count, so both must be in the
    // boot sector by now.
    uint64_t dataClusters = bpb.dataClusters();
    // Readers tell the type from the cluster count alone, so too few clusters would make this
    // volume pass for FAT16. Nothing has been written yet.
    if (FatBpb::fatTypeForClusters(dataClusters) != FatType::Fat32) {
        error.set(FilesystemError::VolumeTooSmall);
        return false;
    }

    writeReservedArea(device, bpb, bootTemplate, dataClusters, bps);
    const uint64_t reserved = bpb.reservedSectorCount();
    writeEmptyTables(device, reserved, bestSpf, bps);

    // A zero first byte ends a directory, so a cluster of zeros is an empty root. It lies right
    // after the tables, where cluster 2 begins.
    std::vector<uint8_t> cluster(static_cast<size_t>(spc * bps), 0);
    device->write(reserved + 2 * bestSpf, spc, cluster.data(), true, false);

    std::vector<uint8_t> sector(static_cast<size_t>(bps), 0);
    std::memcpy(sector.data(), bpb.data(), FatBpb::kSize);
    // Sector 0 comes after the areas it describes, followed by its backup.
    device->write(0, 1, sector.data(), true, false);
    device->write(bpb.backupBootSector(), 1, sector.data(), true, false);

    if (hasLabel) {
        FilesystemRecognitionPtr record(new FilesystemRecognition(typeNumber(FatType::Fat32), prepared));
        // A real mount of the new volume, which therefore needs all the writes above. Its
        // destructor flushes FSInfo at the end of this block.
        Fat32Filesystem volume(node, record, 0);
        FatFormat::createLabelEntry(volume, prepared);
    }
    error.clear();
    return true;
}

}  // namespace Filesystem
}  // namespace Varno
