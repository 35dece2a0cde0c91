/*
 * Moves clusters of files and directories on a mounted FAT volume, reports where they lie, and
 * shrinks the volume from its end. Callers count clusters from 0 while the table numbers data
 * clusters from 2, so 2 is added or taken off at the border. A move is checked against both the
 * entry's cached chain and the table, then written in steps parted by barriers. Truncation drives
 * the same moves through a visitor over the directory tree, under a flag that can turn them into a
 * dry run, and lowers the cluster limit that bounds later targets and bitmaps.
 */
#include "filesystem/FatDefrag.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "core/GeneralException.h"
#include "core/ProgressHook.h"
#include "core/TraceStack.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatStream.h"
#include "filesystem/TruncationFileVisitor.h"

namespace Varno {
namespace Filesystem {

namespace {

// Compares all 11 name bytes: with dots set to 2 only two dots followed by nine spaces match.
bool isDotSlot(const uint8_t* slot, unsigned dots) {
    for (unsigned k = 0; k < 11; ++k)
        if (slot[k] != (k < dots ? '.' : ' ')) return false;
    return true;
}

// Restores the flag however the truncation ends.
class CheckOnlyScope {
public:
    CheckOnlyScope(bool& flag, bool value) : flag_(flag) { flag_ = value; }
    // The flag goes to false rather than to the value it had before, so scopes on one flag must
    // not be nested.
    ~CheckOnlyScope() { flag_ = false; }

private:
    bool& flag_;
};

}  // namespace

FatDefrag::FatDefrag(const FatFilesystemPtr& filesystem)
    : fs_(filesystem), clusterLimit_(filesystem->getClusterCount()), out_(&std::cout) {
    VARNO_TRACE("FatDefrag", "FatDefrag");
}

FatDefrag::~FatDefrag() {
    VARNO_TRACE("FatDefrag", "~FatDefrag");
    // An exception leaving a destructor would end the program, so a failed flush is only traced
    // and the unmount still follows.
    try {
        fs_->flush();
    } catch (const Core::GeneralException& e) {
        traceMessage("FatDefrag: changes not written back before the unmount: %s\n", e.toString().c_str());
    } catch (...) {
        traceMessage("FatDefrag: changes not written back before the unmount\n");
    }
    fs_->unmount();
}

void FatDefrag::finish() {
    VARNO_TRACE("FatDefrag", "finish");
    // Goes straight to the filesystem, so it takes effect even after setBarriers(false) and does
    // not add to the sync count.
    fs_->barrier(true);
}

void FatDefrag::barrier(bool durable) {
    if (!barriers_) return;
    fs_->barrier(durable);
    if (durable) ++syncs_;
}

// The stream must be a FatStream whose entry belongs to this very filesystem object; one from
// another volume would bring cluster numbers that mean nothing here.
FatDirectoryEntryPtr FatDefrag::entryOf(const StreamPtr& stream) const {
    FatStream* fat = dynamic_cast<FatStream*>(stream.get());
    if (!fat || !fat->entry() || &fat->entry()->filesystem() != fs_.get()) return FatDirectoryEntryPtr();
    return fat->entry();
}

uint32_t FatDefrag::clusterAt(FatDirectoryEntry& entry, uint64_t vcn) {
    // No chain is longer than the volume: a longer one loops.
    if (vcn >= fs_->getClusterCount()) return 0;
    uint32_t c = fs_->getCachedFat(entry.chain(), static_cast<size_t>(vcn));
    return fs_->isDataCluster(c) ? c : 0;
}

uint64_t FatDefrag::clusterCountOf(FatDirectoryEntry& entry) {
    if (entry.isDirectory()) {
        // The walk ends even on a looping chain, because clusterAt gives 0 once the index reaches
        // the volume's cluster count.
        uint64_t n = 0;
        while (clusterAt(entry, n) != 0) ++n;
        return n;
    }
    uint64_t bpc = fs_->getBytesPerCluster();
    // Rounds up: with 4096-byte clusters 4097 bytes take 2 clusters and an empty file takes 0.
    return (entry.getSize() + bpc - 1) / bpc;
}

// Returns false with no error set when the buffer is too small for the rest of the volume; the
// caller then goes on from the starting cluster plus the number of bits reported. Bit 0 stands for
// startCluster: with startCluster 8, table cluster 10 is bit 0 of the first byte and cluster 19 is
// bit 1 of the second.
bool FatDefrag::getVolumeBitmap(FilesystemError& error, uint64_t startCluster, void* buffer, uint64_t size) {
    VARNO_TRACE("FatDefrag", "getVolumeBitmap");
    error.clear();
    if (!buffer || size <= VolumeBitmap::Bits || startCluster >= clusterLimit_) {
        error.set(FilesystemError::InvalidArgument);
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, static_cast<size_t>(size));
    uint64_t capacity = (size - VolumeBitmap::Bits) * 8;
    uint64_t bits = std::min<uint64_t>(capacity, clusterLimit_ - startCluster);
    uint8_t* map = out + VolumeBitmap::Bits;
    // A nonzero table entry counts as used, so end marks and bad-cluster marks set their bits too.
    for (uint64_t i = 0; i < bits; ++i)
        if (fs_->getFat(static_cast<uint32_t>(startCluster + 2 + i)) != 0)
            map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7)));
    putLe64(out + VolumeBitmap::StartingCluster, startCluster);
    putLe64(out + VolumeBitmap::BitmapSize, bits);
    return startCluster + bits >= clusterLimit_;
}

