#include "filesystem/FatFilesystem.h"

#include <algorithm>
#include <cstring>

#include "core/ConfigurationServer.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatDirectoryIterator.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"
#include "platform/DateTimeWin32.h"

namespace Varno {
namespace Filesystem {

FatFilesystem::FatFilesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord,
                             int windowSectors, uint32_t bootSector)
    : node_(node), mountRecord_(mountRecord), windowSectors_(windowSectors) {
    VARNO_TRACE("FatFilesystem", "Constructor");
    device_ = node_->getBlockDevice();
    io_ = device_;
    converter_ = Utilities::makeStringConverter(Utilities::getCodePageIdServer().getOemCodePageId());
    setNonCached();
    bpb_.reload(node_, bootSector);
    bytesPerSector_ = bpb_.bytesPerSector();
    sectorsPerCluster_ = bpb_.sectorsPerCluster();
    bytesPerCluster_ = static_cast<uint64_t>(bytesPerSector_) * sectorsPerCluster_;
    firstDataSector_ = bpb_.firstDataSector();
    dataClusters_ = bpb_.dataClusters();
    reservedSectors_ = bpb_.reservedSectorCount();
    sectorsPerFat_ = bpb_.sectorsPerFat();
    fatCount_ = bpb_.fatCount();
    deviceBlocks_ = device_->getBlockCount();
    fixedRoot_ = bpb_.rootEntries() != 0;
    uint64_t highest = dataClusters_ + 1;
    maxCluster_ = static_cast<uint32_t>(std::min<uint64_t>(highest, 0x0FFFFFF6));
    // A boot sector whose geometry cannot describe a volume on this device leaves the volume
    // unusable: it cannot be mounted and its table reads as empty.
    uint32_t bps = bytesPerSector_;
    usable_ = bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && bps == device_->getBytesPerBlock() &&
              sectorsPerCluster_ != 0 && sectorsPerFat_ != 0 && fatCount_ != 0 && reservedSectors_ != 0;
    if (!usable_) maxCluster_ = 1;
    bounce_.resize(bytesPerSector_ ? bytesPerSector_ : 512);
    initFatCache();
    if (Core::ConfigurationServer::instance().getBool("FATCache:Start", true))
        setCached(static_cast<uint64_t>(bytesPerSector_) * sectorsPerCluster_, 128);
}

FatFilesystem::~FatFilesystem() {
    VARNO_TRACE("FatFilesystem", "Destructor");
    // Writers flush before they let go; what is still pending here is written on a best-effort
    // basis, and a failure is traced, not raised.
    try {
        // Entries write their slots through iterators on this volume: let them go first.
        directoryCache_.clear();
        fileCache_.clear();
        flushFatCacheEntry(0);
        flushFatCacheEntry(1);
        setNonCached();
    } catch (const Core::GeneralException& e) {
        traceMessage("FatFilesystem: changes not written back at unmount: %s\n", e.toString().c_str());
    } catch (...) {
        traceMessage("FatFilesystem: changes not written back at unmount\n");
    }
    if (mounted_) unmount();
}

void FatFilesystem::limitClusters(uint32_t bitsPerEntry) {
    uint64_t entries = static_cast<uint64_t>(sectorsPerFat_) * bytesPerSector_ * 8 / bitsPerEntry;
    if (entries < 2) {
        maxCluster_ = 1;
    } else if (entries - 1 < maxCluster_) {
        maxCluster_ = static_cast<uint32_t>(entries - 1);
    }
}

// ---- sector and cluster I/O

void FatFilesystem::readSectors(uint64_t sector, uint64_t count, void* buffer, bool useCache) {
    VARNO_TRACE("FatFilesystem", "readSectors");
    io_->read(sector, count, buffer, !useCache);
}

void FatFilesystem::writeSectors(uint64_t sector, uint64_t count, const void* buffer, bool useCache) {
    VARNO_TRACE("FatFilesystem", "writeSectors");
    if (useCache && !linkMapBuilt_) buildLinkMap();
    io_->write(sector, count, buffer, !useCache, false);
}

void FatFilesystem::readClusters(uint32_t cluster, uint64_t count, void* buffer, bool useCache) {
    VARNO_TRACE("FatFilesystem", "readClusters");
    io_->read(bpb_.clusterToSector(cluster), count * sectorsPerCluster_, buffer, !useCache);
}

void FatFilesystem::writeClusters(uint32_t cluster, uint64_t count, const void* buffer, bool useCache) {
    VARNO_TRACE("FatFilesystem", "writeClusters");
    if (useCache && !linkMapBuilt_) buildLinkMap();
    io_->write(bpb_.clusterToSector(cluster), count * sectorsPerCluster_, buffer, !useCache, false);
}

bool FatFilesystem::readDirectoryData(uint8_t* buffer, size_t index, std::vector<uint32_t>& chain, bool isRoot) {
    VARNO_TRACE("FatFilesystem", "readDirectoryData");
    if (isRoot && fixedRoot_) {
        // The fixed root area: its last block may be shorter than a cluster.
        uint64_t start = chain[index];
        uint64_t sectors = std::min<uint64_t>(sectorsPerCluster_, firstDataSector_ - start);
        std::memset(buffer, 0, static_cast<size_t>(bytesPerCluster_));
        readSectors(start, sectors, buffer, true);
        return index + 1 >= chain.size();
    }
    uint32_t cluster = getCachedFat(chain, index);
    if (cluster == 0) {
        std::memset(buffer, 0, static_cast<size_t>(bytesPerCluster_));
        return true;
    }
    readClusters(cluster, 1, buffer, true);
    return getCachedFat(chain, index + 1) == 0;
}

uint32_t FatFilesystem::directoryBlockSlots(bool isRoot, const std::vector<uint32_t>& chain, size_t index) const {
    uint32_t perBlock = static_cast<uint32_t>(bytesPerCluster_ / Dir::Size);
    if (!isRoot || !fixedRoot_ || index >= chain.size()) return perBlock;
    uint64_t sectors = std::min<uint64_t>(sectorsPerCluster_, firstDataSector_ - chain[index]);
    // With large sectors the root's entry count need not fill its last sector: the slots past
    // the count are not the root's.
    uint64_t before = static_cast<uint64_t>(index) * perBlock;
    uint64_t entries = bpb_.rootEntries();
    uint64_t slots = sectors * bytesPerSector_ / Dir::Size;
    if (before >= entries) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(slots, entries - before));
}

