// Walks a volume and moves every cluster that lies at or beyond a boundary into free clusters
// below it, counting the entries it moved, left alone and could not move.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "filesystem/DirectoryEntry.h"
#include "filesystem/FilesystemDefrag.h"
#include "filesystem/MemoryBitmap.h"

namespace Varno {
namespace Filesystem {

class TruncationFileVisitor : public FilesystemVisitor {
public:
    enum {
        kPointerBufferSize = 8208,  // 512 extents
        kBitmapBufferSize = 4112,   // 32768 clusters
    };

    // `boundary` is the number of clusters that remain. Reads the first bitmap window.
    TruncationFileVisitor(FilesystemDefrag& defrag, uint64_t boundary, std::ostream& out);

    bool enterDirectory(DirectoryEntry& directory) override;
    void leaveDirectory(DirectoryEntry& directory) override;
    void visitFile(DirectoryEntry& file) override;

    uint64_t getMovedCount() const { return moved_; }
    uint64_t getUnmovedCount() const { return unmoved_; }
    uint64_t getUnmovableCount() const { return unmovable_; }

private:
    void processEntry(DirectoryEntry& entry, const std::string& name);
    // Moves `count` clusters of the stream from `vcn` on, one at a time.
    bool moveClusters(const StreamPtr& stream, uint64_t vcn, uint64_t count);
    bool getNextAvailableCluster(uint64_t& cluster);
    // False when the bitmap has nothing from `start` on.
    bool readBitmapWindow(uint64_t start);
    // The path of the directory being walked, or of `file` in it.
    std::string pathOf(DirectoryEntry* file) const;

    FilesystemDefrag& defrag_;
    uint64_t boundary_;
    std::ostream& out_;
    std::vector<uint8_t> pointers_;
    std::vector<uint8_t> bitmap_;
    ExtLib::MemoryBitmap window_;
    uint64_t windowStart_ = 0;
    uint64_t nextTarget_ = 0;
    uint64_t moved_ = 0;
    uint64_t unmoved_ = 0;
    uint64_t unmovable_ = 0;
    std::vector<std::string> path_;
};

}  // namespace Filesystem
}  // namespace Varno
