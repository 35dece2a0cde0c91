// The FAT12, FAT16 and FAT32 types: their recognise, mount, format and traits facets.
#pragma once

#include "filesystem/FatType.h"
#include "filesystem/FilesystemType.h"

namespace Varno {
namespace Filesystem {

// Tests a partition for the one type fixed at construction. A partition of another FAT type gives
// a null record, so each type needs its own facet.
class FatRecogniseFacet : public FilesystemRecogniseFacet {
public:
    explicit FatRecogniseFacet(FatType type) : type_(type) {}
    FilesystemRecognitionPtr recognise(const Disk::PartitionNodePtr& node) override;

private:
    FatType type_;
};

// Mounts a partition as the type given at construction. On failure the result is null and the
// reason is in `error`.
class FatMountFacet : public FilesystemMountFacet {
public:
    explicit FatMountFacet(FatType type) : type_(type) {}
    FileBasedFilesystemPtr mount(FilesystemError& error, const Disk::PartitionNodePtr& node,
                                 const FilesystemRecognitionPtr& record, MountMode mountType,
                                 MountForce forceType) override;

private:
    // Selects the volume class, and whether a backup boot sector is looked for.
    FatType type_;
};

// Offers exactly one format, that of its own type.
class FatFormatFacet : public FilesystemFormatFacet {
public:
    explicit FatFormatFacet(FatType type) : type_(type) {}
    int getFormatCount() override { return 1; }
    // With a single format the index has nothing to choose, so it is ignored.
    int getFormatId(int) override { return typeNumber(type_); }
    bool format(FilesystemError& error, const Disk::PartitionNodePtr& node, int typeId, const WString& label,
                uint64_t option1, uint64_t option2, const std::vector<uint8_t>& bootTemplate) override;

private:
    FatType type_;
};

// The classes from here on fix the type in a constructor without arguments, because FatTypeBuilder
// creates its facets with a plain `new Recognise()` and the like.
class Fat12RecogniseFacet : public FatRecogniseFacet {
public:
    Fat12RecogniseFacet() : FatRecogniseFacet(FatType::Fat12) {}
};
class Fat16RecogniseFacet : public FatRecogniseFacet {
public:
    Fat16RecogniseFacet() : FatRecogniseFacet(FatType::Fat16) {}
};
class Fat32RecogniseFacet : public FatRecogniseFacet {
public:
    Fat32RecogniseFacet() : FatRecogniseFacet(FatType::Fat32) {}
};
class Fat12MountFacet : public FatMountFacet {
public:
    Fat12MountFacet() : FatMountFacet(FatType::Fat12) {}
};
class Fat16MountFacet : public FatMountFacet {
public:
    Fat16MountFacet() : FatMountFacet(FatType::Fat16) {}
};
class Fat32MountFacet : public FatMountFacet {
public:
    Fat32MountFacet() : FatMountFacet(FatType::Fat32) {}
};
class Fat12FormatFacet : public FatFormatFacet {
public:
    Fat12FormatFacet() : FatFormatFacet(FatType::Fat12) {}
};
class Fat16FormatFacet : public FatFormatFacet {
public:
    Fat16FormatFacet() : FatFormatFacet(FatType::Fat16) {}
};
class Fat32FormatFacet : public FatFormatFacet {
public:
    Fat32FormatFacet() : FatFormatFacet(FatType::Fat32) {}
};
// The traits classes add nothing to FatTraitsFacet; they give each builder a class of its own to
// name.
class Fat12TraitsFacet : public FatTraitsFacet {};
class Fat16TraitsFacet : public FatTraitsFacet {};
class Fat32TraitsFacet : public FatTraitsFacet {};

}  // namespace Filesystem
}  // namespace Varno