uint32_t FatFilesystem::fixedRootCreationSlots() const {
    uint64_t entries = bpb_.rootEntries();
    uint64_t perSector = bytesPerSector_ / Dir::Size;
    uint64_t whole = perSector ? entries / perSector * perSector : entries;
    return static_cast<uint32_t>(whole != 0 ? whole : entries);
}

bool FatFilesystem::directorySlotLocation(FatDirectoryEntry& directory, uint32_t index, uint64_t& sector,
                                          uint32_t& offset) {
    if (bytesPerSector_ == 0 || bytesPerCluster_ < Dir::Size) return false;
    uint64_t perBlock = bytesPerCluster_ / Dir::Size;
    size_t block = static_cast<size_t>(index / perBlock);
    uint64_t byte = (index % perBlock) * Dir::Size;
    std::vector<uint32_t>& chain = directory.chain();
    uint64_t start;
    if (directory.isRoot() && fixedRoot_) {
        if (block >= chain.size() || (index % perBlock) >= directoryBlockSlots(true, chain, block)) return false;
        start = chain[block];
    } else {
        uint32_t cluster = getCachedFat(chain, block);
        if (cluster == 0) return false;
        start = bpb_.clusterToSector(cluster);
    }
    sector = start + byte / bytesPerSector_;
    offset = static_cast<uint32_t>(byte % bytesPerSector_);
    return true;
}

uint32_t FatFilesystem::slotCluster(const uint8_t* slot) const {
    uint32_t low = getLe16(slot + Dir::ClusterLow);
    return highClusterWord_ ? (low | (static_cast<uint32_t>(getLe16(slot + Dir::ClusterHigh)) << 16)) : low;
}

void FatFilesystem::setSlotCluster(uint8_t* slot, uint32_t cluster) const {
    putLe16(slot + Dir::ClusterLow, cluster & 0xFFFF);
    putLe16(slot + Dir::ClusterHigh, highClusterWord_ ? (cluster >> 16) : 0);
}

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

// ---- file data

