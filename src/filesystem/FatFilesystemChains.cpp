// FatFilesystem: the damage checks of chain walks. A read that meets damage fails with its
// cause; a write never follows, frees or takes clusters in a way that adds damage.
#include <algorithm>
#include <string>

#include "core/GeneralException.h"
#include "core/LittleEndian.h"
#include "core/TraceStack.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FilesystemError.h"

namespace Varno {
namespace Filesystem {

namespace {

// Counts saturate: 2 already means "more than one link or entry arrives here".
const uint8_t kManyLinks = 2;
// Above this many clusters the link map costs more memory than it is worth; the walks then
// rely on their step bounds alone.
const uint32_t kLinkMapLimit = 64u * 1024 * 1024;
// The longest chain remembered as sound, in clusters (4 bytes each).
const uint64_t kSoundChainLimit = 4u * 1024 * 1024;

}  // namespace

std::string FatFilesystem::chainDamage(std::vector<uint32_t>& chain, uint64_t clusters) {
    VARNO_TRACE("FatFilesystem", "chainDamage");
    if (clusters == 0) return std::string();
    if (chain.empty()) chain.push_back(0);
    uint32_t first = chain[0];
    if (first == 0) return "the file has a size but no clusters";
    if (!isDataCluster(first)) return "the chain starts at cluster " + std::to_string(first) + ", outside the data area";
    if (clusters > dataClusters_) return "the size needs more clusters than the volume has";
    if (first == soundFirst_ && clusters <= soundChain_.size()) {
        // A prefix of a chain found sound, with the table unchanged since: sound too.
        if (chain.size() < clusters)
            chain.assign(soundChain_.begin(), soundChain_.begin() + static_cast<ptrdiff_t>(clusters));
        return std::string();
    }
    // Exact, not the walk's cheap bound: the first `clusters` links are compared as a set. A
    // long chain is marked in a bitmap of the volume and sorted only when a cluster comes back,
    // to name the same cluster a short chain's sort names.
    bool bitmap = clusters > 4096 && clusters > maxCluster_ / 64;
    bool again = false;
    std::vector<bool> marked(bitmap ? static_cast<size_t>(maxCluster_) + 1 : 0, false);
    std::vector<uint32_t> seen;
    seen.reserve(static_cast<size_t>(clusters));
    uint32_t c = first;
    for (uint64_t i = 0;; ++i) {
        if (bitmap) {
            again = again || marked[c];
            marked[c] = true;
        }
        seen.push_back(c);
        if (i + 1 == clusters) break;
        uint32_t next = getFat(c);
        if (isEndOfChain(next))
            return "the chain ends after " + std::to_string(i + 1) + " of " + std::to_string(clusters) + " clusters";
        if (next == 0) return "the chain runs into free cluster " + std::to_string(c);
        if (isBadCluster(next)) return "the chain runs into a bad cluster after cluster " + std::to_string(c);
        if (!isDataCluster(next))
            return "cluster " + std::to_string(c) + " links to " + std::to_string(next) + ", outside the volume";
        c = next;
    }
    if (!bitmap || again) {
        std::vector<uint32_t> sorted(seen);
        std::sort(sorted.begin(), sorted.end());
        auto twice = std::adjacent_find(sorted.begin(), sorted.end());
        if (twice != sorted.end()) return "the chain loops back to cluster " + std::to_string(*twice);
    }
    if (chain.size() < seen.size()) chain = seen;
    if (clusters <= kSoundChainLimit && clusters > 1) {
        soundFirst_ = first;
        soundChain_.swap(seen);
    }
    return std::string();
}

void FatFilesystem::forgetSoundChain() {
    ++tableChanges_;
    soundFirst_ = 0;
    std::vector<uint32_t>().swap(soundChain_);
}

template <class Count>
void FatFilesystem::forEachFatEntry(Count count) {
    if (fatBits_ != 12 && fatBits_ != 16 && fatBits_ != 32) {
        for (uint32_t c = 2; c <= maxCluster_; ++c) count(getFat(c));
        return;
    }
    // Pieces of a multiple of three sectors: a 12-bit entry never straddles two of them.
    const uint64_t pieceSectors = 96;
    const uint64_t fatEnd = std::min<uint64_t>(static_cast<uint64_t>(reservedSectors_) + sectorsPerFat_, deviceBlocks_);
    std::vector<uint8_t> piece(static_cast<size_t>(pieceSectors * bytesPerSector_ + 1));
    uint32_t c = 2;
    for (uint64_t start = reservedSectors_; c <= maxCluster_; start += pieceSectors) {
        uint64_t sectors = start < fatEnd ? std::min(pieceSectors, fatEnd - start) : 0;
        std::fill(piece.begin(), piece.end(), 0);
        if (sectors) readSectors(start, sectors, piece.data(), false);
        for (const Window& w : windows_) {
            if (w.count == 0 || w.start + w.count <= start || w.start >= start + sectors) continue;
            uint64_t from = std::max<uint64_t>(w.start, start), to = std::min<uint64_t>(w.start + w.count, start + sectors);
            std::copy(w.buffer.begin() + static_cast<ptrdiff_t>((from - w.start) * bytesPerSector_),
                      w.buffer.begin() + static_cast<ptrdiff_t>((to - w.start) * bytesPerSector_),
                      piece.begin() + static_cast<ptrdiff_t>((from - start) * bytesPerSector_));
        }
        // Entries whose bytes begin in this piece, as offsets into the table.
        uint64_t base = (start - reservedSectors_) * bytesPerSector_;
        uint64_t end = base + pieceSectors * bytesPerSector_;
        for (; c <= maxCluster_; ++c) {
            uint64_t byte = fatBits_ == 12 ? c + c / 2 : static_cast<uint64_t>(c) * (fatBits_ / 8);
            if (byte >= end) break;
            const uint8_t* p = piece.data() + (byte - base);
            uint32_t value;
            if (fatBits_ == 32) {
                value = le32(p) & 0x0FFFFFFF;
            } else {
                value = le16(p);
                if (fatBits_ == 12) value = (c & 1) ? (value >> 4) : (value & 0xFFF);
            }
            count(value);
        }
    }
}

void FatFilesystem::buildLinkMap() {
    VARNO_TRACE("FatFilesystem", "buildLinkMap");
    linkMapBuilt_ = true;
    if (!usable_ || maxCluster_ < 2 || maxCluster_ > kLinkMapLimit) return;
    linkMap_.assign(static_cast<size_t>(maxCluster_) + 1, 0);
    auto count = [this](uint32_t c) {
        if (isDataCluster(c) && linkMap_[c] < kManyLinks) ++linkMap_[c];
    };
    forEachFatEntry(count);
    // The directory entries are links too: two entries that start in one chain cross-link it.
    std::vector<uint32_t> pending;
    std::vector<bool> listed(static_cast<size_t>(maxCluster_) + 1, false);
    std::vector<uint8_t> block(static_cast<size_t>(std::max<uint64_t>(bytesPerCluster_, bytesPerSector_)));
    auto scan = [&](const uint8_t* slots, size_t n) -> bool {
        for (size_t k = 0; k < n; ++k) {
            const uint8_t* slot = slots + k * Dir::Size;
            if (slot[0] == Dir::kEnd) return false;
            uint8_t attributes = slot[Dir::Attributes];
            if (slot[0] == Dir::kDeleted || slot[0] == '.' || (attributes & Dir::LongNameMask) == Dir::LongNameMask ||
                (attributes & Dir::VolumeLabelBit))
                continue;
            uint32_t first = slotCluster(slot);
            count(first);
            if ((attributes & Dir::Directory) && isDataCluster(first) && !listed[first]) {
                listed[first] = true;
                pending.push_back(first);
            }
        }
        return true;
    };
    // A chained root is walked below with the other directories; root blocks that are no
    // clusters (the fixed root's) are scanned here, where the block map puts them.
    uint32_t root = rootDirectoryCluster();
    count(root);
    if (isDataCluster(root)) {
        listed[root] = true;
        pending.push_back(root);
    }
    std::vector<uint32_t> rootChain(1, root);
    for (size_t i = 0;; ++i) {
        DirectoryBlock where = directoryBlock(true, rootChain, i);
        if (!where.exists() || where.cluster != 0) break;
        readSectors(where.sector, where.sectors, block.data(), true);
        if (!scan(block.data(), where.slots)) break;
    }
    uint64_t budget = dataClusters_;
    while (!pending.empty()) {
        uint32_t c = pending.back();
        pending.pop_back();
        // Each directory's own chain, bounded: a loop ends where the volume would.
        for (uint64_t steps = 0; isDataCluster(c) && budget > 0; ++steps, --budget) {
            readClusters(c, 1, block.data(), true);
            if (!scan(block.data(), static_cast<size_t>(bytesPerCluster_ / Dir::Size))) break;
            uint32_t next = getFat(c);
            if (isEndOfChain(next) || steps > dataClusters_) break;
            c = next;
        }
    }
}

uint8_t FatFilesystem::linksInto(uint32_t cluster) {
    if (!linkMapBuilt_) buildLinkMap();
    if (linkMap_.empty() || !isDataCluster(cluster)) return 0;
    return linkMap_[cluster];
}

void FatFilesystem::noteLinkChange(uint32_t oldValue, uint32_t newValue) {
    if (linkMap_.empty() || oldValue == newValue) return;
    // A saturated count stays saturated: it can no longer be counted down exactly.
    if (isDataCluster(oldValue) && linkMap_[oldValue] > 0 && linkMap_[oldValue] < kManyLinks) --linkMap_[oldValue];
    if (isDataCluster(newValue) && linkMap_[newValue] < kManyLinks) ++linkMap_[newValue];
}

std::string FatFilesystem::damageBeforeWrite(uint32_t first, uint32_t& cleanUntil) {
    VARNO_TRACE("FatFilesystem", "damageBeforeWrite");
    cleanUntil = 0;
    if (!isDataCluster(first)) return std::string();
    if (first == cleanFirst_ && cleanAt_ == tableChanges_) {
        cleanUntil = cleanLast_;
        return std::string();
    }
    if (linksInto(first) > 1)
        return "cluster " + std::to_string(first) + " starts a chain that another file or chain also reaches (cross-linked)";
    uint32_t c = first;
    for (uint64_t steps = 0;; ++steps) {
        if (steps > dataClusters_) return "the chain from cluster " + std::to_string(first) + " loops";
        cleanUntil = c;
        uint32_t next = getFat(c);
        if (isEndOfChain(next)) {
            cleanFirst_ = first;
            cleanLast_ = c;
            cleanAt_ = tableChanges_;
            return std::string();
        }
        if (next == 0) return "the chain from cluster " + std::to_string(first) + " runs into free cluster " +
                              std::to_string(c);
        if (isBadCluster(next)) return "the chain from cluster " + std::to_string(first) + " runs into a bad cluster";
        if (!isDataCluster(next))
            return "cluster " + std::to_string(c) + " links to " + std::to_string(next) + ", outside the volume";
        if (linksInto(next) > 1)
            return "the chain from cluster " + std::to_string(first) + " is cross-linked at cluster " +
                   std::to_string(next);
        if (next == first) return "the chain from cluster " + std::to_string(first) + " loops";
        c = next;
    }
}

uint32_t FatFilesystem::linkIntoFreeRange(uint32_t first, uint32_t last, uint32_t& from) {
    VARNO_TRACE("FatFilesystem", "linkIntoFreeRange");
    from = 0;
    for (uint32_t c = 2; c <= maxCluster_ && c >= 2; ++c) {
        uint32_t v = getFat(c);
        if (v >= first && v <= last && isDataCluster(v) && getFat(v) == 0) {
            from = c;
            return v;
        }
    }
    return 0;
}

void FatFilesystem::refuseDamage(const std::string& damage) {
    Core::ErrorPtr text(new Core::ErrorString("damaged volume: " + damage + "; nothing changed"));
    throw Core::XRuntimeGeneric(VARNO_HERE,
                                Core::ErrorPtr(new ErrorFilesystemError(
                                    FilesystemError(FilesystemError::MayNotBeConsistent, text))));
}

}  // namespace Filesystem
}  // namespace Varno
