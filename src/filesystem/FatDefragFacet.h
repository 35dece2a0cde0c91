// The defragment facets of the FAT types: each mounts the node's volume writable and hands out
// the defragmenter of its type.
#pragma once

#include "filesystem/FatType.h"
#include "filesystem/FilesystemDefrag.h"

namespace Varno {
namespace Filesystem {

class FatDefragFacet : public FilesystemDefragFacet {
public:
    explicit FatDefragFacet(FatType type) : type_(type) {}
    // Code 26 when the volume cannot be mounted writable.
    FilesystemDefragPtr createDefragger(FilesystemError& error, const Disk::PartitionNodePtr& node) override;

private:
    FatType type_;
};

class Fat12DefragFacet : public FatDefragFacet {
public:
    Fat12DefragFacet() : FatDefragFacet(FatType::Fat12) {}
};
class Fat16DefragFacet : public FatDefragFacet {
public:
    Fat16DefragFacet() : FatDefragFacet(FatType::Fat16) {}
};
class Fat32DefragFacet : public FatDefragFacet {
public:
    Fat32DefragFacet() : FatDefragFacet(FatType::Fat32) {}
};

}  // namespace Filesystem
}  // namespace Varno