bool FatFilesystem::extendFileLength(std::vector<uint32_t>& chain, uint64_t newSize, uint64_t oldSize) {
    VARNO_TRACE("FatFilesystem", "extendFileLength");
    if (chain.empty()) chain.push_back(0);
    if (isDataCluster(chain[0])) {
        // Growing a file appends to its last cluster: a chain shared with another file, or one
        // that runs out of the volume, would carry the new clusters into the damage.
        uint32_t cleanUntil = 0;
        std::string damage = damageBeforeWrite(chain[0], cleanUntil);
        if (!damage.empty()) refuseDamage(damage);
    }
    uint64_t i;
    if (oldSize > 0 && isDataCluster(chain[0])) {
        i = (oldSize + bytesPerCluster_ - 1) / bytesPerCluster_ - 1;
    } else if (isDataCluster(chain[0])) {
        // An empty file that still owns a cluster keeps it rather than leaking it.
        i = 0;
    } else {
        uint32_t c = getFreeCluster();
        if (c == 0) return false;
        chain.assign(1, c);
        i = 0;
    }
    uint64_t need = (newSize + bytesPerCluster_ - 1) / bytesPerCluster_;
    while (i + 1 < need) {
        uint32_t c = getCachedFat(chain, static_cast<size_t>(i));
        if (c == 0) return false;
        // Clusters already linked past the old length are used before new ones are taken.
        if (getCachedFat(chain, static_cast<size_t>(i + 1)) == 0) {
            uint32_t g = getFreeCluster();
            if (g == 0) return false;
            setFat(c, g);
            chain.resize(static_cast<size_t>(i + 1));
            chain.push_back(g);
        }
        ++i;
    }
    return true;
}

uint64_t FatFilesystem::readAt(std::vector<uint32_t>& chain, uint64_t position, void* buffer, uint64_t count) {
    VARNO_TRACE("FatFilesystem", "readAt");
    return transfer(chain, position, static_cast<uint8_t*>(buffer), nullptr, count, 0, false);
}

uint64_t FatFilesystem::writeAt(std::vector<uint32_t>& chain, uint64_t position, const void* buffer, uint64_t count,
                                uint64_t size) {
    VARNO_TRACE("FatFilesystem", "writeAt");
    if (count == 0) return 0;
    if (position + count > size) {
        if (chain.empty()) chain.push_back(0);
        size_t keep = size ? static_cast<size_t>((size + bytesPerCluster_ - 1) / bytesPerCluster_)
                           : (isDataCluster(chain[0]) ? 1 : 0);
        if (!extendFileLength(chain, position + count, size)) {
            // Nothing is written, and the clusters taken for this write go back.
            if (keep == 0) {
                if (isDataCluster(chain[0])) deleteFatChain(chain[0]);
                chain.assign(1, 0);
            } else if (uint32_t next = getCachedFat(chain, keep)) {
                uint32_t last = getCachedFat(chain, keep - 1);
                deleteFatChain(next);
                setFat(last, endOfChain());
                chain.resize(keep);
            }
            return 0;
        }
    }
    return transfer(chain, position, nullptr, static_cast<const uint8_t*>(buffer), count, size, true);
}