// Walks the chain from startVcn and joins neighbouring clusters into extents, each holding the
// index just past it and its first cluster. Table clusters 5, 6, 7 and 12 from vcn 0 give two
// extents: next vcn 3 at cluster 3, and next vcn 4 at cluster 10.
bool FatDefrag::getRetrievalPointers(FilesystemError& error, const StreamPtr& stream, uint64_t startVcn, void* buffer,
                                     uint64_t size) {
    VARNO_TRACE("FatDefrag", "getRetrievalPointers");
    error.clear();
    FatDirectoryEntryPtr entry = entryOf(stream);
    uint64_t room = size / RetrievalPointers::ExtentSize;
    if (!entry || !buffer || room < 2) {
        error.set(FilesystemError::InvalidArgument);
        return false;
    }
    // One extent's worth of the buffer is set aside for the header, hence the minimum of two
    // above.
    room -= 1;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, RetrievalPointers::Extents);
    putLe64(out + RetrievalPointers::StartingVcn, startVcn);
    uint64_t total = clusterCountOf(*entry);
    if (total == 0) {
        // An empty file is a success with no extents; the header has already been zeroed.
        if (startVcn == 0) return true;
        error.set(FilesystemError::InvalidArgument);
        return false;
    }
    if (startVcn >= total) {
        error.set(FilesystemError::InvalidArgument);
        return false;
    }
    uint64_t count = 0;
    uint32_t previous = 0;
    bool full = false;
    for (uint64_t vcn = startVcn;; ++vcn) {
        uint32_t c = clusterAt(*entry, vcn);
        if (c == 0) break;
        // The condition keeps count - 1 from wrapping before the first extent; last is used only
        // once count is above 0.
        uint8_t* last = out + RetrievalPointers::Extents + (count ? count - 1 : 0) * RetrievalPointers::ExtentSize;
        if (count > 0 && c == previous + 1) {
            putLe64(last + RetrievalPointers::NextVcn, vcn + 1);
        } else if (count < room) {
            uint8_t* next = out + RetrievalPointers::Extents + count * RetrievalPointers::ExtentSize;
            putLe64(next + RetrievalPointers::NextVcn, vcn + 1);
            putLe64(next + RetrievalPointers::Cluster, c - 2);
            ++count;
        } else {
            full = true;
            break;
        }
        previous = c;
    }
    putLe32(out + RetrievalPointers::ExtentCount, static_cast<uint32_t>(count));
    if (count == 0) {
        error.set(FilesystemError::InvalidArgument);
        return false;
    }
    if (full) {
        // The extents already stored are valid, so a caller can go on from the last next vcn.
        error.set(FilesystemError::InsufficientResource);
        return false;
    }
    return true;
}

