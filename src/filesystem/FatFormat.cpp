/*
 * Helpers that fill a FAT boot sector and choose the size of its tables. copyBootTemplate writes
 * bytes 0 to 10 and the code from `codeStart` to 509, while setCommonFields writes parameters from
 * byte 11 on; with the code starting at 62 or 90 they do not overlap, so either may run first.
 * Neither writes the signature at 510. createLabelEntry mounts the volume, so it has to come after
 * the boot sector and tables are on disk.
 */
#include "filesystem/FatFormat.h"

#include <algorithm>
#include <cstring>

#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"
#include "platform/DateTimeWin32.h"

namespace Varno {
namespace Filesystem {
namespace FatFormat {

bool checkSectorSize(uint64_t bps, FilesystemError& error) {
    // A power of two has a single bit set, which the mask clears: 1024 & 1023 is 0, while 1536 &
    // 1535 leaves 1024 and is refused.
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0) {
        error.set(FilesystemError::NotSupported);
        return false;
    }
    return true;
}

// Rows must be in rising order of their bound, as the first match wins. The bound is exclusive: a
// volume of exactly that many blocks takes the next row.
uint32_t clusterSizeFor(const uint64_t (*table)[2], size_t rows, uint64_t blocks, uint32_t fallback) {
    for (size_t i = 0; i < rows; ++i)
        if (blocks < table[i][0]) return static_cast<uint32_t>(table[i][1]);
    return fallback;
}

void setCommonFields(FatBpb& bpb, const Disk::BlockDevicePtr& device, FatType type, uint32_t sectorsPerCluster,
                     uint32_t reservedSectors, uint32_t media, uint32_t drive, uint32_t volumeId,
                     const WString& label, Utilities::StringConverter& oem) {
    bpb.set16(Bpb::BytesPerSector, static_cast<uint32_t>(device->getBytesPerBlock()));
    bpb.set8(Bpb::SectorsPerCluster, sectorsPerCluster);
    bpb.set16(Bpb::ReservedSectors, reservedSectors);
    // TableSearch::clustersWith also counts two tables; the two places must agree.
    bpb.set8(Bpb::FatCount, 2);
    bpb.set8(Bpb::Media, media);
    uint64_t cylinders = 0, heads = 0, sectors = 0;
    device->getChsGeometry(cylinders, heads, sectors);
    bpb.set16(Bpb::SectorsPerTrack, static_cast<uint32_t>(sectors));
    bpb.set16(Bpb::Heads, static_cast<uint32_t>(heads));
    bpb.set32(Bpb::HiddenSectors, static_cast<uint32_t>(device->getAbsoluteLba(0)));
    // FAT32 has its own fields at 36 to 63, so the shared extended fields sit 28 bytes higher, the
    // drive at 64 instead of 36. Using the low offsets there would overwrite the table size and
    // root cluster.
    const bool fat32 = type == FatType::Fat32;
    bpb.set8(fat32 ? Bpb::Drive32 : Bpb::Drive, drive);
    bpb.set8(fat32 ? Bpb::BootSignature32 : Bpb::BootSignature, 0x29);
    bpb.set32(fat32 ? Bpb::VolumeId32 : Bpb::VolumeId, volumeId);
    // Fills all 11 bytes, padding with spaces: "NO NAME" becomes its seven characters and four
    // spaces.
    placeShortName(label, bpb.data() + (fat32 ? Bpb::VolumeLabel32 : Bpb::VolumeLabel), oem);
    uint8_t* id = bpb.data() + (fat32 ? Bpb::FilesystemId32 : Bpb::FilesystemId);
    const char* name = fatTypeName(type);
    // The field is padded with spaces and has no terminator; a type name longer than eight
    // characters would run into the boot code.
    std::memset(id, ' ', 8);
    std::memcpy(id, name, std::strlen(name));
}

uint32_t makeVolumeId() {
    Utilities::DateTimeFields f = Win32::DateTimeWin32::getFields(Win32::DateTimeWin32::getCurrentTimeUtc());
    uint32_t month = static_cast<uint32_t>(f.month);
    uint32_t day = static_cast<uint32_t>(f.day + 1);
    uint32_t year = static_cast<uint32_t>(f.year - 1900);
    // 16779116 is 0x0100076C: the top byte makes the 0-based month 1-based and the low word adds
    // back the 1900 taken from the year. Kept as written: serials made before depend on it.
    uint32_t id = (((month + static_cast<uint32_t>(f.second)) * 256 + day) * 256 + static_cast<uint32_t>(f.hour)) * 256 +
                  year + static_cast<uint32_t>(f.minute) + 16779116u;
    // Example: month 2 (March), day 14 (stored as 15), 09:30:20 in 2024 gives 0x160F0900 + 124 +
    // 30 + 0x0100076C = 0x170F1106. The low sum, 2054, exceeds a byte and carries into the hour.
    return id;
}

bool prepareLabel(const WString& label, WString& prepared, FilesystemError& error) {
    if (label.empty()) {
        prepared = VARNO_W("NO NAME");
        return true;
    }
    if (!FatBpb::prepareLabel(label, prepared, fatNameConverter())) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    return true;
}

void copyBootTemplate(FatBpb& bpb, const std::vector<uint8_t>& bootTemplate, unsigned codeStart) {
    uint8_t* d = bpb.data();
    if (bootTemplate.size() >= FatBpb::kSize) {
        // The first 11 bytes are the 3-byte jump and the 8-byte OEM name. The template's
        // parameters, from byte 11 to `codeStart`, are left out because they describe another
        // volume.
        std::memcpy(d, bootTemplate.data(), 11);
        std::memcpy(d + codeStart, bootTemplate.data() + codeStart, 510 - codeStart);
        return;
    }
    // Without a template: a short jump over the parameter block to code that hands the start
    // back to the BIOS (int 18h), so the sector still passes every boot-sector check.
    d[0] = 0xEB;
    // A short jump counts from the end of its own two bytes: for code at 90 the distance is 88.
    d[1] = static_cast<uint8_t>(codeStart - 2);
    d[2] = 0x90;
    std::memcpy(d + 3, "VARNOVP ", 8);
    std::memset(d + codeStart, 0, 510 - codeStart);
    d[codeStart] = 0xCD;
    d[codeStart + 1] = 0x18;
    // EB FE jumps to itself, so the processor stays here should int 18h return.
    d[codeStart + 2] = 0xEB;
    d[codeStart + 3] = 0xFE;
}

void createLabelEntry(FatFilesystem& volume, const WString& label) {
    // The format itself has succeeded; a label entry that cannot be made is not reported.
    if (!volume.mount(MountMode::Writable, MountForce::None)) return;
    FilesystemError error;
    FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(volume.getRootDirectory());
    root->createNamedDirectoryEntry(label, Dir::VolumeLabelBit, error);
    // Runs even when the entry could not be created. The volume is left mounted.
    volume.flush();
}

uint64_t TableSearch::clustersWith(uint64_t spf) const {
    // The test keeps the unsigned subtraction from wrapping when the tables alone fill the volume.
    // A last partial cluster is dropped by the division.
    uint64_t used = otherSectors + 2 * spf;
    return blocks > used ? (blocks - used) / sectorsPerCluster : 0;
}

// Entries 0 and 1 describe no cluster, hence the 2. Nine 512-byte sectors of 12-bit entries hold
// 3072, so 3070 clusters. `spf` must be at least 1, or the subtraction wraps.
uint64_t TableSearch::capacityOf(uint64_t spf) const { return spf * bytesPerSector * 8 / entryBits - 2; }

// Larger tables describe more clusters but leave fewer. For 2880 sectors, 15 of them other, one
// per cluster and 12-bit entries: 8 sectors describe 2728 of 2849 clusters, 9 describe all 2847,
// so the result is 9 if the limits allow it. If no size leaves a cluster, the result is 1.
uint64_t TableSearch::bestSectorsPerFat() const {
    uint64_t best = 0, bestSpf = 1;
    for (uint64_t spf = 1; spf <= largestSectorsPerFat; ++spf) {
        uint64_t clusters = clustersWith(spf);
        uint64_t capacity = capacityOf(spf);
        uint64_t usable = std::min<uint64_t>(std::min(capacity, clusters), largestClusterCount);
        if (usable > best) {
            best = usable;
            bestSpf = spf;
        }
        // From here on the table is no longer the limit, and a larger one can only take clusters
        // away.
        if (capacity >= std::min<uint64_t>(clusters, largestClusterCount)) break;
    }
    return bestSpf;
}

}  // namespace FatFormat
}  // namespace Filesystem
}  // namespace Varno