uint64_t FatFilesystem::transfer(std::vector<uint32_t>& chain, uint64_t position, uint8_t* in, const uint8_t* out,
                                 uint64_t count, uint64_t size, bool writing) {
    const uint64_t bps = bytesPerSector_;
    const uint64_t spc = sectorsPerCluster_;
    if (count == 0 || bps == 0 || spc == 0) return 0;
    size_t ci = static_cast<size_t>(position / bytesPerCluster_);
    uint32_t c = getCachedFat(chain, ci);
    if (c == 0) return 0;
    uint64_t r = position - static_cast<uint64_t>(ci) * bytesPerCluster_;
    uint64_t s = r / bps;
    uint64_t o = r % bps;
    uint64_t done = 0;
    uint8_t* bounce = bounce_.data();

    auto nextCluster = [&]() -> bool {
        ++ci;
        c = getCachedFat(chain, ci);
        s = 0;
        return c != 0;
    };

    if (o != 0) {
        uint64_t n = std::min<uint64_t>(bps - o, count);
        uint64_t sector = bpb_.clusterToSector(c) + s;
        readSectors(sector, 1, bounce, false);
        if (writing) {
            std::memcpy(bounce + o, out, static_cast<size_t>(n));
            writeSectors(sector, 1, bounce, false);
        } else {
            std::memcpy(in, bounce + o, static_cast<size_t>(n));
        }
        done += n;
        if (done == count) return done;
        if (++s == spc && !nextCluster()) return done;
    }

    if (writing && writeTailRun(chain, ci, c, s, out + done, count - done, position + count >= size)) return count;

    uint64_t whole = (count - done) / bps;
    while (whole > 0) {
        // Merge the run of consecutive clusters into one transfer.
        uint32_t firstCluster = c;
        size_t firstIndex = ci;
        uint64_t firstSector = s;
        uint64_t run = spc - s;
        uint64_t extra = 0;
        while (run < whole) {
            uint32_t next = getCachedFat(chain, ci + 1);
            if (next != c + 1) break;
            ++ci;
            c = next;
            run += spc;
            ++extra;
        }
        uint64_t n = std::min(run, whole);
        uint64_t sector = bpb_.clusterToSector(firstCluster) + firstSector;
        if (writing)
            writeSectors(sector, n, out + done, false);
        else
            readSectors(sector, n, in + done, false);
        done += n * bps;
        whole -= n;
        uint64_t advanced = firstSector + n;
        uint64_t delta = advanced / spc;
        s = advanced % spc;
        if (delta <= extra) {
            ci = firstIndex + static_cast<size_t>(delta);
            c = firstCluster + static_cast<uint32_t>(delta);
        } else {
            // The run used up its last cluster.
            ci = firstIndex + static_cast<size_t>(extra);
            c = firstCluster + static_cast<uint32_t>(extra);
            if (done == count) return done;
            if (!nextCluster()) return done;
        }
    }

    if (done < count) {
        uint64_t n = count - done;
        uint64_t sector = bpb_.clusterToSector(c) + s;
        if (writing) {
            if (position + count >= size)
                std::memset(bounce, 0, static_cast<size_t>(bps));
            else
                readSectors(sector, 1, bounce, false);
            std::memcpy(bounce, out + done, static_cast<size_t>(n));
            writeSectors(sector, 1, bounce, false);
        } else {
            readSectors(sector, 1, bounce, false);
            std::memcpy(in + done, bounce, static_cast<size_t>(n));
        }
        done += n;
    }
    return done;
}

// A short write that ends in a part sector past the end of the file, on consecutive clusters:
// its sectors are gathered, zero-padded like a lone part sector, and go out in one transfer
// rather than two, so the host does not handle the same page twice.
bool FatFilesystem::writeTailRun(std::vector<uint32_t>& chain, size_t ci, uint32_t c, uint64_t s,
                                 const uint8_t* out, uint64_t count, bool pastEnd) {
    const uint64_t kLimit = 256 * 1024;
    const uint64_t bps = bytesPerSector_;
    const uint64_t spc = sectorsPerCluster_;
    if (!pastEnd || count % bps == 0 || count > kLimit) return false;
    const uint64_t sectors = (count + bps - 1) / bps;
    const uint64_t clusters = (s + sectors + spc - 1) / spc;
    for (uint64_t k = 1; k < clusters; ++k)
        if (getCachedFat(chain, ci + static_cast<size_t>(k)) != c + k) return false;
    tailRun_.resize(static_cast<size_t>(sectors * bps));
    std::memcpy(tailRun_.data(), out, static_cast<size_t>(count));
    std::memset(tailRun_.data() + count, 0, static_cast<size_t>(sectors * bps - count));
    writeSectors(bpb_.clusterToSector(c) + s, sectors, tailRun_.data(), false);
    return true;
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

// ---- mount state

bool FatFilesystem::mount(int mountType, int forceType) {
    VARNO_TRACE("FatFilesystem", "mount");
    if (mounted_ || !usable_) return false;
    if (bpb_.getVersion() != 0) return false;
    bool dirty = isDirty();
    if (dirty && forceType == 0) return false;
    mountType_ = mountType;
    forceType_ = dirty ? forceType : 0;
    mounted_ = true;
    return true;
}

bool FatFilesystem::unmount() {
    VARNO_TRACE("FatFilesystem", "unmount");
    bool was = mounted_;
    mounted_ = false;
    return was;
}

void FatFilesystem::makeWritable(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "makeWritable");
    error.clear();
    mountType_ = 1;
}

bool FatFilesystem::isConsistent(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "isConsistent");
    error.clear();
    return !isDirty();
}

uint64_t FatFilesystem::getTotalBytes(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "getTotalBytes");
    error.clear();
    return static_cast<uint64_t>(bpb_.totalSectors()) * bytesPerSector_;
}