// A subdirectory names its parent's first cluster in the second slot of its own first sector, so a
// directory that gets a new head needs that slot changed in its subdirectories. A check-only run
// reads the same sectors but writes none.
void FatDefrag::updateDotDotOfChildren(FatDirectoryEntry& directory, uint32_t target) {
    FilesystemError error;
    DirectoryIteratorPtr it = directory.getIterator(error, VARNO_W("*"));
    if (!it) return;
    std::vector<uint8_t> sector(fs_->bytesPerSector());
    for (; !it->atEnd(); it->positionAtNext(error)) {
        DirectoryEntryPtr child = it->get(error);
        if (!child) break;
        FatDirectoryEntry* fat = dynamic_cast<FatDirectoryEntry*>(child.get());
        if (!fat || !fat->isDirectory()) continue;
        uint32_t first = fat->getFirstCluster();
        if (!fs_->isDataCluster(first)) continue;
        uint64_t where = fs_->bpb().clusterToSector(first);
        fs_->readSectors(where, 1, sector.data(), true);
        uint8_t* dotDot = sector.data() + Dir::Size;
        // A sector without a proper ".." in its second slot is left as it is.
        if (!isDotSlot(dotDot, 2)) continue;
        fs_->setSlotCluster(dotDot, target);
        if (!checkOnly_) fs_->writeSectors(where, 1, sector.data(), true);
    }
}

bool FatDefrag::moveFileData(FilesystemError& error, const StreamPtr& stream, uint64_t vcn, uint64_t targetCluster,
                             uint64_t count) {
    VARNO_TRACE("FatDefrag", "moveFileData");
    error.clear();
    // One cluster per call; runs of several go through moveFileClusters.
    if (count != 1) {
        error.set(FilesystemError::InvalidArgument);
        return false;
    }
    return moveFileClusters(error, stream, vcn, &targetCluster, 1) == 1;
}

uint64_t FatDefrag::moveFileClusters(FilesystemError& error, const StreamPtr& stream, uint64_t vcn,
                                     const uint64_t* targets, uint64_t count) {
    VARNO_TRACE("FatDefrag", "moveFileClusters");
    error.clear();
    FatDirectoryEntryPtr entry = entryOf(stream);
    if (!entry || !targets || count == 0) {
        error.set(FilesystemError::InvalidArgument);
        return 0;
    }
    // A batch costs two device syncs; what an interruption can leave behind as lost clusters is
    // at most one batch.
    const uint64_t kBatchBytes = 32ull << 20;
    // With 4096-byte clusters a batch is 8192 clusters. The lower bound of 1 keeps the loop moving
    // should a cluster be larger than the batch size.
    const uint64_t batch = std::max<uint64_t>(1, kBatchBytes / fs_->getBytesPerCluster());
    uint64_t moved = 0;
    while (moved < count) {
        uint64_t n = std::min(batch, count - moved);
        uint64_t done = moveBatch(error, *entry, vcn + moved, targets + moved, n);
        moved += done;
        // A short batch has left its reason in error; what was moved before stays moved and is
        // counted.
        if (done < n) break;
    }
    return moved;
}

