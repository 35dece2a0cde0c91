// The virtual partition file on Windows 9x: the volume is locked and its FAT rewritten here.
#pragma once

#include <ostream>

#include "core/GeneralException.h"
#include "service/VirtualPartition.h"

// The disk compression query failed: code 0 when the interrupt could not be issued, 2 when the
// drive mapping could not be read.
class XVirtualPartition9xException : public Varno::Core::GeneralException {
public:
    XVirtualPartition9xException(Varno::Core::SourceLocation where, int code);
    std::ostream& print(std::ostream& out) const override;
    int code() const { return code_; }

private:
    int code_;
};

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
