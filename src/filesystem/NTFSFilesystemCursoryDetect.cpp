/*
 * Recognises an NTFS volume from raw sectors and reads its version and label without mounting it.
 * The facet makes a detector for the partition node, and the questions about version and label
 * first check the boot sector and file record 0 again. Other records are located from the boot
 * sector's geometry, have their fix-ups undone in place and are then searched for one attribute.
 * Disk errors and inconsistent data end as false, an unrecognised type or an empty pointer.
 */
#include "filesystem/NTFSFilesystemCursoryDetect.h"

#include <cstring>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/XDiskError.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Filesystem {

namespace {

// Boot sector fields.
enum : unsigned {
    OemId = 3,                // 8  "NTFS    "
    BytesPerSector = 11,      // 2
    SectorsPerCluster = 13,   // 1
    TotalSectors = 40,        // 8
    MftCluster = 48,          // 8
    MftMirrorCluster = 56,    // 8
    ClustersPerRecord = 64,   // 1  signed; negative: 2^-n bytes
    ClustersPerIndex = 68,    // 1
};

// File record and attribute headers.
enum : unsigned {
    RecordFixupOffset = 4,    // 2
    RecordFixupCount = 6,     // 2
    RecordFirstAttribute = 20,// 2
    RecordUsedSize = 24,      // 4
    AttrType = 0,             // 4
    AttrLength = 4,           // 4
    AttrNonResident = 8,      // 1
    AttrValueLength = 16,     // 4  resident
    AttrValueOffset = 20,     // 2  resident
    AttrDataSize = 48,        // 8  non-resident
};

const uint32_t kVolumeName = 0x60;
const uint32_t kVolumeInformation = 0x70;
const uint32_t kData = 0x80;
const uint32_t kEndOfAttributes = 0xFFFFFFFF;
const uint32_t kFileSignature = 0x454C4946;  // "FILE"

// A negative code means 2^-c bytes, so -10 is 1024 and the accepted range runs from 512 bytes to 2
// GiB. A positive code counts clusters and has to be a power of two; zero is refused.
bool recordSizeCode(int8_t c) { return (c >= -31 && c <= -9) || c == 1 || c == 2 || c == 4 || c == 8 || c == 16 || c == 32 || c == 64; }

}  // namespace

NTFSUpdateSequenceArray::NTFSUpdateSequenceArray(std::vector<uint8_t>& record) : record_(record) {
    VARNO_TRACE("NTFSUpdateSequenceArray", "Constructor from persist");
    resetHeader();
}

NTFSUpdateSequenceArray::~NTFSUpdateSequenceArray() { VARNO_TRACE("NTFSUpdateSequenceArray", "Destructor"); }

void NTFSUpdateSequenceArray::resetHeader() {
    VARNO_TRACE("NTFSUpdateSequenceArray", "resetHeader");
    if (record_.size() < 8) return;
    offset_ = le16(record_.data() + RecordFixupOffset);
    count_ = le16(record_.data() + RecordFixupCount);
}

// Array entry 0 is the check value that ends each 512-byte piece on disk; the later entries hold
// the bytes it displaced. With count_ at 3, the words at 510 and 1022 are compared and put back. A
// mismatch at the second leaves the first already restored, so a record that failed must be read
// again rather than unpacked again.
bool NTFSUpdateSequenceArray::unpack() {
    VARNO_TRACE("NTFSUpdateSequenceArray", "unpack");
    if (count_ == 0 || static_cast<uint64_t>(offset_) + 2ull * count_ > record_.size()) return false;
    const uint8_t* array = record_.data() + offset_;
    for (uint32_t i = 1; i < count_; ++i) {
        uint64_t end = 512ull * i;
        if (end > record_.size()) return false;
        uint8_t* word = record_.data() + end - 2;
        if (le16(word) != le16(array)) return false;
        std::memcpy(word, array + 2 * i, 2);
    }
    return true;
}

uint32_t NTFSUpdateSequenceArray::getSignature() const {
    VARNO_TRACE("NTFSUpdateSequenceArray", "getSignature");
    return record_.size() >= 4 ? le32(record_.data()) : 0;
}

NTFSFilesystemCursoryDetect::NTFSFilesystemCursoryDetect(const Disk::PartitionNodePtr& node)
    : node_(node), device_(node->getBlockDevice()) {}

bool NTFSFilesystemCursoryDetect::readSectors(uint64_t sector, uint64_t count, std::vector<uint8_t>& buffer) {
    uint64_t bps = device_->getBytesPerBlock();
    // The sector is tested first, so the subtraction cannot wrap. The 1 MiB limit keeps a record
    // size from a damaged boot sector from demanding a huge buffer.
    if (bps == 0 || count == 0 || sector >= device_->getBlockCount() || count > device_->getBlockCount() - sector ||
        count * bps > (1u << 20))
        return false;
    buffer.assign(static_cast<size_t>(count * bps), 0);
    try {
        device_->read(sector, count, buffer.data(), true);
    } catch (const Disk::XDiskError&) {
        return false;
    }
    return true;
}

