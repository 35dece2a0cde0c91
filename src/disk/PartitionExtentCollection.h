// The children of a partition container in start order, with free-space nodes over every gap.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

class PartitionExtentCollection {
public:
    struct Entry {
        PartitionNodePtr node;
        uint64_t start;
        uint64_t count;
        bool free;
    };

    // `device`: the container's device, over which free-space nodes are made.
    PartitionExtentCollection(IoRequestReceiverPtr device, uint64_t total);

    // With `requireFree`, the range must lie inside one free-space node (an edit); without it
    // (a loaded table) overlaps are kept as found. A range past the end is kept in order but
    // takes no free space.
    bool insertNode(PartitionNodePtr node, uint64_t start, uint64_t count, bool requireFree);
    // Space that belongs to nodes elsewhere in the tree (the deeper records of an extended chain).
    void reserve(uint64_t start, uint64_t count);
    void unreserve(uint64_t start, uint64_t count);
    // The child's range becomes free space.
    bool deleteNode(PartitionNode* child);
    // Shortens a child; the released blocks become free space.
    bool truncateChild(PartitionNode* child, uint64_t newCount);
    void setTotal(uint64_t total);
    uint64_t getTotal() const { return total_; }

    size_t size() const { return entries_.size(); }
    const Entry& at(size_t index) const { return entries_[index]; }
    const Entry* find(const PartitionNode* node) const;
    // The free-space entry holding [start, start + count), or null.
    const Entry* freeEntryFor(uint64_t start, uint64_t count) const;

private:
    void loadPartitionNodes();

    IoRequestReceiverPtr device_;
    uint64_t total_;
    std::vector<Entry> entries_;
    std::vector<std::pair<uint64_t, uint64_t>> reserved_;
};

}  // namespace Disk
}  // namespace Varno
