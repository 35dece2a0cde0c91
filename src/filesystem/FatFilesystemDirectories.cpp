// FatFilesystem: directories. The block map (where a directory's blocks and slots lie), the
// cluster a slot records, the root entry and the identity caches of directory entries.
#include "filesystem/FatFilesystem.h"

#include <algorithm>
#include <cstring>

#include "core/TraceStack.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Filesystem {

// A fixed root area is located by arithmetic, any other directory through its cached chain, which
// getCachedFat extends as needed. An index past the end returns the block as constructed, which
// callers detect with exists().
FatFilesystem::DirectoryBlock FatFilesystem::directoryBlock(bool isRoot, std::vector<uint32_t>& chain, size_t index) {
    DirectoryBlock block;
    if (isFixedArea(isRoot)) {
        // The fixed area, in pieces of a cluster's sectors: the last piece may be shorter, and
        // with large sectors the entry count need not fill its last sector, so the slots past
        // the count are not the root's.
        uint64_t first = firstRootSector();
        uint64_t offset = static_cast<uint64_t>(index) * sectorsPerCluster_;
        if (sectorsPerCluster_ == 0 || offset >= bpb_.rootDirSectors()) return block;
        block.sector = first + offset;
        block.sectors = static_cast<uint32_t>(std::min<uint64_t>(sectorsPerCluster_, firstDataSector_ - block.sector));
        uint64_t before = static_cast<uint64_t>(index) * (bytesPerCluster_ / Dir::Size);
        uint64_t entries = bpb_.rootEntries();
        uint64_t slots = static_cast<uint64_t>(block.sectors) * bytesPerSector_ / Dir::Size;
        // With 4096-byte sectors, one sector per cluster and 200 root entries of 32 bytes, block 1
        // has 128 slots before it and room for 128, but just 72 of them belong to the root.
        block.slots = before >= entries ? 0 : static_cast<uint32_t>(std::min<uint64_t>(slots, entries - before));
        return block;
    }
    uint32_t cluster = getCachedFat(chain, index);
    if (cluster == 0) return block;
    block.sector = bpb_.clusterToSector(cluster);
    block.sectors = sectorsPerCluster_;
    block.slots = static_cast<uint32_t>(bytesPerCluster_ / Dir::Size);
    block.cluster = cluster;
    return block;
}

// An index past the end also counts as last, since no block follows it either.
bool FatFilesystem::isLastDirectoryBlock(bool isRoot, std::vector<uint32_t>& chain, size_t index) {
    if (isFixedArea(isRoot)) return !directoryBlock(isRoot, chain, index + 1).exists();
    return getCachedFat(chain, index) == 0 || getCachedFat(chain, index + 1) == 0;
}

// Gives the number of slots in which new entries may be placed. For a chain it counts existing
// clusters, stopping at `limit` rounded up to whole clusters: limit 100 with 64 slots per cluster
// looks at two clusters at most and can return 128.
uint64_t FatFilesystem::directoryCreationSlots(bool isRoot, std::vector<uint32_t>& chain, uint64_t limit) {
    if (isFixedArea(isRoot)) {
        uint64_t entries = bpb_.rootEntries();
        uint64_t perSector = bytesPerSector_ / Dir::Size;
        // Rounds down to full sectors: 200 entries at 128 per sector give 128. A root smaller than
        // one sector would round to 0, so its full count is returned instead.
        uint64_t whole = perSector ? entries / perSector * perSector : entries;
        return whole != 0 ? whole : entries;
    }
    uint64_t perBlock = bytesPerCluster_ / Dir::Size;
    uint64_t limitBlocks = perBlock ? (limit + perBlock - 1) / perBlock : 0;
    size_t blocks = 0;
    while (blocks < limitBlocks && getCachedFat(chain, blocks) != 0) ++blocks;
    return static_cast<uint64_t>(blocks) * perBlock;
}

// With 512-byte sectors, 4 per cluster and 32-byte slots, slot 85 is slot 21 of block 1, byte 672,
// so sector 1 of that block at offset 160. The outputs are set only when the result is true.
bool FatFilesystem::directorySlotLocation(FatDirectoryEntry& directory, uint32_t index, uint64_t& sector,
                                          uint32_t& offset) {
    if (bytesPerSector_ == 0 || bytesPerCluster_ < Dir::Size) return false;
    uint64_t perBlock = bytesPerCluster_ / Dir::Size;
    DirectoryBlock block = directoryBlock(directory.isRoot(), directory.chain(), static_cast<size_t>(index / perBlock));
    if (!block.exists() || index % perBlock >= block.slots) return false;
    uint64_t byte = (index % perBlock) * Dir::Size;
    sector = block.sector + byte / bytesPerSector_;
    offset = static_cast<uint32_t>(byte % bytesPerSector_);
    return true;
}

// Without highClusterWord_ the high word is ignored: words 1 and 5 then mean cluster 5, not
// 0x10005. setSlotCluster writes that word as 0 in the same case.
uint32_t FatFilesystem::slotCluster(const uint8_t* slot) const {
    uint32_t low = le16(slot + Dir::ClusterLow);
    return highClusterWord_ ? (low | (static_cast<uint32_t>(le16(slot + Dir::ClusterHigh)) << 16)) : low;
}

