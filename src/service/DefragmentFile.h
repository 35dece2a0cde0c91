// Makes one host file contiguous through the filesystem driver's cluster moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DefragmentFile {
public:
    // A run of clusters on the volume (the file's or free ones).
    struct Extent {
        uint64_t cluster;
        uint64_t count;
    };

    explicit DefragmentFile(const std::string& path);
    virtual ~DefragmentFile();
    DefragmentFile(const DefragmentFile&) = delete;
    DefragmentFile& operator=(const DefragmentFile&) = delete;

    // The file's extents in file order, adjacent ones merged.
    virtual std::vector<Extent> getFileExtents() = 0;
    // The volume's free runs in volume order.
    virtual std::vector<Extent> getFreeRuns() = 0;
    virtual bool moveClusters(const std::string& file, uint64_t firstFileCluster, uint64_t targetCluster,
                              uint64_t count) = 0;

    const std::string& path() const { return path_; }
    const std::string& volumePath() const { return volumePath_; }

protected:
    std::string path_;
    std::string volumePath_;  // "\\.\C:"
};
