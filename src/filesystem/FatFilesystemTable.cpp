// FatFilesystem: the allocation table behind its two windows, cluster allocation and freeing,
// chain walks and the reserved chain.
#include "filesystem/FatFilesystem.h"

#include <algorithm>

#include "core/GeneralException.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Filesystem {

// ---- allocation table windows

void FatFilesystem::initFatCache() {
    VARNO_TRACE("FatFilesystem", "initFatCache");
    for (Window& w : windows_) {
        // One spare byte: a 12-bit entry is read as a 16-bit word.
        w.buffer.assign(static_cast<size_t>(bytesPerSector_) * windowSectors_ + 1, 0);
        w.start = 0;
        w.count = 0;
        w.dirty = false;
    }
    lastWindow_ = 0;
    forgetSoundChain();
}

int FatFilesystem::loadFatCacheEntry(uint32_t sector, uint32_t count) {
    for (int i = 0; i < 2; ++i) {
        if (windows_[i].count != 0 && windows_[i].start == sector) {
            lastWindow_ = i;
            return i;
        }
    }
    int i = 1 - lastWindow_;
    flushFatCacheEntry(i);
    Window& w = windows_[i];
    w.count = 0;
    std::fill(w.buffer.begin(), w.buffer.end(), 0);
    readSectors(sector, count, w.buffer.data(), true);
    w.count = count;
    w.start = sector;
    lastWindow_ = i;
    return i;
}

void FatFilesystem::flushFatCacheEntry(int index) {
    VARNO_TRACE("FatFilesystem", "flushFatCacheEntry");
    Window& w = windows_[index];
    if (!w.dirty) return;
    for (uint32_t k = 0; k < fatCount_; ++k)
        writeSectors(static_cast<uint64_t>(w.start) + static_cast<uint64_t>(k) * sectorsPerFat_, w.count,
                     w.buffer.data(), true);
    w.dirty = false;
}

void FatFilesystem::flushFatWindows() {
    flushFatCacheEntry(0);
    flushFatCacheEntry(1);
}

uint32_t FatFilesystem::getFat(uint32_t cluster) {
    VARNO_TRACE("FatFilesystem", "getFat");
    if (!usable_) return 0;
    uint32_t sector, offset, count;
    getFatEntryLocation(cluster, sector, offset, count);
    if (sector >= deviceBlocks_) return 0;
    if (static_cast<uint64_t>(sector) + count > deviceBlocks_) count = static_cast<uint32_t>(deviceBlocks_ - sector);
    int w = loadFatCacheEntry(sector, count);
    return getFatEntry(cluster, offset, w);
}

void FatFilesystem::setFat(uint32_t cluster, uint32_t value) {
    VARNO_TRACE("FatFilesystem", "setFat");
    if (!usable_) return;
    uint32_t sector, offset, count;
    getFatEntryLocation(cluster, sector, offset, count);
    if (sector >= deviceBlocks_) return;
    if (static_cast<uint64_t>(sector) + count > deviceBlocks_) count = static_cast<uint32_t>(deviceBlocks_ - sector);
    // The links are counted as they were before the first change of this session.
    if (!linkMapBuilt_) buildLinkMap();
    if (soundFirst_) forgetSoundChain();
    ++tableChanges_;
    int w = loadFatCacheEntry(sector, count);
    if (!linkMap_.empty()) {
        noteLinkChange(getFatEntry(cluster, offset, w), value);
        // A cluster this session frees has no owner left: whatever entry or link pointed at it
        // was moved or removed first, and its count must not make it look shared when reused.
        if (value == 0 && isDataCluster(cluster)) linkMap_[cluster] = 0;
    }
    setFatEntry(value, cluster, offset, w);
    windows_[w].dirty = true;
}

