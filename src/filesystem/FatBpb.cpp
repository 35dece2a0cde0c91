/*
 * Keeps a raw copy of one boot sector and works out the volume's geometry from it. Nothing is
 * cached: every figure is decoded from the bytes when asked for, so a setter changes all derived
 * values at once. Table size and root size give the first data sector, that gives the data
 * clusters, and their number alone decides the FAT type. The type in turn picks where the label
 * and the type text lie, so the size fields must be in place before those are read or set. A
 * sector read from a disk should pass the refusal test before its geometry is used.
 */
#include "filesystem/FatBpb.h"

#include <cstring>
#include <iomanip>
#include <vector>

#include "core/BootSignature.h"
#include "core/TraceStack.h"
#include "disk/BlockDevice.h"
#include "disk/PartitionNode.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"

namespace Varno {
namespace Filesystem {

FatBpb::FatBpb() { clear(); }

FatBpb::FatBpb(const Core::CountedPtr<Disk::PartitionNode>& node, uint64_t sector) {
    VARNO_TRACE("FatBpb", "FatBpb");
    reload(node, sector);
}

// Leaves an empty sector that already carries the boot signature, the starting point for a
// formatter.
void FatBpb::clear() {
    std::memset(data_, 0, sizeof(data_));
    putBootSignature(data_);
}

void FatBpb::reload(const Core::CountedPtr<Disk::PartitionNode>& node, uint64_t sector) {
    VARNO_TRACE("FatBpb", "reload");
    // Unlike clear, this puts no signature in. If the block size is out of range or the read
    // throws, the zeros stay and refusal reports a missing signature.
    std::memset(data_, 0, sizeof(data_));
    Core::CountedPtr<Disk::BlockDevice> device = node->getBlockDevice();
    uint64_t blockSize = device->getBytesPerBlock();
    if (blockSize > 511 && blockSize <= 65536) {
        std::vector<uint8_t> block(static_cast<size_t>(blockSize));
        device->read(sector, 1, block.data(), true);
        std::memcpy(data_, block.data(), kSize);
    }
}

uint32_t FatBpb::get16(unsigned offset) const { return le16(data_ + offset); }
uint32_t FatBpb::get32(unsigned offset) const { return le32(data_ + offset); }
void FatBpb::set16(unsigned offset, uint32_t value) { putLe16(data_ + offset, value); }
void FatBpb::set32(unsigned offset, uint32_t value) { putLe32(data_ + offset, value); }

uint32_t FatBpb::bytesPerSector() const { return get16(Bpb::BytesPerSector); }
uint32_t FatBpb::sectorsPerCluster() const { return get8(Bpb::SectorsPerCluster); }
uint32_t FatBpb::reservedSectorCount() const { return get16(Bpb::ReservedSectors); }
uint32_t FatBpb::fatCount() const { return get8(Bpb::FatCount); }
uint32_t FatBpb::rootEntries() const { return get16(Bpb::RootEntries); }
uint32_t FatBpb::sectorCount16() const { return get16(Bpb::SectorCount16); }
uint32_t FatBpb::media() const { return get8(Bpb::Media); }
uint32_t FatBpb::sectorsPerFat16() const { return get16(Bpb::SectorsPerFat16); }
uint32_t FatBpb::sectorsPerTrack() const { return get16(Bpb::SectorsPerTrack); }
uint32_t FatBpb::heads() const { return get16(Bpb::Heads); }
uint32_t FatBpb::hiddenSectors() const { return get32(Bpb::HiddenSectors); }
uint32_t FatBpb::sectorCount32() const { return get32(Bpb::SectorCount32); }
uint32_t FatBpb::sectorsPerFat32() const { return get32(Bpb::SectorsPerFat32); }
uint32_t FatBpb::extensionFlags() const { return get16(Bpb::ExtensionFlags); }
uint32_t FatBpb::rootCluster() const { return get32(Bpb::RootCluster); }
uint32_t FatBpb::fsInfoSector() const { return get16(Bpb::FsInfoSector); }
uint32_t FatBpb::backupBootSector() const { return get16(Bpb::BackupBootSector); }

// The 16-bit field wins when it is not zero; FAT32 keeps it at 0 and uses the 32-bit one.
uint32_t FatBpb::sectorsPerFat() const {
    uint32_t spf = sectorsPerFat16();
    return spf != 0 ? spf : sectorsPerFat32();
}

uint32_t FatBpb::rootDirSectors() const {
    uint32_t bps = bytesPerSector();
    // A blank or damaged sector can hold 0 here, and the division below must not see it.
    if (bps == 0) return 0;
    // Rounded up: 500 entries are 16000 bytes, which take 32 sectors of 512. FAT32 has 0 entries
    // and so 0 sectors.
    return (rootEntries() * 32 + bps - 1) / bps;
}

uint64_t FatBpb::firstDataSector() const {
    // Widened so that a damaged sector with a huge table size cannot wrap round to a small,
    // plausible result.
    return static_cast<uint64_t>(reservedSectorCount()) + static_cast<uint64_t>(fatCount()) * sectorsPerFat() +
           rootDirSectors();
}

// The first data cluster has number 2. With data from sector 533 and 4 sectors per cluster,
// cluster 5 starts at 533 + 4 * 3 = 545. `cluster` must be at least 2, or the unsigned subtraction
// wraps.
uint64_t FatBpb::clusterToSector(uint64_t cluster) const {
    return firstDataSector() + static_cast<uint64_t>(sectorsPerCluster()) * (cluster - 2);
}

uint32_t FatBpb::totalSectors() const {
    uint32_t n = sectorCount16();
    return n != 0 ? n : sectorCount32();
}

uint64_t FatBpb::dataSectors() const {
    uint64_t total = totalSectors();
    uint64_t used = firstDataSector();
    // Areas larger than the volume give 0 instead of a wrapped, enormous count.
    return total > used ? total - used : 0;
}

uint64_t FatBpb::dataClusters() const {
    uint32_t spc = sectorsPerCluster();
    // A last incomplete cluster is dropped: 1003 sectors at 8 per cluster are 125 clusters. Zero
    // sectors per cluster gives 0 clusters, not a division by zero.
    return spc == 0 ? 0 : dataSectors() / spc;
}

// Each bound is the first count that belongs to the next type. The type text in the boot sector is
// not consulted.
FatType FatBpb::fatTypeForClusters(uint64_t clusters) {
    if (clusters < kFat16MinClusters) return FatType::Fat12;
    if (clusters < kFat32MinClusters) return FatType::Fat16;
    return FatType::Fat32;
}

FatType FatBpb::fatType() const { return fatTypeForClusters(dataClusters()); }

bool FatBpb::isFat16() const {
    uint64_t n = dataClusters();
    // FFF4h clusters end at number FFF5h, below the FAT16 bad-cluster mark FFF7h.
    return n >= kFat16MinClusters && n <= 0xFFF4;
}

// Only FAT32 has a version field; on the other types the same bytes mean something else, hence 0.
uint32_t FatBpb::getVersion() const { return fatType() == FatType::Fat32 ? get16(Bpb::Version) : 0; }

// FAT32 inserts its own fields before the label, so the offset follows the type and thereby the
// cluster count.
unsigned FatBpb::labelOffset() const { return fatType() == FatType::Fat32 ? Bpb::VolumeLabel32 : Bpb::VolumeLabel; }

unsigned FatBpb::filesystemIdOffset() const { return fatType() == FatType::Fat32 ? Bpb::FilesystemId32 : Bpb::FilesystemId; }

bool FatBpb::isFat(uint64_t maxSectors) const {
    VARNO_TRACE("FatBpb", "isFat");
    return refusal(maxSectors) == nullptr;
}

// Gives the first reason why this is not a usable FAT boot sector, or nullptr if there is none.
// The plain fields are tested first because the cluster arithmetic further down rests on them.
// `maxSectors` is the size of the device; 0 means unknown and skips the tests against it.
const char* FatBpb::refusal(uint64_t maxSectors) const {
    if (!hasBootSignature(data_)) return "no boot sector signature";
    // Either a near jump, or a short jump followed by a NOP.
    if (!(data_[0] == 0xE9 || (data_[0] == 0xEB && data_[2] == 0x90))) return "no jump instruction in the boot sector";
    uint32_t bps = bytesPerSector();
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return "bytes per sector is not 512, 1024, 2048 or 4096";
    uint32_t spc = sectorsPerCluster();
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8.
    if (spc == 0 || (spc & (spc - 1)) != 0 || spc > 128) return "sectors per cluster is not a power of two up to 128";
    if (reservedSectorCount() == 0) return "no reserved sectors";
    if (fatCount() == 0) return "no allocation table";
    uint32_t m = media();
    // F0h and F8h to FFh are accepted.
    if (m != 0xF0 && m < 0xF8) return "unknown media byte";
    // A fixed root directory means FAT12 or FAT16; zero entries means the FAT32 rules apply.
    if (rootEntries() != 0) {
        // The root area is rounded up to whole sectors, as every peer reads it; a count that is not
        // a multiple of a large sector's entries is what other formatters write.
        if ((sectorCount16() != 0) == (sectorCount32() != 0)) return "both or neither sector count fields set";
        if (sectorsPerFat16() == 0) return "no sectors per allocation table";
        if (dataClusters() >= kFat32MinClusters) return "too many clusters for a fixed root directory";
    } else {
        // FAT32 must leave the 16-bit counts at zero and fill the 32-bit ones, otherwise
        // sectorsPerFat and totalSectors would pick the wrong field.
        if (sectorCount16() != 0 || sectorCount32() == 0 || sectorsPerFat16() != 0 || sectorsPerFat32() == 0 ||
            rootCluster() == 0)
            return "FAT32 fields missing or contradictory";
        if (maxSectors != 0) {
            // A coarse bound that needs no geometry; the exact range of the root cluster is tested
            // below.
            if (static_cast<uint64_t>(spc) * rootCluster() > maxSectors) return "root cluster beyond the device";
            if (fsInfoSector() > maxSectors || backupBootSector() > maxSectors)
                return "FSInfo or backup boot sector beyond the device";
        }
        if (dataClusters() < kFat32MinClusters) return "too few clusters for FAT32";
        // The last cluster is the count plus one: 100000 clusters are numbered 2 to 100001.
        if (rootCluster() < 2 || rootCluster() > dataClusters() + 1) return "root cluster outside the data area";
    }
    // The areas before the data must fit in the volume and leave it some data.
    if (firstDataSector() >= totalSectors()) return "reserved sectors, tables and root directory exceed the volume";
    if (dataClusters() == 0) return "no data cluster";
    // A volume smaller than the device is accepted; formatting produces one when the table cannot
    // map every cluster.
    if (maxSectors != 0 && totalSectors() > maxSectors) return "volume larger than the device";
    return nullptr;
}

WString FatBpb::getVolumeLabel(Utilities::StringConverter& oem) const {
    const uint8_t* field = data_ + labelOffset();
    // This text is the customary filler for a volume without a label, so it is reported as an
    // empty one.
    if (std::memcmp(field, "NO NAME    ", 11) == 0) return WString();
    return shortNameDisplay(field, oem);
}

void FatBpb::setVolumeLabel(const WString& label, Utilities::StringConverter& oem) {
    placeShortName(label, data_ + labelOffset(), oem);
}

void FatBpb::setFilesystemId(const char* text) {
    uint8_t* field = data_ + filesystemIdOffset();
    // The field is padded with spaces and has no terminator: "FAT32" gets three spaces, and longer
    // text is cut at 8.
    std::memset(field, ' ', 8);
    for (int i = 0; i < 8 && text[i]; ++i) field[i] = static_cast<uint8_t>(text[i]);
}

// Fits a label to the 8.3 form that the short-name routines take. "mybackupvol" becomes
// "MYBACKUP.VOL"; a name of up to 8 characters, or one with its own dot, is only put in upper
// case. `prepared` is filled even when the result is false.
bool FatBpb::prepareLabel(const WString& name, WString& prepared, Utilities::StringConverter& oem) {
    prepared = toUpperCopy(name);
    if (prepared.size() > 8 && prepared.find(static_cast<WCHAR>('.')) == WString::npos)
        prepared.insert(8, 1, static_cast<WCHAR>('.'));
    return isValidShortName(prepared, oem);
}

namespace {

std::string rawText(const uint8_t* p, size_t n) {
    std::string s;
    // Zero bytes are shown as spaces, so an unset field keeps its width and puts no NULs in the
    // output.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(p[i] ? p[i] : ' ');
    return s;
}

}  // namespace

void FatBpb::diagnosticDisplay(std::ostream& out) const {
    VARNO_TRACE("FatBpb", "diagnosticDisplay");
    // The width applies to the next item only, so each line has to set it again.
    auto line = [&out](const char* label) -> std::ostream& { return out << std::setw(37) << label; };
    // The caller's stream may be set to hex, and some lines below switch to it, so the flags are
    // put back on both ways out.
    std::ios::fmtflags saved = out.flags();
    out << std::dec;
    line("Oemname: ") << rawText(data_ + Bpb::OemName, 8) << '\n';
    line("bytesPerSector: ") << bytesPerSector() << '\n';
    line("sectorsPerCluster: ") << sectorsPerCluster() << '\n';
    line("reservedSectorCount: ") << reservedSectorCount() << '\n';
    line("fatCount: ") << fatCount() << '\n';
    line("rootEntries: ") << rootEntries() << '\n';
    line("sectorCount16: ") << sectorCount16() << '\n';
    line("media: ") << std::hex << media() << std::dec << '\n';
    line("sectorsPerFat16: ") << sectorsPerFat16() << '\n';
    line("sectorsPerTrack: ") << sectorsPerTrack() << '\n';
    line("heads: ") << heads() << '\n';
    line("hiddenSectors: ") << hiddenSectors() << '\n';
    line("sectorCount32: ") << sectorCount32() << '\n';
    // Up to here only raw fields are shown, which can be read from any sector. The type and the
    // cluster count mean something only once the sector has passed. The device size is not known
    // here, hence 0.
    if (!isFat(0)) {
        line("Does not appear to be a FAT filesystem\n");
        out.flags(saved);
        return;
    }
    FatType type = fatType();
    line("Filesystem type: ") << (type == FatType::Fat12 ? "Fat12, " : type == FatType::Fat16 ? "Fat16, " : "Fat32, ") << dataClusters()
                              << " dataClusters\n";
    // The same block of fields sits at a different place on FAT32, so the rest is addressed
    // relative to its start.
    unsigned base = type == FatType::Fat32 ? Bpb::Drive32 : Bpb::Drive;
    line("drive: ") << std::hex << get8(base) << std::dec << '\n';
    line("reservedForNt: ") << get8(base + 1) << '\n';
    // 29h says that the volume number, label and type text follow. They lie at 3, 7 and 7 + 11 =
    // 18 from the base.
    if (get8(base + 2) == 0x29) {
        line("bootSignature: ") << get8(base + 2) << '\n';
        line("volumeId: ") << get32(base + 3) << '\n';
        line("volumeLabel: ") << rawText(data_ + base + 7, 11) << '\n';
        line("id: ") << rawText(data_ + base + 18, 8) << '\n';
    }
    if (type == FatType::Fat32) {
        line("sectorsPerFat32: ") << sectorsPerFat32() << '\n';
        line("extensionFlags: ") << std::hex << extensionFlags() << std::dec << '\n';
        line("version: ") << get16(Bpb::Version) << '\n';
        line("rootCluster: ") << rootCluster() << '\n';
        line("fsInfoSector: ") << fsInfoSector() << '\n';
        line("backupBootSector: ") << backupBootSector() << '\n';
    }
    out.flags(saved);
}

}  // namespace Filesystem
}  // namespace Varno