void FatFilesystem::setSlotCluster(uint8_t* slot, uint32_t cluster) const {
    putLe16(slot + Dir::ClusterLow, cluster & 0xFFFF);
    putLe16(slot + Dir::ClusterHigh, highClusterWord_ ? (cluster >> 16) : 0);
}

// The root is cached under key 0, which is no data cluster's number, so callers share one object
// until the cache is purged.
DirectoryEntryPtr FatFilesystem::getRootDirectory() {
    VARNO_TRACE("FatFilesystem", "getRootDirectory");
    FatDirectoryEntryPtr root = findCachedDirectory(0);
    if (!root) {
        root = FatDirectoryEntryPtr(new FatDirectoryEntry(*this));
        directoryCache_[0] = root;
    }
    return root;
}

// ---- identity caches

FatDirectoryEntryPtr FatFilesystem::lookupDirectory(uint32_t firstCluster, const FatDirectoryEntryPtr& candidate) {
    // An entry already cached wins over `candidate`. Callers must go on with the returned pointer,
    // or two objects would stand for one directory, each with its own chain.
    auto it = directoryCache_.find(firstCluster);
    if (it != directoryCache_.end()) return it->second;
    directoryCache_[firstCluster] = candidate;
    return candidate;
}

// The upper 32 bits of the key are the first cluster of a directory, which rekeyDirectory relies
// on.
FatDirectoryEntryPtr FatFilesystem::lookupFile(uint64_t key, const FatDirectoryEntryPtr& candidate) {
    auto it = fileCache_.find(key);
    if (it != fileCache_.end()) return it->second;
    fileCache_[key] = candidate;
    return candidate;
}

FatDirectoryEntryPtr FatFilesystem::findCachedDirectory(uint32_t firstCluster) const {
    auto it = directoryCache_.find(firstCluster);
    return it == directoryCache_.end() ? FatDirectoryEntryPtr() : it->second;
}

FatDirectoryEntryPtr FatFilesystem::findCachedFile(uint64_t key) const {
    auto it = fileCache_.find(key);
    return it == fileCache_.end() ? FatDirectoryEntryPtr() : it->second;
}

// Replaces a cached entry, unlike lookupDirectory, which keeps it.
void FatFilesystem::storeDirectory(uint32_t firstCluster, const FatDirectoryEntryPtr& entry) {
    directoryCache_[firstCluster] = entry;
}

void FatFilesystem::forgetDirectory(uint32_t firstCluster) { directoryCache_.erase(firstCluster); }

void FatFilesystem::forgetFile(uint64_t key) { fileCache_.erase(key); }

namespace {
template <class Map>
void purgeUnused(Map& map) {
    // Releasing one entry can release its parent's last holder: repeat until nothing changes.
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto it = map.begin(); it != map.end();) {
            // A count of 1 means the map is the sole holder.
            if (it->second.useCount() == 1) {
                // The entry is moved out and its slot erased before the last reference goes, so
                // its destructor runs when the map no longer holds it and `it` is already on the
                // next element.
                typename Map::mapped_type victim;
                victim.swap(it->second);
                it = map.erase(it);
                victim.reset();
                changed = true;
            } else {
                ++it;
            }
        }
    }
}
}  // namespace

void FatFilesystem::purgeDirectoryCache() { purgeUnused(directoryCache_); }

void FatFilesystem::purgeFileCache() {
    purgeUnused(fileCache_);
    // The survivors are still in use; their number sets the threshold for the next full purge in
    // purgeFileCacheAfterStream.
    fileCacheKept_ = fileCache_.size();
}

void FatFilesystem::purgeFileCacheAfterStream(uint64_t key) {
    auto it = fileCache_.find(key);
    if (it != fileCache_.end() && it->second.useCount() == 1) {
        FatDirectoryEntryPtr victim;
        victim.swap(it->second);
        fileCache_.erase(it);
        victim.reset();
    }
    // A full purge waits until the cache has clearly outgrown what the last one kept: at 64
    // entries if none were kept, at 264 if 100 were. This avoids a scan of the whole map after
    // each stream.
    if (fileCache_.size() >= 2 * fileCacheKept_ + 64) purgeFileCache();
}

// Needed when a directory's first cluster changes, because that number is its own key and the
// upper half of its files' keys. An entry already stored under a new key is replaced.
void FatFilesystem::rekeyDirectory(uint32_t oldCluster, uint32_t newCluster) {
    if (oldCluster == newCluster) return;
    auto dir = directoryCache_.find(oldCluster);
    if (dir != directoryCache_.end()) {
        FatDirectoryEntryPtr entry = dir->second;
        directoryCache_.erase(dir);
        directoryCache_[newCluster] = entry;
    }
    const uint64_t from = static_cast<uint64_t>(oldCluster) << 32;
    std::map<uint64_t, FatDirectoryEntryPtr> moved;
    // Keys sort by directory cluster first, so the affected files form one stretch starting at
    // `from`; for cluster 5 that is 0x500000000. The lower half of each key is kept.
    for (auto it = fileCache_.lower_bound(from); it != fileCache_.end() && (it->first >> 32) == oldCluster;) {
        moved[(static_cast<uint64_t>(newCluster) << 32) | (it->first & 0xFFFFFFFFu)] = it->second;
        it = fileCache_.erase(it);
    }
    for (auto& m : moved) fileCache_[m.first] = m.second;
}

}  // namespace Filesystem
}  // namespace Varno