uint64_t FatFilesystem::getFreeBytes(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "getFreeBytes");
    error.clear();
    uint64_t free = 0;
    for (uint32_t c = 2; c <= maxCluster_ && c >= 2; ++c)
        if (getFat(c) == 0) ++free;
    return free * bytesPerCluster_;
}

void FatFilesystem::flushFsInfo() { VARNO_TRACE("FatFilesystem", "flushFsInfo"); }

void FatFilesystem::flush() {
    VARNO_TRACE("FatFilesystem", "flush");
    flushFatWindows();
    flushFsInfo();
    if (cache_) cache_->flush();
}

void FatFilesystem::barrier(bool durable) {
    VARNO_TRACE("FatFilesystem", "barrier");
    flush();
    if (durable) device_->sync();
}

void FatFilesystem::setNonCached() {
    VARNO_TRACE("FatFilesystem", "setNonCached");
    if (cache_) {
        Core::CountedPtr<Disk::BlockDeviceCacheBase> old;
        old.swap(cache_);
        io_ = device_;
        old->flush();
    }
    io_ = device_;
}

void FatFilesystem::setCached(uint64_t blockSize, uint64_t blocks) {
    VARNO_TRACE("FatFilesystem", "setCached");
    setNonCached();
    Core::ConfigurationServer& settings = Core::ConfigurationServer::instance();
    uint64_t size = static_cast<uint64_t>(settings.getInt("FATCache:BlockSize", static_cast<int>(blockSize)));
    uint64_t count = static_cast<uint64_t>(settings.getInt("FATCache:Blocks", static_cast<int>(blocks)));
    bool minimiseIo = settings.getBool("FATCache:MinimiseIo", false);
    uint64_t deviceBlock = device_->getBytesPerBlock();
    if (deviceBlock == 0 || size == 0 || count == 0) return;
    if (size < deviceBlock || deviceBlock > 0xFFFFFFFFull) {
        count = size * count / deviceBlock;
        size = deviceBlock;
    }
    uint64_t bucketBlocks = size / deviceBlock;
    if (bucketBlocks == 0 || count == 0) return;
    uint64_t minimum = (count + 1) / 2;
    if (minimiseIo) {
        cache_ = Disk::BlockDeviceCache<Disk::MinimiseIoCountStrategy>::make(device_, bucketBlocks, count, minimum);
    } else {
        cache_ = Disk::BlockDeviceCache<Disk::WholeBucketStrategy>::make(device_, bucketBlocks, count, minimum);
    }
    if (cache_) io_ = cache_;
}

void FatFilesystem::diagnosticDisplay(std::ostream& out) { bpb_.diagnosticDisplay(out); }

// ---- volume name

DirectoryEntryPtr FatFilesystem::getRootDirectory() {
    VARNO_TRACE("FatFilesystem", "getRootDirectory");
    FatDirectoryEntryPtr root = findCachedDirectory(0);
    if (!root) {
        root = FatDirectoryEntryPtr(new FatDirectoryEntry(*this));
        directoryCache_[0] = root;
    }
    return root;
}

WString FatFilesystem::getVolumeName() {
    VARNO_TRACE("FatFilesystem", "getVolumeName");
    DirectoryEntryPtr root = getRootDirectory();
    Core::CountedPtr<FatDirectoryIterator> it =
        Core::CountedPtr<FatDirectoryIterator>::dynamicCast(root->getVolumeLabelIterator());
    WString name;
    if (it && !it->atEnd()) name = shortNameDisplay(it->slot(), *converter_);
    if (name.empty()) name = bpb_.getVolumeLabel(*converter_);
    return name;
}

void FatFilesystem::writeBootSectorAt(uint64_t sector) {
    uint64_t blockSize = device_->getBytesPerBlock();
    std::vector<uint8_t> block(static_cast<size_t>(std::max<uint64_t>(blockSize, 4096)), 0);
    if (blockSize > FatBpb::kSize) device_->read(sector, 1, block.data(), true);
    std::memcpy(block.data(), bpb_.data(), FatBpb::kSize);
    io_->write(sector, 1, block.data(), true, false);
}

void FatFilesystem::writeBootSectors() { writeBootSectorAt(0); }

