// A consistency check of a mounted FAT volume, read from the device as it is: the boot sector
// and FSInfo, the table copies, every chain (loops, cross-links, free, bad or out-of-range
// clusters, lost clusters) and every directory (dot entries, cycles, long-name slots, sizes
// against chains). The repair fixes only what loses no data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/FatFilesystem.h"

namespace Varno {
namespace Filesystem {

class FatCheck {
public:
    explicit FatCheck(FatFilesystem& fs) : fs_(fs) {}

    // One line per problem found, in the order found; empty when the volume is consistent.
    const std::vector<std::string>& run();
    // After run(): makes the table copies equal to the first, shortens sizes to what the chain
    // holds, cuts chains longer than their file's size (freeing the tail), gives each lost chain
    // a file FOUNDnnn.CHK in the root and sets the FSInfo free count to the table's. Returns
    // what was done, one line each. The caller flushes the volume.
    std::vector<std::string> repair();

    // What run() found wrong at a cluster of a chain, for a picture of the volume.
    enum class Damage : uint8_t {
        CrossLinked,  // a second chain reaches it
        Loop,         // its own chain comes back to it
        IntoFree,     // in a chain, yet marked free
        OutOfRange,   // its entry links outside the data area, or marks it bad inside a chain
        Lost          // in use, in no chain
    };
    struct DamagedCluster {
        uint32_t cluster;
        Damage damage;
    };
    // After run(): the clusters the chain problems name, in the order found.
    const std::vector<DamagedCluster>& damagedClusters() const { return damaged_; }

private:
    struct Node {
        uint32_t directory;   // first cluster of the directory holding it (0: the fixed root)
        uint64_t slotSector;  // where its 32-byte slot lies
        uint32_t slotOffset;
        uint32_t first;
        uint64_t size;
        bool isDirectory;
        std::string path;
    };
    void problem(const std::string& text) { problems_.push_back(text); }
    void checkBootSectors();
    void checkTableCopies();
    // Walks the chain of `owner` (an index into nodes_, or kRootOwner), marking its clusters;
    // returns the count of clusters that are its own.
    uint64_t walkChain(uint32_t first, uint32_t owner, const std::string& path, uint64_t wantClusters);
    // The directory's blocks as the filesystem's block map lays them out (`cluster` 0 with
    // depth 0: the fixed root).
    void scanDirectory(uint32_t cluster, uint32_t parentCluster, const std::string& path, int depth);
    // One directory's scan: where it lies, what it found to scan next.
    struct Scan {
        uint32_t cluster;  // its first cluster (0: the fixed root)
        uint32_t parentCluster;
        const std::string& path;
        bool isRoot;
        std::vector<Node> subdirectories;
        bool ended;  // past its end mark
    };
    void scanSlots(Scan& scan, const uint8_t* slots, size_t count, uint64_t sector, size_t firstIndex);
    void checkSlot(Scan& scan, const uint8_t* slot, size_t index, uint64_t slotSector, uint32_t slotOffset);
    void checkLongNameSlot(const std::string& path, const uint8_t* slot, size_t index);
    // The checks of "." and ".."; true when the slot is one of them.
    bool isDotSlot(const Scan& scan, const uint8_t* slot, size_t index, const std::string& entryPath);
    // The chain of the entry just added to nodes_.
    void checkDirectoryNode(Scan& scan, const Node& node);
    void checkFileNode(const Node& node);
    void checkLostClusters();
    // The steps of repair(), each adding what it did to `done`.
    void makeTableCopiesEqual(std::vector<std::string>& done);
    void fixSizes(std::vector<std::string>& done);
    void saveLostChains(std::vector<std::string>& done);
    void fixFreeCount(std::vector<std::string>& done);

    static const uint32_t kRootOwner = 0xFFFFFFFFu;
    FatFilesystem& fs_;
    std::vector<std::string> problems_;
    std::vector<DamagedCluster> damaged_;
    std::vector<uint32_t> owner_;  // per cluster: 0 none, else nodes_ index + 1 (or kRootOwner)
    std::vector<Node> nodes_;
    std::vector<uint32_t> chainClusters_;  // per node: clusters owned
    std::vector<bool> listedDirectory_;
    uint64_t lostClusters_ = 0;
    uint64_t freeClusters_ = 0;
    // Long-name slots waiting for their short entry.
    int lfnExpect_ = 0;
    uint8_t lfnChecksum_ = 0;
    bool lfnOpen_ = false;
    bool afterEndReported_ = false;
    bool stoppedShared_ = false;  // the last walk ended at a cluster another chain holds
    // What repair() acts on.
    struct SizeFix {
        size_t node;
        uint64_t clusters;  // sound clusters of the chain
    };
    std::vector<SizeFix> sizeFixes_;
    bool tablesDiffer_ = false;
    bool fsInfoWrong_ = false;
};

}  // namespace Filesystem
}  // namespace Varno
