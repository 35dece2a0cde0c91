// The virtual partition file on the NT family: the filesystem driver moves its clusters.
#pragma once

#include "service/VirtualPartition.h"

class VirtualPartitionNT : public VirtualPartition {
public:
    explicit VirtualPartitionNT(const std::string& path);
    ~VirtualPartitionNT() override;

    // The file ends exactly at `sizeMegabytes`, its last 1,024 bytes 0xFF; no filesystem
    // compression.
    bool Create(unsigned sizeMegabytes) override;
    bool Defragment() override;
    // Clusters as the system numbers them, times sectors per cluster.
    unsigned GetStartSector() override;
    unsigned GetEndSector() override;
    bool Locate(unsigned& startSector) override;

private:
    // First sector and the sector after the file's one run of clusters, from the retrieval
    // pointers; false when the file is not one run that holds all of it.
    bool place(unsigned& start, unsigned& end);

    unsigned startSector_ = 0;
    unsigned endSector_ = 0;
};
