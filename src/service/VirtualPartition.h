// The file on the boot volume that holds the virtual partition: made to exist with its size,
// made contiguous, marked with the signature block.
#pragma once

#include <cstdint>
#include <string>

class VirtualPartition {
public:
    static const unsigned kSignatureSize = 1024;

    explicit VirtualPartition(const std::string& path);
    virtual ~VirtualPartition();
    VirtualPartition(const VirtualPartition&) = delete;
    VirtualPartition& operator=(const VirtualPartition&) = delete;

    virtual bool Create(unsigned sizeMegabytes) = 0;
    // Makes the file contiguous and records where it lies.
    virtual bool Defragment() = 0;
    // Sectors relative to the volume, as the platform's implementation counts them.
    virtual unsigned GetStartSector() = 0;
    virtual unsigned GetEndSector() = 0;
    // Where the volume says the file lies now, counted as GetStartSector counts: true only when
    // the file is one run of clusters that holds all of it. Changes nothing on the volume.
    virtual bool Locate(unsigned& startSector) = 0;

    // The signature text, then zero bytes to 1,024, at `offset` of the existing file.
    bool writeSignature(uint64_t offset);

    const std::string& path() const { return path_; }
    const std::string& root() const { return root_; }

protected:
    std::string path_;
    std::string root_;  // "C:\"
};
