// The virtual partition file on Windows 9x: the volume is locked and its FAT rewritten here.
#pragma once

#include <ostream>

#include "core/GeneralException.h"
#include "service/VirtualPartition.h"
#include "service/XVirtualPartitionException.h"

class VirtualPartition9x : public VirtualPartition {
public:
    // Asks the disk compression software about the path's drive; a compressed drive's file is
    // reached through its host drive. Throws XVirtualPartition9xException.
    explicit VirtualPartition9x(const std::string& path);
    ~VirtualPartition9x() override;

    bool Create(unsigned sizeMegabytes) override;
    bool Defragment() override;
    // Counted from the first sector of the FAT data area.
    unsigned GetStartSector() override;
    unsigned GetEndSector() override;
    bool Locate(unsigned& startSector) override;

    bool isCompressionInstalled() const { return compressionInstalled_; }
    bool isCompressed() const { return compressed_; }

private:
    unsigned startSector_ = 0;
    unsigned endSector_ = 0;
    bool compressionInstalled_ = false;
    bool compressed_ = false;
};