// Moves a run of clusters so that the entry has a complete chain at each step. For the chain 5, 6,
// 9 and a move of vcn 1 to target 18, p is 5 and after is 9: cluster 20 is linked to 9, then 5 to
// 20, and last 6 is freed.
uint64_t FatDefrag::moveBatch(FilesystemError& error, FatDirectoryEntry& entry, uint64_t vcn, const uint64_t* targets,
                              uint64_t count) {
    if (entry.isRoot()) {
        error.set(FilesystemError::NotImplemented);
        return 0;
    }
    if (!checkOnly_ && !fs_->isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return 0;
    }
    uint32_t p = vcn > 0 ? clusterAt(entry, vcn - 1) : 0;
    // The table must still say what the chain says: a damaged chain (one that loops, or runs
    // through a free cluster) is not followed into a move that would spread the damage.
    uint32_t link = vcn > 0 ? (p ? fs_->getFat(p) : 0) : entry.getFirstCluster();
    // The batch is the part that can move: it ends before the first target that is taken (or
    // out of range, or given twice) and before the chain stops agreeing with the table.
    std::vector<uint32_t> to, from;
    std::set<uint32_t> taken;
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t t = targets[k] < clusterLimit_ ? static_cast<uint32_t>(targets[k] + 2) : 0;
        if (t == 0 || !fs_->isDataCluster(t) || fs_->getFat(t) != 0 || !taken.insert(t).second) break;
        uint32_t c = clusterAt(entry, vcn + k);
        // When vcn lies beyond the chain's end, c is 0 and the batch stays empty. A p of 0 further
        // down therefore means that the batch starts at the chain's head.
        if (c == 0 || link != c || fs_->getFat(c) == 0) break;
        to.push_back(t);
        from.push_back(c);
        link = fs_->getFat(c);
    }
    if (to.size() < count) error.set(FilesystemError::InvalidArgument);
    count = to.size();
    if (count == 0) return 0;
    const uint32_t after = link;  // what follows the batch: the next cluster or the end mark
    const bool directory = entry.isDirectory();
    const bool head = directory && vcn == 0;

    // 1. The data and the new chain, which nothing points at yet. Directory blocks go through
    // the cache like every other directory access; file data does not.
    std::vector<uint8_t> data(static_cast<size_t>(fs_->getBytesPerCluster()));
    for (uint64_t k = 0; k < count; ++k) {
        fs_->readClusters(from[static_cast<size_t>(k)], 1, data.data(), directory);
        // The directory's own "." slot lies in the block being copied, so it is changed in the
        // copy.
        if (head && k == 0 && isDotSlot(data.data(), 1)) fs_->setSlotCluster(data.data(), to[0]);
        if (checkOnly_) continue;
        fs_->writeClusters(to[static_cast<size_t>(k)], 1, data.data(), directory);
        Core::progressDone(data.size());
    }
    if (checkOnly_) {
        // The dry run has read the source clusters, reads the children's sectors as well, and
        // reports the count a real move would.
        if (head) updateDotDotOfChildren(entry, to[0]);
        return count;
    }
    for (uint64_t k = 0; k < count; ++k)
        fs_->setFat(to[static_cast<size_t>(k)], k + 1 < count ? to[static_cast<size_t>(k + 1)] : after);
    barrier(true);

    // 2. The switch: the predecessor's entry or the directory slot, and with a directory's head
    // the ".." slots of its children, in one step.
    if (head) updateDotDotOfChildren(entry, to[0]);
    if (p != 0) {
        fs_->setFat(p, to[0]);
    } else {
        entry.setFirstCluster(to[0]);
        entry.flush();
    }
    barrier(true);

    // 3. The old clusters are free. Losing this step leaves lost clusters, nothing worse.
    for (uint64_t k = 0; k < count; ++k) {
        fs_->setFat(from[static_cast<size_t>(k)], 0);
        // The cached chain is patched in place, so that later lookups by vcn give the new
        // clusters.
        entry.chain()[static_cast<size_t>(vcn + k)] = to[static_cast<size_t>(k)];
    }
    // Directories are looked up by their first cluster, so that key has to follow the new head.
    if (head) fs_->rekeyDirectory(from[0], to[0]);
    barrier(false);
    return count;
}

// newSectorCount starts as the present size, which is what the caller keeps after a refusal. On
// success it is the data start plus the remaining clusters: 600 sectors before the data and 5000
// clusters of 8 sectors give 40600.
bool FatDefrag::truncateCommon(uint64_t bytes, uint64_t& newSectorCount, bool checkOnly, uint64_t& freedClusters) {
    VARNO_TRACE("FatDefrag", "truncateCommon");
    newSectorCount = fs_->mutableBpb().totalSectors();
    freedClusters = 0;
    uint64_t remain = 0;
    if (!truncationAllowed(bytes, checkOnly, remain)) return false;
    // Set before the first move, because moveBatch reads the flag to decide whether it may write.
    CheckOnlyScope scope(checkOnly_, checkOnly);
    if (!moveOutOfTheCut(remain)) return false;
    const uint64_t sectors = fs_->getDataStart() + static_cast<uint64_t>(fs_->sectorsPerCluster()) * remain;
    if (!checkOnly && !cutOff(remain, sectors, freedClusters)) return false;
    newSectorCount = sectors;
    return true;
}

