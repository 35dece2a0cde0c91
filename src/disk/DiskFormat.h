// Disk formats: each recognises a disk's layout and makes the root node of its partition tree,
// or lays out a new one. Formats are tried in descending priority.
#pragma once

#include <vector>

#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

class DiskFormat {
public:
    virtual ~DiskFormat();
    // The root node, or null when the disk is not of this format. Never throws for a disk
    // that cannot be read.
    virtual PartitionNodePtr load(BlockDevicePtr device) = 0;
    virtual bool canCreate() const;
    // Writes a new, empty layout; null when the format cannot make one.
    virtual PartitionNodePtr create(BlockDevicePtr device);
    virtual int getPriority() const = 0;

    // The registered formats, highest priority first.
    static const std::vector<DiskFormat*>& registry();
    // The first root any format gives; the unknown format always answers.
    static PartitionNodePtr loadRoot(BlockDevicePtr device);
};

struct GreaterDiskFormatPriority {
    bool operator()(const DiskFormat* a, const DiskFormat* b) const { return a->getPriority() > b->getPriority(); }
};

class DiskFormatBios : public DiskFormat {
public:
    PartitionNodePtr load(BlockDevicePtr device) override;
    bool canCreate() const override;
    // Clears the first track and writes an empty partition table.
    PartitionNodePtr create(BlockDevicePtr device) override;
    int getPriority() const override { return 12; }

    // Where "C:\MBR.BIN" replaces sector 0 of the first fixed disk.
    static const char* substituteSectorPath();
};

class DiskFormatUnformatted : public DiskFormat {
public:
    PartitionNodePtr load(BlockDevicePtr device) override;
    bool canCreate() const override;
    PartitionNodePtr create(BlockDevicePtr device) override;
    int getPriority() const override { return 1; }
};

class DiskFormatUnknown : public DiskFormat {
public:
    PartitionNodePtr load(BlockDevicePtr device) override;
    int getPriority() const override { return 0; }
};

}  // namespace Disk
}  // namespace Varno