uint32_t FatFilesystem::getFreeCluster() {
    VARNO_TRACE("FatFilesystem", "getFreeCluster");
    // A cluster marked free that a chain still links to is not taken: a second owner would
    // cross-link it.
    auto isFree = [this](uint32_t c) { return getFat(c) == 0 && linksInto(c) == 0; };
    uint32_t h = getFirstFatToTest();
    uint32_t found = 0;
    if (isDataCluster(h) && isFree(h)) {
        found = h;
    } else {
        uint32_t start = h < 2 ? 2 : h + 1;
        for (uint32_t c = start; c <= maxCluster_ && c >= 2; ++c) {
            if (isFree(c)) {
                found = c;
                break;
            }
        }
        if (!found) {
            uint32_t end = std::min<uint32_t>(h, maxCluster_ + 1);
            for (uint32_t c = 2; c < end; ++c) {
                if (isFree(c)) {
                    found = c;
                    break;
                }
            }
        }
    }
    if (!found) return 0;
    setFat(found, endOfChain());
    updateFreeInfo(found, 1);
    return found;
}

void FatFilesystem::deleteFatChain(uint32_t first) {
    VARNO_TRACE("FatFilesystem", "deleteFatChain");
    if (first == 0) return;
    // Only the clusters that belong to this chain alone are freed: past a cross-link, a loop or
    // a link out of the volume they are another file's, or nobody's to judge.
    uint32_t cleanUntil = 0;
    std::string damage = damageBeforeWrite(first, cleanUntil);
    if (!damage.empty()) ::traceMessage("deleteFatChain: %s\n", damage.c_str());
    if (cleanUntil == 0) return;
    uint32_t low = getFirstFatToTest();
    int64_t freed = 0;
    uint32_t c = first;
    for (uint64_t steps = 0; isDataCluster(c) && steps < dataClusters_; ++steps) {
        uint32_t next = getFat(c);
        setFat(c, 0);
        ++freed;
        low = std::min(low, c);
        if (c == cleanUntil || isEndOfChain(next)) break;
        c = next;
    }
    if (freed) updateFreeInfo(low, -freed);
}

uint32_t FatFilesystem::getCachedFat(std::vector<uint32_t>& chain, size_t index) {
    VARNO_TRACE("FatFilesystem", "getCachedFat");
    if (chain.empty()) chain.push_back(0);
    if (index < chain.size()) return chain[index];
    uint32_t c = chain.back();
    while (chain.size() <= index) {
        // Damaged chains end where they leave the data area or grow longer than the volume.
        if (!isDataCluster(c) || chain.size() >= dataClusters_) return 0;
        c = getFat(c);
        if (isEndOfChain(c) || !isDataCluster(c)) return 0;
        chain.push_back(c);
    }
    return c;
}

// ---- reserved chain

void FatFilesystem::reserveClusterExtent(uint64_t first, uint64_t count) {
    VARNO_TRACE("FatFilesystem", "reserveClusterExtent");
    if (count == 0) return;
    uint32_t e = static_cast<uint32_t>(first + 2);
    uint32_t last = static_cast<uint32_t>(first + 2 + count - 1);
    for (uint32_t clusterToCheck = e; clusterToCheck <= last; ++clusterToCheck) {
        if (!isDataCluster(clusterToCheck) || getFat(clusterToCheck) != 0)
            Core::assertFailed("FatFilesystem", __LINE__, "getFat( clusterToCheck ) == 0");
    }
    setFat(last, reservedHead_ ? reservedHead_ : endOfChain());
    for (uint32_t c = last; c > e; --c) setFat(c - 1, c);
    reservedHead_ = e;
}

void FatFilesystem::unreserveClusterExtent(uint64_t first, uint64_t count) {
    VARNO_TRACE("FatFilesystem", "unreserveClusterExtent");
    if (count == 0) return;
    if (reservedHead_ == 0) Core::assertFailed("FatFilesystem", __LINE__, "cluster");
    uint32_t target = static_cast<uint32_t>(first + 2);
    uint32_t last = static_cast<uint32_t>(first + 2 + count - 1);
    uint32_t previous = 0;
    uint32_t c = reservedHead_;
    for (uint64_t steps = 0; c != target; ++steps) {
        if (isEndOfChain(c) || !isDataCluster(c) || steps > dataClusters_)
            Core::assertFailed("FatFilesystem", __LINE__, "cluster != endOfChain()");
        previous = c;
        c = getFat(c);
    }
    uint32_t after = getFat(last);
    if (previous == 0)
        setReservedHead(after);
    else
        setFat(previous, after);
    for (uint32_t k = target; k <= last; ++k) setFat(k, 0);
}

}  // namespace Filesystem
}  // namespace Varno