void FatFilesystem::setVolumeName(FilesystemError& error, const WString& name) {
    VARNO_TRACE("FatFilesystem", "setVolumeName");
    error.clear();
    if (!isWritable()) {
        error.set(FilesystemError::FilesystemNotWriteable);
        return;
    }
    WString label;
    if (!FatBpb::prepareLabel(name, label, *converter_)) {
        error.set(FilesystemError::InvalidName);
        return;
    }
    bpb_.setVolumeLabel(label, *converter_);
    writeBootSectors();
    FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(getRootDirectory());
    Core::CountedPtr<FatDirectoryIterator> it =
        Core::CountedPtr<FatDirectoryIterator>::dynamicCast(root->getVolumeLabelIterator());
    if (!it || it->atEnd()) {
        root->createNamedDirectoryEntry(label, Dir::VolumeLabelBit, error);
        if (error.failed()) return;
    } else {
        uint8_t slot[Dir::Size];
        std::memcpy(slot, it->slot(), Dir::Size);
        placeSlotName(label, slot + Dir::Name, *converter_);
        it->set(slot);
    }
    if (mountRecord_) mountRecord_->volumeName = label;
}

// ---- identity caches

FatDirectoryEntryPtr FatFilesystem::lookupDirectory(uint32_t firstCluster, const FatDirectoryEntryPtr& candidate) {
    auto it = directoryCache_.find(firstCluster);
    if (it != directoryCache_.end()) return it->second;
    directoryCache_[firstCluster] = candidate;
    return candidate;
}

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
            if (it->second.useCount() == 1) {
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

void FatFilesystem::purgeFileCache() { purgeUnused(fileCache_); }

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
    for (auto it = fileCache_.lower_bound(from); it != fileCache_.end() && (it->first >> 32) == oldCluster;) {
        moved[(static_cast<uint64_t>(newCluster) << 32) | (it->first & 0xFFFFFFFFu)] = it->second;
        it = fileCache_.erase(it);
    }
    for (auto& m : moved) fileCache_[m.first] = m.second;
}

// ---- format helpers

uint32_t FatFilesystem::makeVolumeId() {
    Utilities::DateTimeFields f = Win32::DateTimeWin32::getFields(Win32::DateTimeWin32::getCurrentTimeUtc());
    uint32_t month = static_cast<uint32_t>(f.month);
    uint32_t day = static_cast<uint32_t>(f.day + 1);
    uint32_t year = static_cast<uint32_t>(f.year - 1900);
    uint32_t id = (((month + static_cast<uint32_t>(f.second)) * 256 + day) * 256 + static_cast<uint32_t>(f.hour)) * 256 +
                  year + static_cast<uint32_t>(f.minute) + 16779116u;
    return id;
}

bool FatFilesystem::prepareFormatLabel(const WString& label, WString& prepared, FilesystemError& error) {
    if (label.empty()) {
        prepared = VARNO_W("NO NAME");
        return true;
    }
    if (!FatBpb::prepareLabel(label, prepared, fatNameConverter())) {
        error.set(FilesystemError::InvalidName);
        return false;
    }
    return true;
}

void FatFilesystem::copyTemplate(FatBpb& bpb, const std::vector<uint8_t>& bootTemplate, unsigned codeStart) {
    uint8_t* d = bpb.data();
    if (bootTemplate.size() >= FatBpb::kSize) {
        std::memcpy(d, bootTemplate.data(), 11);
        std::memcpy(d + codeStart, bootTemplate.data() + codeStart, 510 - codeStart);
        return;
    }
    // Without a template: a short jump over the parameter block to code that hands the start
    // back to the BIOS (int 18h), so the sector still passes every boot-sector check.
    d[0] = 0xEB;
    d[1] = static_cast<uint8_t>(codeStart - 2);
    d[2] = 0x90;
    std::memcpy(d + 3, "VARNOVP ", 8);
    std::memset(d + codeStart, 0, 510 - codeStart);
    d[codeStart] = 0xCD;
    d[codeStart + 1] = 0x18;
    d[codeStart + 2] = 0xEB;
    d[codeStart + 3] = 0xFE;
}

void FatFilesystem::createLabelAfterFormat(FatFilesystem& volume, const WString& label) {
    // The format itself has succeeded; a label entry that cannot be made is not reported.
    if (!volume.mount(1, 0)) return;
    FilesystemError error;
    FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(volume.getRootDirectory());
    root->createNamedDirectoryEntry(label, Dir::VolumeLabelBit, error);
    volume.flush();
}

}  // namespace Filesystem
}  // namespace Varno