bool NTFSFilesystemCursoryDetect::isBootSectorNtfs(const uint8_t* s) {
    VARNO_TRACE("NTFSFilesystemCursoryDetect", "isBootSectorNtfs");
    if (std::memcmp(s + OemId, "NTFS    ", 8) != 0) return false;
    uint32_t bps = le16(s + BytesPerSector);
    // The size must be a multiple of 256 and at most 4096 (512 is 0x0200), and must match the
    // device, because sector numbers are passed to it as block numbers.
    if ((bps & 0xFF) != 0 || (bps >> 8) > 16 || bps != device_->getBytesPerBlock()) return false;
    uint32_t spc = s[SectorsPerCluster];
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return false;
    // On a FAT volume these bytes hold the reserved-sector, FAT and root-entry counts and the
    // like; NTFS keeps them zero. Byte 21, the media descriptor, is left out.
    for (unsigned i = 14; i <= 20; ++i)
        if (s[i]) return false;
    if (s[22] || s[23] || s[32] || s[33] || s[34] || s[35]) return false;
    uint64_t blocks = device_->getBlockCount();
    if (le64(s + TotalSectors) > blocks) return false;
    uint64_t mft = le64(s + MftCluster), mirror = le64(s + MftMirrorCluster);
    if (mft > blocks / spc || mirror > blocks / spc) return false;
    return recordSizeCode(static_cast<int8_t>(s[ClustersPerRecord])) &&
           recordSizeCode(static_cast<int8_t>(s[ClustersPerIndex]));
}

// Takes the table as contiguous from MftCluster and follows no run list, so it suits the
// low-numbered system records. The bytes come back with fix-ups still applied; loadRecord undoes
// them.
bool NTFSFilesystemCursoryDetect::getSystemMFTRecord(uint64_t number, std::vector<uint8_t>& record) {
    VARNO_TRACE("NTFSFilesystemCursoryDetect", "getSystemMFTRecord");
    if (!bootRead_) {
        // Set before the read so that a failure is remembered: boot_ stays empty and later calls
        // return false without touching the disk.
        bootRead_ = true;
        if (!readSectors(0, 1, boot_)) boot_.clear();
    }
    if (boot_.size() < 512) return false;
    uint64_t bps = le16(boot_.data() + BytesPerSector);
    uint64_t spc = boot_[SectorsPerCluster];
    if (bps == 0 || spc == 0) return false;
    int8_t c = static_cast<int8_t>(boot_[ClustersPerRecord]);
    // A code of -10 gives 1024 bytes; 2 clusters of 4 sectors of 512 bytes give 4096. Codes of 0
    // or below -31 give 0, which the next test refuses along with a record smaller than a sector.
    uint64_t size = c < 0 ? (c < -31 ? 0 : (1ull << -c)) : static_cast<uint64_t>(c) * spc * bps;
    if (size < bps) return false;
    // Record 3 of 1024 bytes on 512-byte sectors lies 6 sectors into the table; with the table at
    // cluster 4 and 8 sectors per cluster it starts at sector 6 + 32 = 38.
    uint64_t first = number * size / bps + le64(boot_.data() + MftCluster) * spc;
    return readSectors(first, size / bps, record);
}

bool NTFSFilesystemCursoryDetect::looksLikeNTFS() {
    VARNO_TRACE("NTFSFilesystemCursoryDetect", "looksLikeNTFS");
    std::vector<uint8_t> sector;
    if (!readSectors(0, 1, sector) || sector.size() < 512 || !isBootSectorNtfs(sector.data())) return false;
    std::vector<uint8_t> record;
    return getSystemMFTRecord(0, record) && record.size() >= 4 && le32(record.data()) == kFileSignature;
}

bool NTFSFilesystemCursoryDetect::loadRecord(uint64_t number, std::vector<uint8_t>& record) {
    if (!getSystemMFTRecord(number, record)) return false;
    NTFSUpdateSequenceArray fixups(record);
    return fixups.getSignature() == kFileSignature && fixups.unpack();
}