bool FatDefrag::truncationAllowed(uint64_t bytes, bool checkOnly, uint64_t& remain) {
    std::ostream& out = *out_;
    if (!checkOnly && !fs_->isWritable()) {
        out << "Unable to truncate because the filesystem is not writeable\n";
        return false;
    }
    // Rounded down to whole clusters: 10000 bytes with 4096-byte clusters cut 2, and less than one
    // cluster cuts none.
    uint64_t cut = bytes / fs_->getBytesPerCluster();
    if (cut >= clusterLimit_) {
        out << "Unable to truncate because no clusters would remain\n";
        return false;
    }
    remain = clusterLimit_ - cut;
    // The type of a FAT volume follows from its cluster count: a count below the type's range
    // would have every reader take the table for another type.
    const FatType type = fs_->getFatType();
    if ((type == FatType::Fat16 && remain < FatBpb::kFat16MinClusters) ||
        (type == FatType::Fat32 && remain < FatBpb::kFat32MinClusters)) {
        out << "Unable to truncate because " << remain << " clusters are too few for FAT" << fatBits(type)
            << "\n";
        return false;
    }
    return true;
}

bool FatDefrag::moveOutOfTheCut(uint64_t remain) {
    std::ostream& out = *out_;
    TruncationFileVisitor visitor(*this, remain, out);
    fs_->getRootDirectory()->accept(visitor);
    out << "Files moved: " << visitor.getMovedCount() << ", unmoved: " << visitor.getUnmovedCount()
        << ", unmovable: " << visitor.getUnmovableCount() << "\n";
    // Unmoved files are only reported here; in a real run cutOff refuses if clusters in the area
    // are still in use.
    if (visitor.getUnmovableCount() != 0) {
        out << "Unable to truncate because unmovable files are in the truncation area\n";
        return false;
    }
    return true;
}

bool FatDefrag::cutOff(uint64_t remain, uint64_t sectors, uint64_t& freedClusters) {
    std::ostream& out = *out_;
    FatBpb& bpb = fs_->mutableBpb();
    const uint64_t cut = clusterLimit_ - remain;
    // The clusters that are cut off are the ones after the last remaining one.
    const uint32_t first = static_cast<uint32_t>(remain + 2);
    const uint32_t last = static_cast<uint32_t>(clusterLimit_ + 1);
    bool inUse = false;
    // The second condition ends the loop should c wrap to 0 after the highest 32-bit number.
    for (uint32_t c = first; c <= last && c >= first; ++c) {
        uint32_t v = fs_->getFat(c);
        if (v != 0 && !fs_->isBadCluster(v)) {
            out << "Cluster " << c << " appears to be in use\n";
            inUse = true;
        }
    }
    // A chain that runs into a free cluster of the cut-off end would be left pointing out of
    // the volume.
    uint32_t from = 0;
    uint32_t into = fs_->linkIntoFreeRange(first, last, from);
    if (into != 0) {
        out << "Cluster " << from << " links to free cluster " << into << " in the truncation area\n";
        inUse = true;
    }
    if (inUse) {
        // The volume keeps its size, but the moves already made are valid and are written back.
        fs_->flush();
        return false;
    }
    // Every move is on the disk before the volume gets its smaller size.
    barrier(true);
    uint64_t bad = 0;
    for (uint32_t c = first; c <= last && c >= first; ++c) {
        // After the checks above, what is still nonzero here is a bad-cluster mark. It is cleared,
        // and it is left out of freedClusters, which counts free clusters only.
        if (fs_->getFat(c) != 0) {
            fs_->setFat(c, 0);
            ++bad;
        }
    }
    // The boot sector has two fields for the count and the one not used must be 0: 65535 still
    // fits the 16-bit field, 65536 does not.
    if (sectors < 65536) {
        bpb.set16(Bpb::SectorCount16, static_cast<uint32_t>(sectors));
        bpb.set32(Bpb::SectorCount32, 0);
    } else {
        bpb.set16(Bpb::SectorCount16, 0);
        bpb.set32(Bpb::SectorCount32, static_cast<uint32_t>(sectors));
    }
    fs_->rewriteBootSectors();
    freedClusters = cut - bad;
    // Lowered last, so that an exception above leaves the limit at the old size.
    clusterLimit_ = remain;
    return true;
}

}  // namespace Filesystem
}  // namespace Varno
