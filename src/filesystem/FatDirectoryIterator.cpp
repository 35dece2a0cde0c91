/*
 * A cursor over the 32-byte slots of one FAT directory, used to list, look up, insert, delete and
 * rename entries. Slot bytes come through slot() from a one-block buffer that loadBlock() sets up
 * and blockBytes() fills chunk by chunk on demand. Moving forward, positionAtRealEntry() feeds
 * long-name slots to assemble(), so an entry has its long name only when the cursor came through
 * its run from the front. Lookups use the directory's name index when there is one and a scan
 * otherwise. Edits reach the disk through set() or flush(), and deleteAt() keeps a built index in
 * step.
 */
#include "filesystem/FatDirectoryIterator.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "core/TraceStack.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatDirectoryIndex.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"
#include "filesystem/FilesystemError.h"

namespace Varno {
namespace Filesystem {

namespace {
const unsigned kMaxLongNameSlots = 20;  // 255 characters
const uint32_t kChunkBytes = 4096;

// toUpperCopy(shortNameDisplay(field)) == wanted, without building either string when the
// name is plain ASCII: a search compares every slot of the directory.
bool shortNameEquals(const uint8_t field[11], const WString& wanted, Utilities::StringConverter& oem) {
    // Eight name bytes, the dot and three extension bytes fill the 12 characters. "README  TXT"
    // becomes "README.TXT", while "MAKEFILE" with a blank extension loses the spaces, then the
    // dot. `wanted` must be upper-cased already, since only the field is folded here.
    char text[12];
    size_t n = 8;
    while (n > 1 && field[n - 1] == ' ') --n;
    std::memcpy(text, field, n);
    text[n++] = '.';
    std::memcpy(text + n, field + 8, 3);
    n += 3;
    while (n > 0 && text[n - 1] == ' ') --n;
    if (n > 0 && text[n - 1] == '.') --n;
    // FAT stores 05h as the first byte of a name that really begins with E5h, the deleted mark, so
    // such a name takes the converting path, as do bytes from 80h up.
    bool ascii = !(n > 0 && static_cast<uint8_t>(text[0]) == 0x05);
    for (size_t i = 0; i < n && ascii; ++i) ascii = static_cast<uint8_t>(text[i]) < 0x80;
    if (!ascii) return toUpperCopy(shortNameDisplay(field, oem)) == wanted;
    if (n != wanted.size()) return false;
    for (size_t i = 0; i < n; ++i)
        if (toUpper(static_cast<WCHAR>(text[i])) != wanted[i]) return false;
    return true;
}
}  // namespace

FatDirectoryIterator::FatDirectoryIterator(const FatDirectoryEntryPtr& directory)
    : directory_(directory), fs_(&directory->filesystem()) {
    VARNO_TRACE("FatDirectoryIterator", "FatDirectoryIterator (start)");
    entriesPerBlock_ = static_cast<uint32_t>(fs_->getBytesPerCluster() / Dir::Size);
    // A volume that mounted with an impossible geometry still gets a cursor that reads nothing.
    uint32_t bps = std::max<uint32_t>(fs_->bytesPerSector(), 1);
    // 512-byte sectors give 8 sectors per chunk, so a 32768-byte cluster has 64 sectors in 8
    // chunks; sectors of 4096 bytes or more are read one at a time.
    chunkSectors_ = bps >= kChunkBytes ? 1 : kChunkBytes / bps;
    size_t bytes = static_cast<size_t>(fs_->getBytesPerCluster());
    bufferBytes_ = bytes;
    buffer_.reset(new uint8_t[std::max<size_t>(bytes, 1)]);
    // The count rounds up and is at least one, because chunkOf() takes the size minus one as its
    // highest index.
    loaded_.assign(std::max<size_t>((bytes / bps + chunkSectors_ - 1) / chunkSectors_, 1), 0);
    chars_.assign(kMaxLongNameSlots * Lfn::kCharsPerSlot, 0);
    checkChain();
    loadBlock(0);
    position_ = 0;
}

// A chain that loops would list its entries again and again, and one that leaves the volume
// would end the directory silently: both are damage, found before the first slot is read.
// Brent's cycle search walks the chain in constant memory and stops within a few lengths of
// the loop; the second pass names the first cluster met twice.
void FatDirectoryIterator::checkChain() {
    std::vector<uint32_t>& chain = directory_->chain();
    uint32_t first = fs_->getCachedFat(chain, 0);
    // soundChainStart() holds the first cluster of a chain that passed, so later cursors on the
    // same directory skip the walk. Without a data cluster at the start there is no chain to
    // follow.
    if (!fs_->isDataCluster(first) || directory_->soundChainStart() == first) return;
    auto damaged = [this, first](const std::string& what) {
        std::string name;
        for (WCHAR ch : directory_->getName())
            name += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
        if (directory_->isRoot()) name = "the root";
        Core::ErrorPtr text(new Core::ErrorString("damaged volume: the chain of directory " + name + " (cluster " +
                                                  std::to_string(first) + ") " + what));
        throw Core::XRuntimeGeneric(VARNO_HERE,
                                    Core::ErrorPtr(new ErrorFilesystemError(
                                        FilesystemError(FilesystemError::MayNotBeConsistent, text))));
    };
    // The next cluster, or 0 at the end mark.
    auto next = [this, &damaged](uint32_t c) -> uint32_t {
        // Each call of damaged() throws, so what is returned here is either 0 or a data cluster.
        uint32_t n = fs_->getFat(c);
        if (fs_->isEndOfChain(n)) return 0;
        if (n == 0) damaged("runs into free cluster " + std::to_string(c));
        if (fs_->isBadCluster(n)) damaged("runs into a bad cluster after cluster " + std::to_string(c));
        if (!fs_->isDataCluster(n))
            damaged("leaves the volume: cluster " + std::to_string(c) + " links to " + std::to_string(n));
        return n;
    };
    uint64_t power = 1, length = 1;
    uint32_t tortoise = first, hare = next(first);
    while (hare != 0 && hare != tortoise) {
        // With the chain 5, 6, 7 and back to 6, the tortoise jumps to 6, the hare goes on to 7 and
        // meets it at 6 with length 2. Doubling `power` makes each wait longer, so that long loops
        // are caught too.
        if (power == length) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
        hare = next(hare);
        ++length;
    }
    if (hare != 0) {
        // `length` is the loop's length: a cursor that far ahead meets the slow one where the
        // loop begins.
        tortoise = hare = first;
        // In the same example the hare starts two steps ahead, at 7; one step each then brings
        // both to 6, the cluster reported.
        for (uint64_t k = 0; k < length; ++k) hare = next(hare);
        while (tortoise != hare) {
            tortoise = next(tortoise);
            hare = next(hare);
        }
        damaged("loops back to cluster " + std::to_string(tortoise));
    }
    directory_->soundChainStart() = first;
}

FatDirectoryIterator::~FatDirectoryIterator() {
    VARNO_TRACE("FatDirectoryIterator", "~FatDirectoryIterator");
    // Changes are flushed when made; a block still dirty here is written on a best-effort basis.
    try {
        flush();
    } catch (const Core::GeneralException& e) {
        // An exception leaving a destructor would end the program, so a failed write is only
        // traced.
        traceMessage("FatDirectoryIterator: a directory block was not written back: %s\n", e.toString().c_str());
    } catch (...) {
        traceMessage("FatDirectoryIterator: a directory block was not written back\n");
    }
}

// Makes `block` the current one without reading its sectors: clearing loaded_ leaves that to
// blockBytes(). Unsaved changes in the buffer are dropped here, so callers flush() first. Setting
// position_ is also left to them.
void FatDirectoryIterator::loadBlock(uint32_t block) {
    std::vector<uint32_t>& chain = directory_->chain();
    bool root = directory_->isRoot();
    block_ = block;
    FatFilesystem::DirectoryBlock where;
    if (entriesPerBlock_ != 0) where = fs_->directoryBlock(root, chain, block);
    blockSector_ = where.sector;
    blockSectors_ = where.sectors;
    if (!where.exists()) {
        // A block the directory does not reach holds nothing; a chain without even its first
        // cluster reads as one block of end marks.
        std::fill(buffer_.get(), buffer_.get() + bufferBytes_, 0);
        std::fill(loaded_.begin(), loaded_.end(), 1);
        blockSlots_ = block == 0 ? entriesPerBlock_ : 0;
        isLastBlock_ = true;
    } else {
        std::fill(loaded_.begin(), loaded_.end(), 0);
        isLastBlock_ = fs_->isLastDirectoryBlock(root, chain, block);
        blockSlots_ = where.slots;
    }
    uint64_t limit = kMaxSlots;
    uint64_t first = static_cast<uint64_t>(block) * entriesPerBlock_;
    // Slot numbers stop at kMaxSlots, so a block that reaches the limit is cut to the slots below
    // it and treated as the last. If the directory goes on, overflow_ records whether entries lie
    // there, and later loads do not clear it.
    if (first + blockSlots_ >= limit) {
        blockSlots_ = first >= limit ? 0 : static_cast<uint32_t>(limit - first);
        if (!isLastBlock_) overflow_ = overflow_ || holdsEntriesPast(block);
        isLastBlock_ = true;
    }
    dirty_ = false;
    dirtyFrom_ = dirtyTo_ = 0;
}

// With 512-byte sectors and 8 per chunk, offset 5000 is in sector 9 and so in chunk 1. The result
// is held to the last chunk, which keeps it a valid index into loaded_.
size_t FatDirectoryIterator::chunkOf(size_t offset) const {
    return std::min(offset / std::max<uint32_t>(fs_->bytesPerSector(), 1) / chunkSectors_, loaded_.size() - 1);
}

// Reads the chunk around `offset` on first use and serves it from the buffer until loadBlock()
// clears loaded_. The pointer goes into that shared buffer, so its bytes are those of the slot
// only while the same block stays loaded.
uint8_t* FatDirectoryIterator::blockBytes(size_t offset) const {
    uint32_t bps = fs_->bytesPerSector();
    size_t chunk = chunkOf(offset);
    if (!loaded_[chunk]) {
        uint32_t from = static_cast<uint32_t>(chunk) * chunkSectors_;
        // A block of 4 sectors with 8 per chunk reads 4 and zeroes the rest; a chunk that starts
        // past the block's sectors reads none.
        uint32_t count = from < blockSectors_ ? std::min(chunkSectors_, blockSectors_ - from) : 0;
        uint8_t* at = buffer_.get() + static_cast<size_t>(from) * bps;
        if (count) fs_->readSectors(blockSector_ + from, count, at, true);
        // Past a short block's sectors the chunk reads as zeros, as a block of end marks.
        size_t end = std::min(bufferBytes_, static_cast<size_t>(from + chunkSectors_) * bps);
        size_t read = static_cast<size_t>(from + count) * bps;
        if (read < end) std::memset(buffer_.get() + read, 0, end - read);
        loaded_[chunk] = 1;
    }
    return buffer_.get() + offset;
}

// Another system may have written a directory longer than slot numbers reach; what lies past
// them is reported, not silently left out of listings and lookups.
bool FatDirectoryIterator::holdsEntriesPast(uint32_t block) {
    FatFilesystem::DirectoryBlock next =
        fs_->directoryBlock(directory_->isRoot(), directory_->chain(), static_cast<size_t>(block) + 1);
    if (!next.exists()) return false;
    std::vector<uint8_t> data(static_cast<size_t>(next.sectors) * fs_->bytesPerSector());
    fs_->readSectors(next.sector, next.sectors, data.data(), true);
    // One byte is enough: an end mark in the first slot means that nothing follows.
    return data[0] != Dir::kEnd;
}

// The limit is an absolute slot number: with 128 slots per block and a full block 2, position 384
// is the first past the end.
bool FatDirectoryIterator::pastEnd() const {
    return position_ >= block_ * entriesPerBlock_ + blockSlots_;
}

// Past the end this gives a static slot of zeros, which reads as an end mark, so callers can test
// its bytes without a bounds check.
const uint8_t* FatDirectoryIterator::slot() const {
    static const uint8_t kEmpty[Dir::Size] = {0};
    if (pastEnd()) return kEmpty;
    return blockBytes(static_cast<size_t>(position_ - block_ * entriesPerBlock_) * Dir::Size);
}

// A directory ends at its first 00h slot or, when it is full, after its last slot.
bool FatDirectoryIterator::atEnd() {
    VARNO_TRACE("FatDirectoryIterator", "atEnd");
    return pastEnd() || slot()[0] == Dir::kEnd;
}

// Steps one slot, whatever it holds. On false the cursor rests just past the last slot, and
// further calls leave it there. Pending changes are written before the next block is loaded,
// because both use the same buffer.
bool FatDirectoryIterator::getNextChild() {
    VARNO_TRACE("FatDirectoryIterator", "getNextChild");
    if (pastEnd()) return false;
    position_ += 1;
    if (position_ < block_ * entriesPerBlock_ + blockSlots_) return true;
    if (isLastBlock_ || blockSlots_ < entriesPerBlock_) {
        // Stays just past the end.
        return false;
    }
    flush();
    loadBlock(block_ + 1);
    return !pastEnd();
}

// The block is swapped only when the target lies in another one, so chunks already read are kept.
// The long-name run is dropped, since the slots before the new position were not seen: to get a
// long name, seek to the first slot of its run and call positionAtRealEntry().
bool FatDirectoryIterator::seek(uint32_t position) {
    if (entriesPerBlock_ == 0) return false;
    uint32_t block = position / entriesPerBlock_;
    if (block != block_) {
        flush();
        loadBlock(block);
    }
    position_ = position;
    resetRun();
    return !pastEnd();
}

void FatDirectoryIterator::resetRun() {
    runValid_ = false;
    // 255 cannot match in assemble(): a sequence number is at most 63, so number + 1 does not
    // reach it.
    runLast_ = 255;
}

// A long name is stored backwards in front of its short entry: the slot with the last characters
// comes first and carries kLast, and the numbers count down to 1. For a 20-character name, slot 2
// fills chars_ 13 to 25 and slot 1 then fills 0 to 12. A number out of order or a different
// checksum drops the run.
void FatDirectoryIterator::assemble(const uint8_t* s) {
    unsigned sequence = s[Lfn::Sequence];
    unsigned number = sequence & 0x3F;
    if (sequence & Lfn::kLast) {
        if (number < 1 || number > kMaxLongNameSlots) {
            resetRun();
            return;
        }
        std::fill(chars_.begin(), chars_.end(), 0);
        runValid_ = true;
        runChecksum_ = s[Lfn::Checksum];
        runTotal_ = number;
        // Kept for deleteAt() and buildIndex(), which need the first slot of the run as well as
        // the short entry.
        runStart_ = position_;
    } else if (!runValid_ || s[Lfn::Checksum] != runChecksum_ || number + 1 != runLast_ || number < 1) {
        resetRun();
        return;
    }
    runLast_ = number;
    runEnd_ = position_;
    for (unsigned k = 0; k < Lfn::kCharsPerSlot; ++k)
        chars_[(number - 1) * Lfn::kCharsPerSlot + k] = le16(s + Lfn::kCharOffsets[k]);
}

// The run counts only if it came down to number 1, ended directly before the cursor and has the
// checksum of this short name. The checksum rejects a run left behind when a system without long
// names reused the short entry.
bool FatDirectoryIterator::hasLongNameAtCursor() const {
    if (!runValid_ || runLast_ != 1 || runEnd_ + 1 != position_ || pastEnd()) return false;
    return shortNameChecksum(slot()) == runChecksum_;
}

WString FatDirectoryIterator::longNameAtCursor() const {
    WString name;
    if (!hasLongNameAtCursor()) return name;
    size_t total = runTotal_ * Lfn::kCharsPerSlot;
    // A name that fills its slots exactly, say 26 characters in two, has no 0 after it, so `total`
    // ends the loop.
    for (size_t i = 0; i < total && chars_[i] != 0; ++i) name += static_cast<WCHAR>(chars_[i]);
    while (!name.empty() && static_cast<uint16_t>(name.back()) == 0xFFFF) name.pop_back();
    return name;
}

bool FatDirectoryIterator::longNameAtCursorEquals(const WString& wanted) const {
    // The same name longNameAtCursor() gives, compared in place.
    if (wanted.empty() || !hasLongNameAtCursor()) return false;
    size_t total = runTotal_ * Lfn::kCharsPerSlot;
    size_t length = 0;
    while (length < total && chars_[length] != 0) ++length;
    while (length > 0 && chars_[length - 1] == 0xFFFF) --length;
    // Equal lengths let the loop below index `wanted` freely. Only the stored characters are
    // folded, so `wanted` must come in upper-cased.
    if (length != wanted.size()) return false;
    for (size_t i = 0; i < length; ++i)
        if (toUpper(static_cast<WCHAR>(chars_[i])) != wanted[i]) return false;
    return true;
}

// Stays put if the cursor is already on a short entry, so a caller that wants the following one
// must step first. On success the run state is kept, so that hasLongNameAtCursor() and runStart_
// apply to the entry found.
bool FatDirectoryIterator::positionAtRealEntry() {
    VARNO_TRACE("FatDirectoryIterator", "positionAtRealEntry");
    for (;;) {
        if (pastEnd()) return false;
        const uint8_t* s = slot();
        uint8_t first = s[Dir::Name];
        uint8_t attributes = s[Dir::Attributes];
        if (first == Dir::kEnd) return false;
        if (first == Dir::kDeleted) {
            resetRun();
        } else if ((attributes & Dir::LongNameMask) == Dir::LongNameMask) {
            // Tested before volume labels, because a long-name slot carries the label bit too.
            assemble(s);
        } else if ((attributes & Dir::VolumeLabelBit) || first == ' ' || first == '.') {
            resetRun();
        } else {
            return true;
        }
        if (!getNextChild()) return false;
    }
}

bool FatDirectoryIterator::positionAtNext(FilesystemError& error) {
    VARNO_TRACE("FatDirectoryIterator", "positionAtNext");
    error.clear();
    if (atEnd()) return overflowed(error);
    resetRun();
    // Step off the current slot first, or positionAtRealEntry() would stay on the same entry.
    if (!getNextChild() || !positionAtRealEntry()) return overflowed(error);
    return true;
}

// Returns false in both cases, so that callers can return it directly. The error tells a listing
// cut off at the slot limit from one that reached the real end.
bool FatDirectoryIterator::overflowed(FilesystemError& error) {
    if (overflow_) error.set(FilesystemError::InsufficientResource);
    return false;
}

// May move the cursor: from a deleted or long-name slot it goes on to the next real entry, so
// callers read position_ after this call, not before.
FatDirectoryEntryPtr FatDirectoryIterator::getEntry(FilesystemError& error) {
    VARNO_TRACE("FatDirectoryIterator", "get");
    error.clear();
    if (atEnd()) return FatDirectoryEntryPtr();
    if (slot()[0] == Dir::kDeleted && !positionAtNext(error)) return FatDirectoryEntryPtr();
    if (!positionAtRealEntry()) return FatDirectoryEntryPtr();
    const uint8_t* s = slot();
    bool isDirectory = (s[Dir::Attributes] & Dir::Directory) != 0;
    if (isDirectory) {
        uint32_t cluster = fs_->slotCluster(s);
        // Cluster 0 means the root only in a "..": a subdirectory there is damage, not the root.
        if (!fs_->isDataCluster(cluster)) {
            error.set(FilesystemError::MayNotBeConsistent,
                      Core::ErrorPtr(new Core::ErrorString("a directory starts at cluster " + std::to_string(cluster) +
                                                           ", outside the data area")));
            return FatDirectoryEntryPtr();
        }
        // Directories are looked up by first cluster and files by slot, which is why renameAt()
        // stores directories again after trading clusters.
        FatDirectoryEntryPtr cached = fs_->findCachedDirectory(cluster);
        if (cached) return cached;
        FatDirectoryEntryPtr entry(new FatDirectoryEntry(s, longNameAtCursor(), *fs_, directory_, position_));
        return fs_->lookupDirectory(cluster, entry);
    }
    // The directory's key fills the upper 32 bits and the slot number the lower. deleteAt() builds
    // the same key to forget the file, so the two must change together.
    uint64_t key = (static_cast<uint64_t>(directory_->directoryKey()) << 32) | position_;
    FatDirectoryEntryPtr entry(new FatDirectoryEntry(s, longNameAtCursor(), *fs_, directory_, position_));
    return fs_->lookupFile(key, entry);
}

DirectoryEntryPtr FatDirectoryIterator::get(FilesystemError& error) { return getEntry(error); }

bool FatDirectoryIterator::find(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatDirectoryIterator", "find");
    return search(error, name, true);
}

bool FatDirectoryIterator::findOwn(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatDirectoryIterator", "findOwn");
    return search(error, name, false);
}

// An entry's own name (its long name, or its short name when it has none) wins over another
// entry's alias: ABCDEF.TXT is the file of that name even when "ABC Def.TXT" came first and
// took ABCDEF.TXT as its alias.
bool FatDirectoryIterator::search(FilesystemError& error, const WString& name, bool aliases) {
    error.clear();
    WString wanted = toUpperCopy(normaliseName(name));
    if (wanted.empty()) {
        // A failed search leaves the cursor at the end of the directory, with or without an index.
        positionAtEnd();
        error.set(FilesystemError::DoesNotExist);
        return false;
    }
    FatDirectoryIndex* index = directory_->nameIndex();
    if (!index) return scanFor(error, wanted, aliases);
    FatDirectoryIndex::Hit hit;
    if (index->find(wanted, aliases, hit)) {
        // From the start of its long-name run, so that the entry comes with its long name.
        seek(hit.runStart);
        // If the run does not lead to the entry, the cursor goes straight to its slot, and the
        // entry then comes without a long name.
        if (!positionAtRealEntry() || position_ != hit.position) seek(hit.position);
        return true;
    }
    seek(index->end());
    error.set(index->overflow ? FilesystemError::InsufficientResource : FilesystemError::DoesNotExist);
    return false;
}

// Scans from the cursor on. An own name ends the scan at once, while the first matching alias is
// only remembered, because an own name may still follow. With overflow_ set even a remembered
// alias is not returned: the own name could lie past the slot limit.
bool FatDirectoryIterator::scanFor(FilesystemError& error, const WString& wanted, bool aliases) {
    Utilities::StringConverter& oem = fs_->converter();
    const uint32_t kNone = 0xFFFFFFFFu;
    uint32_t aliasRun = kNone, aliasAt = kNone;
    bool more = positionAtRealEntry();
    while (more) {
        if (hasLongNameAtCursor()) {
            if (longNameAtCursorEquals(wanted)) return true;
            if (aliases && aliasAt == kNone && shortNameEquals(slot(), wanted, oem)) {
                aliasRun = runStart_;
                aliasAt = position_;
            }
        } else if (shortNameEquals(slot(), wanted, oem)) {
            return true;
        }
        resetRun();
        more = getNextChild() && positionAtRealEntry();
    }
    if (overflow_) {
        error.set(FilesystemError::InsufficientResource);
        return false;
    }
    if (aliasAt != kNone) {
        // The scan has run to the end by now, so the cursor goes back to the start of the run to
        // assemble the long name again.
        seek(aliasRun);
        if (positionAtRealEntry() && position_ == aliasAt) return true;
        seek(aliasAt);
        return true;
    }
    error.set(FilesystemError::DoesNotExist);
    return false;
}

// Sorts slots by the same tests as positionAtRealEntry(), but cannot call it, because that skips
// deleted slots and the index has to record them. A change to the tests belongs in both.
void FatDirectoryIterator::buildIndex(FatDirectoryIndex& index) {
    VARNO_TRACE("FatDirectoryIterator", "buildIndex");
    Utilities::StringConverter& oem = fs_->converter();
    seek(0);
    for (;;) {
        if (pastEnd()) break;
        const uint8_t* s = slot();
        uint8_t first = s[Dir::Name];
        uint8_t attributes = s[Dir::Attributes];
        if (first == Dir::kEnd) break;
        if (first == Dir::kDeleted) {
            index.addDeleted(position_);
            resetRun();
        } else if ((attributes & Dir::LongNameMask) == Dir::LongNameMask) {
            assemble(s);
        } else if ((attributes & Dir::VolumeLabelBit) || first == ' ' || first == '.') {
            resetRun();
        } else {
            WString alias = toUpperCopy(shortNameDisplay(s, oem));
            // Without a long name the short name serves as both keys, and the entry's own slot is
            // the start of its run.
            if (hasLongNameAtCursor())
                index.add(toUpperCopy(longNameAtCursor()), alias, position_, runStart_);
            else
                index.add(alias, alias, position_, position_);
            resetRun();
        }
        if (!getNextChild()) break;
    }
    // The loop leaves the cursor on the first 00h slot, or just past the last slot of a full
    // directory.
    index.setEnd(position_);
    index.overflow = overflow_;
}

// The index and the scan choose by the same rule. The place found may have fewer than n slots
// before the end of the directory; ableToInsert() checks that from the cursor.
void FatDirectoryIterator::seekFreeBlock(unsigned n) {
    FatDirectoryIndex* index = directory_->nameIndex();
    if (!index) {
        seek(0);
        findFreeBlock(n);
        return;
    }
    seek(index->freeRun(n));
}

void FatDirectoryIterator::positionAtEnd() {
    while (positionAtRealEntry()) {
        resetRun();
        if (!getNextChild()) break;
    }
}

bool FatDirectoryIterator::findVolumeLabel() {
    VARNO_TRACE("FatDirectoryIterator", "findVolumeLabel");
    for (;;) {
        if (pastEnd()) return false;
        const uint8_t* s = slot();
        if (s[0] == Dir::kEnd) return false;
        // Long-name slots have the label bit together with others, so their masked value differs
        // from the label bit alone.
        if (s[0] != Dir::kDeleted && (s[Dir::Attributes] & Dir::LongNameMask) == Dir::VolumeLabelBit) return true;
        if (!getNextChild()) return false;
    }
}

// Searches from the cursor on. A deleted run cut short by a used slot is forgotten, but one still
// open at the end is taken even if shorter than n, because the slots after it follow on directly.
// Without such a run the cursor stays at the end.
void FatDirectoryIterator::findFreeBlock(unsigned n) {
    VARNO_TRACE("FatDirectoryIterator", "findFreeBlock");
    bool inRun = false;
    uint32_t runStart = 0;
    unsigned runLength = 0;
    for (;;) {
        if (pastEnd()) break;
        uint8_t first = slot()[0];
        if (first == Dir::kEnd) break;
        if (first == Dir::kDeleted) {
            if (!inRun) {
                inRun = true;
                runStart = position_;
                runLength = 0;
            }
            if (++runLength >= n) break;
        } else {
            inRun = false;
        }
        if (!getNextChild()) break;
    }
    if (inRun) seek(runStart);
}

// Counts from the cursor, which should stand on the first slot to be written. A cursor at or past
// the total gives 0 instead of wrapping around.
uint32_t FatDirectoryIterator::slotsToEnd() {
    uint64_t total = fs_->directoryCreationSlots(directory_->isRoot(), directory_->chain(), kMaxSlots);
    if (total > kMaxSlots) total = kMaxSlots;
    return total > position_ ? static_cast<uint32_t>(total - position_) : 0;
}

// Makes room for n slots from the cursor on, adding clusters where the directory can grow. With
// 128 slots per cluster, one cluster in use and the cursor at 126, a request for 4 finds 2
// available; one more cluster makes that 130.
bool FatDirectoryIterator::ableToInsert(unsigned n, FilesystemError& error) {
    VARNO_TRACE("FatDirectoryIterator", "ableToInsert");
    error.clear();
    uint32_t available = slotsToEnd();
    if (available >= n) return true;
    if (!fs_->canGrowDirectory(directory_->isRoot())) {
        error.set(FilesystemError::RootDirectoryFull);
        return false;
    }
    std::vector<uint32_t>& chain = directory_->chain();
    std::vector<uint8_t> zero(static_cast<size_t>(fs_->getBytesPerCluster()), 0);
    while (available < n) {
        if (position_ + n > kMaxSlots) {
            error.set(FilesystemError::InsufficientResource);
            return false;
        }
        // The last cluster of the directory, found through the chain vector.
        size_t last = 0;
        while (fs_->getCachedFat(chain, last + 1) != 0) ++last;
        uint32_t lastCluster = fs_->getCachedFat(chain, last);
        uint32_t cluster = fs_->getFreeCluster();
        if (cluster == 0) {
            error.set(FilesystemError::VolumeFull);
            return false;
        }
        // Zeroed before the chain links to it, so that old data in the cluster cannot be read as
        // directory entries.
        fs_->writeClusters(cluster, 1, zero.data(), true);
        if (lastCluster == 0) {
            chain.assign(1, cluster);
        } else {
            fs_->setFat(lastCluster, cluster);
            // Whatever the vector holds after the last cluster is cut off, so the new cluster
            // lands at index last + 1.
            chain.resize(last + 1);
            chain.push_back(cluster);
        }
        available += entriesPerBlock_;
    }
    // The slot count and last-block flag may date from before the growth, and a cursor that stood
    // past the end may now be inside a new cluster, so the block is loaded again around the same
    // position.
    uint32_t block = entriesPerBlock_ ? position_ / entriesPerBlock_ : 0;
    uint32_t keep = position_;
    flush();
    loadBlock(block);
    position_ = keep;
    return true;
}

void FatDirectoryIterator::set(const uint8_t s[32]) {
    VARNO_TRACE("FatDirectoryIterator", "set");
    if (pastEnd()) return;
    flush();
    // Other iterators may have written this block since it was read: patch a fresh copy of the
    // slot's sector and write just that sector.
    size_t offset = static_cast<size_t>(position_ - block_ * entriesPerBlock_) * Dir::Size;
    uint32_t bps = fs_->bytesPerSector();
    // Rounds down to the start of the sector: offset 1056 with 512-byte sectors gives 1024, and
    // the slot is patched 32 bytes into that sector.
    size_t sectorOffset = offset / bps * bps;
    FatFilesystem::DirectoryBlock where = fs_->directoryBlock(directory_->isRoot(), directory_->chain(), block_);
    if (!where.exists()) return;
    uint64_t sector = where.sector + sectorOffset / bps;
    uint8_t* p = blockBytes(sectorOffset);
    fs_->readSectors(sector, 1, p, true);
    std::memcpy(p + (offset - sectorOffset), s, Dir::Size);
    fs_->writeSectors(sector, 1, p, true);
}

void FatDirectoryIterator::flush() {
    VARNO_TRACE("FatDirectoryIterator", "flush");
    if (!dirty_) return;
    // Only the chunks changed go back: the rest of the block may be older than the disk.
    uint32_t from = dirtyFrom_ * chunkSectors_;
    // dirtyTo_ is one past the last changed chunk, and the minimum keeps the write inside a block
    // that ends within a chunk.
    uint32_t to = std::min(dirtyTo_ * chunkSectors_, blockSectors_);
    if (from < to) {
        uint32_t bps = fs_->bytesPerSector();
        // The write covers everything from the first to the last changed chunk, so a chunk in
        // between that was not read yet must be loaded now, or leftover buffer contents would go
        // to the disk.
        for (uint32_t chunk = dirtyFrom_; chunk < dirtyTo_; ++chunk)
            blockBytes(static_cast<size_t>(chunk) * chunkSectors_ * bps);
        fs_->writeSectors(blockSector_ + from, to - from, buffer_.get() + static_cast<size_t>(from) * bps, true);
    }
    dirty_ = false;
    dirtyFrom_ = dirtyTo_ = 0;
}

bool FatDirectoryIterator::isValidToDelete(FilesystemError& error) {
    VARNO_TRACE("FatDirectoryIterator", "isValidToDelete");
    error.clear();
    if (!fs_->isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return false;
    }
    if (atEnd() || slot()[0] == Dir::kDeleted) {
        error.set(FilesystemError::DoesNotExist);
        return false;
    }
    return true;
}

// Both ends are included. A block without pending changes is loaded again before its first patch,
// so that what other cursors wrote is kept. With 128 slots per block, 126 to 129 patches two
// slots, flushes block 0 and loads block 1 for the other two. The cursor ends on `to`.
void FatDirectoryIterator::markDeleted(uint32_t from, uint32_t to) {
    for (uint32_t p = from; p <= to; ++p) {
        uint32_t block = p / entriesPerBlock_;
        if (block != block_ || !dirty_) {
            flush();
            loadBlock(block);
        }
        position_ = p;
        if (pastEnd()) break;
        size_t offset = static_cast<size_t>(p - block_ * entriesPerBlock_) * Dir::Size;
        *blockBytes(offset) = Dir::kDeleted;
        uint32_t chunk = static_cast<uint32_t>(chunkOf(offset));
        if (!dirty_) dirtyFrom_ = dirtyTo_ = chunk;
        dirtyFrom_ = std::min(dirtyFrom_, chunk);
        dirtyTo_ = std::max(dirtyTo_, chunk + 1);
        dirty_ = true;
    }
    flush();
    if (to / entriesPerBlock_ != block_) loadBlock(to / entriesPerBlock_);
    position_ = to;
}

// The cursor must have come through the entry's long-name run. Otherwise hasLongNameAtCursor() is
// false and just the short slot is marked, with the long-name slots left behind.
void FatDirectoryIterator::deleteAt(FilesystemError& error) {
    VARNO_TRACE("FatDirectoryIterator", "deleteAt");
    if (!isValidToDelete(error)) return;
    FatDirectoryEntryPtr entry = getEntry(error);
    if (!entry) {
        error.set(FilesystemError::DoesNotExist);
        return;
    }
    if (entry->isDirectory()) {
        if (entry->isRoot()) {
            error.set(FilesystemError::RootNotDeletable);
            return;
        }
        FatDirectoryIteratorPtr children = entry->openIterator();
        // The dot entries are skipped, so a directory that holds nothing else counts as empty.
        children->positionAtRealEntry();
        if (!children->atEnd()) {
            error.set(FilesystemError::DirectoryNotEmpty);
            return;
        }
    }
    uint32_t first = hasLongNameAtCursor() ? runStart_ : position_;
    uint32_t last = position_;
    uint32_t cluster = fs_->slotCluster(slot());
    // The index keys are made from the slot's name, so this comes before markDeleted() overwrites
    // its first byte.
    if (FatDirectoryIndex* index = directory_->builtNameIndex()) {
        WString alias = toUpperCopy(shortNameDisplay(slot(), fs_->converter()));
        WString own = hasLongNameAtCursor() ? toUpperCopy(longNameAtCursor()) : alias;
        index->remove(own, alias, last);
        for (uint32_t p = first; p <= last; ++p) index->addDeleted(p);
    }
    markDeleted(first, last);
    resetRun();
    // The entry goes before its clusters: a cut between the two leaves lost clusters, never an
    // entry on free clusters that the next file would share.
    fs_->barrier(false);
    fs_->deleteFatChain(cluster);
    if (entry->isDirectory()) {
        fs_->forgetDirectory(cluster);
        entry.reset();
        fs_->purgeDirectoryCache();
    } else {
        fs_->forgetFile((static_cast<uint64_t>(directory_->directoryKey()) << 32) | last);
        entry.reset();
        fs_->purgeFileCache();
    }
    error.clear();
}

// Creates a new entry, trades first clusters with the old one, then deletes the old one. If the
// data starts at cluster 40 and the new entry came with 55, the new entry gets 40 and the old slot
// 55, so deleteAt() frees 55 and leaves the data alone.
void FatDirectoryIterator::renameAt(FilesystemError& error, const WString& newName) {
    VARNO_TRACE("FatDirectoryIterator", "renameAt");
    if (!isValidToDelete(error)) return;
    FatDirectoryEntryPtr old = getEntry(error);
    if (!old) {
        error.set(FilesystemError::DoesNotExist);
        return;
    }
    uint32_t oldPosition = position_;
    uint8_t attributes = old->attributes();
    FatDirectoryEntryPtr created =
        FatDirectoryEntryPtr::dynamicCast(directory_->createNamedDirectoryEntry(newName, attributes, error));
    if (!created) return;

    uint32_t oldCluster = old->getFirstCluster();
    uint32_t newCluster = created->getFirstCluster();
    uint8_t updated[Dir::Size];
    std::memcpy(updated, created->entryBytes(), Dir::Size);
    const uint8_t* before = old->entryBytes();
    // Five bytes from CreationTenths cover the tenths, the creation time and the creation date.
    // They and the file size are carried over; apart from the cluster set below, the other fields
    // stay as the new entry has them.
    std::memcpy(updated + Dir::CreationTenths, before + Dir::CreationTenths, 5);
    std::memcpy(updated + Dir::FileSize, before + Dir::FileSize, 4);
    fs_->setSlotCluster(updated, oldCluster);
    created->setEntryBytes(updated);
    created->chain().assign(1, oldCluster);
    created->flush();
    if (old->isDirectory()) {
        // getEntry() finds directories by first cluster, so the cache has to follow the trade.
        // Files are keyed by slot and need no such step.
        fs_->storeDirectory(oldCluster, created);
        fs_->storeDirectory(newCluster, old);
        // What `old` knew of its children belongs to the data `created` now stands for.
        old->dropNameIndex();
        created->dropNameIndex();
    }
    // The old slot now owns what the new entry brought along, and gives exactly that back.
    uint8_t oldBytes[Dir::Size];
    std::memcpy(oldBytes, before, Dir::Size);
    fs_->setSlotCluster(oldBytes, newCluster);
    old->setEntryBytes(oldBytes);
    old->chain().assign(1, newCluster);
    seek(oldPosition);
    uint8_t onDisk[Dir::Size];
    std::memcpy(onDisk, slot(), Dir::Size);
    // deleteAt() takes the chain to free from the slot, not from the entry object. With the old
    // cluster still in the slot it would free the data that `created` now owns.
    fs_->setSlotCluster(onDisk, newCluster);
    set(onDisk);
    // Reassemble the long-name run in front of the old slot before deleting it with its run.
    uint32_t runFirst = oldPosition;
    // Walks back over at most 20 long-name slots and stops after one with kLast, so that a run
    // belonging to an earlier entry is not taken in.
    while (runFirst > 0 && oldPosition - runFirst < kMaxLongNameSlots) {
        seek(runFirst - 1);
        const uint8_t* s = slot();
        if (s[0] == Dir::kDeleted || (s[Dir::Attributes] & Dir::LongNameMask) != Dir::LongNameMask) break;
        --runFirst;
        if (s[0] & Lfn::kLast) break;
    }
    seek(runFirst);
    positionAtRealEntry();
    // If the walk forward stopped on some other slot, the cursor is put on the old entry directly,
    // and deleteAt() then marks its short slot alone.
    if (position_ != oldPosition) seek(oldPosition);
    deleteAt(error);
}

}  // namespace Filesystem
}  // namespace Varno
