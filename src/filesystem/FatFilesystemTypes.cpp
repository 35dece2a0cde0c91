/*
 * Supplies the recognise, mount and format steps for FAT12, FAT16 and FAT32, and the builders that
 * bundle them into filesystem types. Each facet carries a FatType, and the steps branch on it
 * instead of being written three times. Recognising and mounting both search for the FAT32 boot
 * sector and then create the volume object through makeVolume; formatting goes straight to the
 * static create of the volume class. A builder hands out a new FilesystemType holding one facet of
 * each kind.
 */
#include "filesystem/FatFilesystemTypes.h"

#include "core/GenericError.h"
#include "core/TraceStack.h"
#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FatDefragFacet.h"

namespace Varno {
namespace Filesystem {

namespace {

// The three tables are indexed by typeNumber(). The empty entry 0 puts FAT12, FAT16 and FAT32 at
// 1, 2 and 3, so the order here must follow those numbers.
const char* const kRecogniseTrace[] = {"", "Fat12RecogniseFacet", "Fat16RecogniseFacet", "Fat32RecogniseFacet"};
const char* const kMountTrace[] = {"", "Fat12MountFacet", "Fat16MountFacet", "Fat32MountFacet"};
const char* const kFormatTrace[] = {"", "Fat12FormatFacet", "Fat16FormatFacet", "Fat32FormatFacet"};

// The type follows from the number of data clusters, which is read only once isFat() has accepted
// the parameter block. The FAT12 bound is exclusive and the FAT32 bound inclusive, so a count
// equal to kFat32MinClusters is FAT32.
bool matches(const FatBpb& bpb, FatType type, uint64_t blocks) {
    if (!bpb.isFat(blocks)) return false;
    uint64_t clusters = bpb.dataClusters();
    if (type == FatType::Fat12) return clusters < FatBpb::kFat16MinClusters;
    if (type == FatType::Fat16) return bpb.isFat16();
    return clusters >= FatBpb::kFat32MinClusters;
}

// The boot sector a FAT32 volume is used from: sector 0, else its backup in sector 6.
uint32_t fat32BootSector(const Disk::PartitionNodePtr& node, uint64_t blocks, bool& found) {
    // Sector 0 comes first, so the backup is used only when sector 0 does not match as FAT32.
    for (uint32_t sector : {0u, 6u}) {
        // A volume of six sectors or fewer has no sector 6; stopping here avoids a read past its
        // end.
        if (sector >= blocks) break;
        FatBpb bpb(node, sector);
        if (matches(bpb, FatType::Fat32, blocks)) {
            found = true;
            return sector;
        }
    }
    // The 0 returned here is also the answer for a good sector 0, so only `found` tells the two
    // apart.
    found = false;
    return 0;
}

// Creates the volume object without mounting it. Only FAT32 takes `bootSector`; the other two are
// recognised from sector 0 alone.
FatFilesystemPtr makeVolume(FatType type, const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& record,
                            uint32_t bootSector) {
    if (type == FatType::Fat12) return FatFilesystemPtr(new Fat12Filesystem(node, record));
    if (type == FatType::Fat16) return FatFilesystemPtr(new Fat16Filesystem(node, record));
    return FatFilesystemPtr(new Fat32Filesystem(node, record, bootSector));
}

}  // namespace

FilesystemRecognitionPtr FatRecogniseFacet::recognise(const Disk::PartitionNodePtr& node) {
    VARNO_TRACE(kRecogniseTrace[typeNumber(type_)], "recognise");
    Disk::BlockDevicePtr device = node->getBlockDevice();
    uint64_t bps = device->getBytesPerBlock();
    // A null record means "not this type" and is no error. The range test comes before any sector
    // is read as a boot sector.
    if (bps < 512 || bps > 4096) return FilesystemRecognitionPtr();
    uint64_t blocks = device->getBlockCount();
    if (blocks == 0) return FilesystemRecognitionPtr();
    uint32_t bootSector = 0;
    if (type_ == FatType::Fat32) {
        bool found = false;
        bootSector = fat32BootSector(node, blocks, found);
        if (!found) return FilesystemRecognitionPtr();
    } else {
        FatBpb bpb(node, 0);
        if (!matches(bpb, type_, blocks)) return FilesystemRecognitionPtr();
    }
    // The volume's constructor needs the record, and the name can only be read through the volume,
    // so the record starts with an empty name that is filled in afterwards.
    FilesystemRecognitionPtr record(new FilesystemRecognition(typeNumber(type_), WString()));
    // This volume serves only to read the name; it is never mounted here.
    FatFilesystemPtr volume = makeVolume(type_, node, record, bootSector);
    record->volumeName = volume->getVolumeName();
    return record;
}

FileBasedFilesystemPtr FatMountFacet::mount(FilesystemError& error, const Disk::PartitionNodePtr& node,
                                            const FilesystemRecognitionPtr& record, MountMode mountType,
                                            MountForce forceType) {
    VARNO_TRACE(kMountTrace[typeNumber(type_)], "mount");
    error.clear();
    uint32_t bootSector = 0;
    if (type_ == FatType::Fat32) {
        bool found = false;
        // The boot sector is searched for again because the code takes no sector number from the
        // record.
        bootSector = fat32BootSector(node, node->getBlockDevice()->getBlockCount(), found);
    }
    // Only FAT32 can get here with a sector other than 0, and then it is 6. A read-only mount goes
    // on with the backup.
    if (bootSector != 0 && mountType != MountMode::ReadOnly) {
        // Sector 0 is damaged: other systems read the volume through it, so writes made by the
        // backup's geometry could land where they see other things.
        error.set(FilesystemError::MayNotBeConsistent,
                  Core::ErrorPtr(new Core::ErrorString("the boot sector is damaged; its backup serves reading only")));
        return FileBasedFilesystemPtr();
    }
    FatFilesystemPtr volume = makeVolume(type_, node, record, bootSector);
    // Whatever made the mount fail, the caller sees PermissionDenied.
    if (!volume->mount(mountType, forceType)) {
        error.set(FilesystemError::PermissionDenied);
        return FileBasedFilesystemPtr();
    }
    return volume;
}

// The format id and both options are unnamed because they are not used: type_ alone picks the
// format. The create functions receive `error` to report their own failures.
bool FatFormatFacet::format(FilesystemError& error, const Disk::PartitionNodePtr& node, int, const WString& label,
                            uint64_t, uint64_t, const std::vector<uint8_t>& bootTemplate) {
    VARNO_TRACE(kFormatTrace[typeNumber(type_)], "format");
    if (type_ == FatType::Fat12) return Fat12Filesystem::create(node, label, bootTemplate, error);
    if (type_ == FatType::Fat16) return Fat16Filesystem::create(node, label, bootTemplate, error);
    return Fat32Filesystem::create(node, label, bootTemplate, error);
}

namespace {

// One builder for the three FAT types: they differ only in their facet classes and tags.
template <class Recognise, class Mount, class Format, class Defrag, class Traits>
class FatTypeBuilder : public FilesystemTypeBuilder {
public:
    // The name is kept as a pointer, so it must outlive the builder; the string literals used
    // below do.
    FatTypeBuilder(const char* name, std::vector<int> tags) : FilesystemTypeBuilder(1), name_(name), tags_(tags) {}
    FilesystemType* build() override {
        FilesystemType* t = new FilesystemType(name_, getPriority());
        // Each facet is added under its general interface, not its FAT class, so code that asks
        // for a mount facet need not know about FAT.
        t->addFacet<FilesystemRecogniseFacet>(new Recognise());
        t->addFacet<FilesystemMountFacet>(new Mount());
        t->addFacet<FilesystemFormatFacet>(new Format());
        t->addFacet<FilesystemDefragFacet>(new Defrag());
        t->addFacet<FilesystemTraitsFacet>(new Traits());
        t->tags() = tags_;
        return t;
    }

private:
    const char* name_;
    std::vector<int> tags_;
};

typedef FatTypeBuilder<Fat12RecogniseFacet, Fat12MountFacet, Fat12FormatFacet, Fat12DefragFacet,
                       Fat12TraitsFacet> Fat12TypeBuilder;
typedef FatTypeBuilder<Fat16RecogniseFacet, Fat16MountFacet, Fat16FormatFacet, Fat16DefragFacet,
                       Fat16TraitsFacet> Fat16TypeBuilder;
typedef FatTypeBuilder<Fat32RecogniseFacet, Fat32MountFacet, Fat32FormatFacet, Fat32DefragFacet,
                       Fat32TraitsFacet> Fat32TypeBuilder;

// These objects are constructed during static initialisation, and no other line here refers to
// them. FAT32 carries two tags, 0 and 3, the others one each.
Fat12TypeBuilder fat12TypeBuilder("FAT12", {1});
Fat16TypeBuilder fat16TypeBuilder("FAT16", {2});
Fat32TypeBuilder fat32TypeBuilder("FAT32", {0, 3});

}  // namespace

}  // namespace Filesystem
}  // namespace Varno
