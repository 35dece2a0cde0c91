/*
 * Keeps a container's children in start order and fills the unoccupied space with free-space
 * nodes. Each edit changes the occupied entries, the reserved ranges or the total, and then calls
 * loadPartitionNodes, which discards the old free entries and computes new ones. Entry pointers
 * from find or freeEntryFor therefore do not outlive the next edit. Reserved ranges take up space
 * but have no entry of their own.
 */
#include "disk/PartitionExtentCollection.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "disk/PartitionNodeFreeSpace.h"

namespace Varno {
namespace Disk {

PartitionExtentCollection::PartitionExtentCollection(IoRequestReceiverPtr device, uint64_t total)
    : device_(device), total_(total) {
    loadPartitionNodes();
}

const PartitionExtentCollection::Entry* PartitionExtentCollection::find(const PartitionNode* node) const {
    for (const Entry& e : entries_)
        if (e.node.get() == node) return &e;
    return nullptr;
}

const PartitionExtentCollection::Entry* PartitionExtentCollection::freeEntryFor(uint64_t start,
                                                                                uint64_t count) const {
    // Comparing differences avoids start + count, which could overflow. For a free entry at 100
    // with 50 blocks, start 120 and count 30 fit (20 <= 20), but count 31 does not (20 <= 19
    // fails).
    for (const Entry& e : entries_)
        if (e.free && start >= e.start && count <= e.count && start - e.start <= e.count - count)
            return &e;
    return nullptr;
}

bool PartitionExtentCollection::insertNode(PartitionNodePtr node, uint64_t start, uint64_t count,
                                           bool requireFree) {
    VARNO_TRACE("PartitionExtentCollection", "insertNode");
    if (!node) return false;
    if (requireFree && (count == 0 || !freeEntryFor(start, count))) return false;
    entries_.push_back({node, start, count, false});
    loadPartitionNodes();
    return true;
}

void PartitionExtentCollection::reserve(uint64_t start, uint64_t count) {
    reserved_.push_back({start, count});
    loadPartitionNodes();
}

void PartitionExtentCollection::unreserve(uint64_t start, uint64_t count) {
    // Only an exact start and count pair matches, and one call removes one of several equal
    // reservations.
    auto it = std::find(reserved_.begin(), reserved_.end(), std::make_pair(start, count));
    if (it != reserved_.end()) reserved_.erase(it);
    loadPartitionNodes();
}

bool PartitionExtentCollection::deleteNode(PartitionNode* child) {
    VARNO_TRACE("PartitionExtentCollection", "deleteNode");
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->free && it->node.get() == child) {
            entries_.erase(it);
            // The rebuild replaces the vector's contents, so the loop must not go on with its
            // iterator.
            loadPartitionNodes();
            return true;
        }
    }
    return false;
}

bool PartitionExtentCollection::truncateChild(PartitionNode* child, uint64_t newCount) {
    VARNO_TRACE("PartitionExtentCollection", "truncateChild");
    for (Entry& e : entries_) {
        if (!e.free && e.node.get() == child) {
            // A child can only shrink or keep its size; zero is refused because removal is
            // deleteNode's job.
            if (newCount == 0 || newCount > e.count) return false;
            e.count = newCount;
            loadPartitionNodes();
            return true;
        }
    }
    return false;
}

void PartitionExtentCollection::setTotal(uint64_t total) {
    // Children beyond a smaller total stay listed but no longer affect the free space.
    total_ = total;
    loadPartitionNodes();
}

// Rebuilds the free-space nodes from the occupied ranges; adjacent gaps come out merged.
void PartitionExtentCollection::loadPartitionNodes() {
    std::vector<Entry> kept;
    for (Entry& e : entries_)
        if (!e.free) kept.push_back(e);
    std::vector<std::pair<uint64_t, uint64_t>> used;  // [begin, end) inside the container
    // The count is capped at total_ before the addition, so that a huge count from a loaded table
    // does not wrap the end around.
    for (const Entry& e : kept)
        if (e.start < total_) used.push_back({e.start, std::min(total_, e.start + std::min(e.count, total_))});
    for (const auto& r : reserved_)
        if (r.first < total_) used.push_back({r.first, std::min(total_, r.first + std::min(r.second, total_))});
    std::sort(used.begin(), used.end());
    // Sweeps the sorted ranges, with `at` as the end of the space covered so far. With total 100,
    // a child at 10 of 20 blocks and a reservation at 50 of 10, the gaps are 0+10, 30+20 and
    // 60+40.
    uint64_t at = 0;
    for (const auto& r : used) {
        if (r.first > at) kept.push_back({PartitionNodePtr(new PartitionNodeFreeSpace(device_, at, r.first - at)),
                                          at, r.first - at, true});
        // Overlaps are allowed, so a range nested in an earlier one must not move `at` back.
        at = std::max(at, r.second);
    }
    if (at < total_)
        kept.push_back({PartitionNodePtr(new PartitionNodeFreeSpace(device_, at, total_ - at)), at,
                        total_ - at, true});
    // Stable, so children that share a start keep their relative order across rebuilds.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Entry& a, const Entry& b) { return a.start < b.start; });
    entries_.swap(kept);
}

}  // namespace Disk
}  // namespace Varno
