/*
 * Answers name lookups and free-slot choices for one directory from memory. Names sit in a
 * multimap, so one key can lead to several entries, each marked as own name or alias, while
 * deleted slots sit in an ordered set that freeRun() reads in slot order.
 */
#include "filesystem/FatDirectoryIndex.h"

namespace Varno {
namespace Filesystem {

void FatDirectoryIndex::add(const WString& ownName, const WString& alias, uint32_t position, uint32_t runStart) {
    names_.emplace(ownName, Named{position, runStart, true});
    if (alias != ownName) names_.emplace(alias, Named{position, runStart, false});
}

void FatDirectoryIndex::remove(const WString& ownName, const WString& alias, uint32_t position) {
    for (const WString* key : {&ownName, &alias}) {
        auto range = names_.equal_range(*key);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second.position == position) {
                // Several entries can share a key, so the slot number picks the right one; erasing
                // ends the walk because the iterator is no longer valid.
                names_.erase(it);
                break;
            }
    }
    tailHints.clear();
}

bool FatDirectoryIndex::find(const WString& key, bool aliases, Hit& hit) const {
    auto range = names_.equal_range(key);
    const Named* best = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        const Named& n = it->second;
        if (!n.own && !aliases) continue;
        // Own names before aliases, then slot order.
        if (!best || (n.own && !best->own) || (n.own == best->own && n.position < best->position)) best = &n;
    }
    if (!best) return false;
    hit.position = best->position;
    hit.runStart = best->runStart;
    return true;
}

void FatDirectoryIndex::markUsed(uint32_t first, uint32_t last) {
    deleted_.erase(deleted_.lower_bound(first), deleted_.upper_bound(last));
}

uint32_t FatDirectoryIndex::freeRun(unsigned n) const {
    uint32_t runStart = 0, runLength = 0;
    bool inRun = false;
    // With slots 3, 4, 7 and 8 deleted and the end at 9, n = 2 gives 3, while n = 3 gives 7, since
    // that run reaches the end.
    for (uint32_t p : deleted_) {
        if (p >= end_) break;
        if (inRun && p == runStart + runLength) {
            ++runLength;
        } else {
            inRun = true;
            runStart = p;
            runLength = 1;
        }
        if (runLength >= n) return runStart;
    }
    // A shorter run that reaches the end is where the new slots start.
    if (inRun && runStart + runLength == end_) return runStart;
    return end_;
}

}  // namespace Filesystem
}  // namespace Varno