// A result of 0 is unambiguous because the record header sits at offset 0. A match guarantees just
// the first 8 bytes of the attribute lie within the record, so callers check what else they read.
uint32_t NTFSFilesystemCursoryDetect::findAttribute(const std::vector<uint8_t>& record, uint32_t type) {
    if (record.size() < 28) return 0;
    uint64_t used = std::min<uint64_t>(le32(record.data() + RecordUsedSize), record.size());
    uint64_t at = le16(record.data() + RecordFirstAttribute);
    while (at + 8 <= used) {
        uint32_t t = le32(record.data() + at + AttrType);
        if (t == kEndOfAttributes) return 0;
        uint32_t length = le32(record.data() + at + AttrLength);
        if (t == type) return static_cast<uint32_t>(at);
        // A zero length would hold the loop on the same attribute for ever.
        if (length == 0) return 0;
        at += length;
    }
    return 0;
}

bool NTFSFilesystemCursoryDetect::getVolumeVersion(uint32_t& version, bool& bigBoot) {
    VARNO_TRACE("NTFSFilesystemCursoryDetect", "getVolumeVersion");
    if (!looksLikeNTFS()) return false;
    std::vector<uint8_t> boot;
    if (!loadRecord(7, boot)) return false;
    uint32_t data = findAttribute(boot, kData);
    // Records the detector cannot make sense of make the volume unrecognised: a damaged disk
    // must not end the program.
    if (data == 0 || data + AttrDataSize + 8 > boot.size() || boot[data + AttrNonResident] == 0) return false;
    bigBoot = le64(boot.data() + data + AttrDataSize) > 8192;
    std::vector<uint8_t> volume;
    if (!loadRecord(3, volume)) return false;
    uint32_t info = findAttribute(volume, kVolumeInformation);
    if (info == 0 || info + 24 > volume.size() || volume[info + AttrNonResident] != 0) return false;
    if (le32(volume.data() + info + AttrValueLength) != 12) return false;
    uint64_t value = info + le16(volume.data() + info + AttrValueOffset);
    if (value + 12 > volume.size()) return false;
    // Major version in the high byte, minor in the low: 3 and 1 give 0x0301, the form
    // getFilesystemFormat compares.
    version = volume[value + 8] * 256u + volume[value + 9];
    return true;
}

int NTFSFilesystemCursoryDetect::getFilesystemFormat() {
    VARNO_TRACE("NTFSFilesystemCursoryDetect", "getFilesystemFormat");
    uint32_t version = 0;
    bool bigBoot = false;
    if (!getVolumeVersion(version, bigBoot)) return TypeUnrecognised;
    if (version == 0x0102) return bigBoot ? TypeNtfs12BigBoot : TypeNtfs12;
    if (version == 0x0300) return TypeNtfs30;
    if (version == 0x0301) return TypeNtfs31;
    return TypeUnrecognised;
}

bool NTFSFilesystemCursoryDetect::getVolumeLabel(WString& label) {
    VARNO_TRACE("NTFSFilesystemCursoryDetect", "getVolumeLabel");
    label.clear();
    if (!looksLikeNTFS()) return false;
    std::vector<uint8_t> volume;
    if (!loadRecord(3, volume)) return false;
    uint32_t name = findAttribute(volume, kVolumeName);
    if (name == 0 || name + 24 > volume.size() || volume[name + AttrNonResident] != 0) return false;
    uint32_t length = le32(volume.data() + name + AttrValueLength);
    uint64_t value = name + le16(volume.data() + name + AttrValueOffset);
    if (value + length > volume.size()) return false;
    // An odd last byte is dropped: a length of 5 yields two characters.
    for (uint32_t i = 0; i + 1 < length; i += 2)
        label += static_cast<WCHAR>(le16(volume.data() + value + i));
    return true;
}

FilesystemRecognitionPtr NTFSRecogniseFacet::recognise(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE("NTFSRecogniseFacet", "recognise");
    NTFSFilesystemCursoryDetect detect(node);
    if (!detect.looksLikeNTFS()) return FilesystemRecognitionPtr();
    int format = detect.getFilesystemFormat();
    uint32_t version = 0;
    bool bigBoot = false;
    // getFilesystemFormat reports unreadable records and unknown versions alike as
    // TypeUnrecognised. Asking for the version again tells them apart: the first yields no
    // recognition, the second one with that type.
    if (!detect.getVolumeVersion(version, bigBoot)) return FilesystemRecognitionPtr();
    WString label;
    if (!detect.getVolumeLabel(label)) return FilesystemRecognitionPtr();
    return FilesystemRecognitionPtr(new FilesystemRecognition(format, label));
}

namespace {

class NTFSTypeBuilder : public FilesystemTypeBuilder {
public:
    NTFSTypeBuilder() : FilesystemTypeBuilder(2) {}
    FilesystemType* build() override {
        FilesystemType* t = new FilesystemType("NTFS", getPriority());
        t->addFacet<FilesystemRecogniseFacet>(new NTFSRecogniseFacet());
        return t;
    }
};

NTFSTypeBuilder ntfsTypeBuilder;

}  // namespace

}  // namespace Filesystem
}  // namespace Varno
