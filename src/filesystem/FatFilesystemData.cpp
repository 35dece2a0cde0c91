// FatFilesystem: the data transfer. Sector and cluster I/O, growing a file, and the read and
// write paths of file data.
#include "filesystem/FatFilesystem.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "core/ProgressHook.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Filesystem {

// ---- sector and cluster I/O

void FatFilesystem::readSectors(uint64_t sector, uint64_t count, void* buffer, bool useCache) {
    VARNO_TRACE("FatFilesystem", "readSectors");
    io_->read(sector, count, buffer, !useCache);
}

void FatFilesystem::writeSectors(uint64_t sector, uint64_t count, const void* buffer, bool useCache) {
    VARNO_TRACE("FatFilesystem", "writeSectors");
    if (useCache && !linkMapBuilt_) buildLinkMap();
    // A table written past setFat (a repair) leaves no chain known sound.
    if (sector < firstRootSector() && sector + count > reservedSectors_) forgetSoundChain();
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

// ---- file data

bool FatFilesystem::extendFileLength(std::vector<uint32_t>& chain, uint64_t newSize, uint64_t oldSize) {
    VARNO_TRACE("FatFilesystem", "extendFileLength");
    if (chain.empty()) chain.push_back(0);
    uint32_t cleanUntil = 0;
    if (isDataCluster(chain[0])) {
        // Growing a file appends to its last cluster: a chain shared with another file, or one
        // that runs out of the volume, would carry the new clusters into the damage.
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
        cleanUntil = c;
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
            cleanUntil = g;
        }
        ++i;
    }
    // The chain was clean and only free clusters nobody links to were appended: it still is.
    cleanFirst_ = chain[0];
    cleanLast_ = cleanUntil;
    cleanAt_ = tableChanges_;
    return true;
}

uint64_t FatFilesystem::readAt(std::vector<uint32_t>& chain, uint64_t position, void* buffer, uint64_t count) {
    VARNO_TRACE("FatFilesystem", "readAt");
    return transfer(chain, position, static_cast<uint8_t*>(buffer), nullptr, count, 0, false);
}

bool FatFilesystem::growForWrite(std::vector<uint32_t>& chain, uint64_t end, uint64_t size) {
    if (end <= size) return true;
    if (chain.empty()) chain.push_back(0);
    size_t keep = size ? static_cast<size_t>((size + bytesPerCluster_ - 1) / bytesPerCluster_)
                       : (isDataCluster(chain[0]) ? 1 : 0);
    if (extendFileLength(chain, end, size)) return true;
    // Nothing is written, and the clusters taken for this write go back.
    keepClusters(chain, keep);
    return false;
}

void FatFilesystem::keepClusters(std::vector<uint32_t>& chain, size_t keep) {
    if (keep == 0) {
        if (isDataCluster(chain[0])) deleteFatChain(chain[0]);
        chain.assign(1, 0);
    } else if (uint32_t next = getCachedFat(chain, keep)) {
        uint32_t last = getCachedFat(chain, keep - 1);
        deleteFatChain(next);
        setFat(last, endOfChain());
        chain.resize(keep);
    }
}

uint64_t FatFilesystem::writeAt(std::vector<uint32_t>& chain, uint64_t position, const void* buffer, uint64_t count,
                                uint64_t size) {
    VARNO_TRACE("FatFilesystem", "writeAt");
    if (count == 0) return 0;
    if (!growForWrite(chain, position + count, size)) return 0;
    uint64_t written = transfer(chain, position, nullptr, static_cast<const uint8_t*>(buffer), count, size, true);
    Core::progressDone(written);
    return written;
}

namespace {

// Content of at least this much goes by the system's copy where the device can take one; below
// it one read and one write cost less than the asking.
constexpr uint64_t kSmallestHostCopy = 64 * 1024;
// The clusters of each piece are taken before its bytes move; progress is told per piece.
constexpr uint64_t kHostCopyPiece = 16u << 20;
constexpr uint64_t kLargestBuffer = 4u << 20;
constexpr uint64_t kLargestFile = 0xFFFFFFFFull;

// `count` bytes of the source, all of them: a source that ends before the length it gave changed
// while it was copied.
void readExactly(ContentSource& source, uint8_t* buffer, uint64_t count) {
    uint64_t got = 0;
    while (got < count) {
        uint64_t n = source.read(buffer + got, count - got);
        if (n == 0)
            throw Core::XRuntimeGeneric(VARNO_HERE, Core::ErrorPtr(new Core::ErrorString(
                                                        "the source file became shorter while it was copied")));
        got += n;
    }
}

}  // namespace

uint64_t FatFilesystem::writeContent(std::vector<uint32_t>& chain, ContentSource& source, FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "writeContent");
    uint64_t size = 0;
    bool askHost = true, declined = false;
    // Its bytes are the source's before they are read, so it is neither zeroed nor copied on growth.
    std::unique_ptr<uint8_t[]> buffer;
    size_t bufferSize = 0;
    for (;;) {
        uint64_t hostPosition = 0, left = 0;
        HANDLE host = askHost ? source.hostFile(hostPosition, left) : INVALID_HANDLE_VALUE;
        if (host != INVALID_HANDLE_VALUE && left >= kSmallestHostCopy) {
            uint64_t n = std::min(left, kHostCopyPiece);
            if (size + n > kLargestFile) {
                error.set(FilesystemError::InvalidArgument);
                return size;
            }
            uint64_t done = writeFromHost(chain, size, source, host, hostPosition, n, size, declined);
            size += done;
            Core::progressDone(done);
            if (declined) {
                askHost = false;
            } else if (done != n) {
                error.set(FilesystemError::VolumeFull);
                return size;
            }
            continue;
        }
        askHost = false;
        // The buffer starts small and doubles while the source fills it, so that a large file
        // moves in a few big transfers and a small one costs no more than before.
        if (!buffer) {
            bufferSize = static_cast<size_t>(std::max<uint64_t>(bytesPerCluster_, 65536));
            buffer.reset(new uint8_t[bufferSize]);
        }
        uint64_t n = source.read(buffer.get(), bufferSize);
        if (n == 0) break;
        const bool filled = n == bufferSize;
        if (size + n > kLargestFile) {
            error.set(FilesystemError::InvalidArgument);
            return size;
        }
        if (writeAt(chain, size, buffer.get(), n, size) != n) {
            error.set(FilesystemError::VolumeFull);
            return size;
        }
        size += n;
        if (filled && bufferSize < kLargestBuffer) {
            bufferSize *= 2;
            buffer.reset(new uint8_t[bufferSize]);
        }
    }
    // The piece taken for a declined copy reaches past a source that ended sooner than it said.
    if (declined) keepClusters(chain, static_cast<size_t>((size + bytesPerCluster_ - 1) / bytesPerCluster_));
    return size;
}

uint64_t FatFilesystem::writeFromHost(std::vector<uint32_t>& chain, uint64_t position, ContentSource& source,
                                      HANDLE host, uint64_t hostPosition, uint64_t count, uint64_t size,
                                      bool& declined) {
    VARNO_TRACE("FatFilesystem", "writeFromHost");
    declined = false;
    const uint64_t bps = bytesPerSector_;
    if (count == 0 || bps == 0 || sectorsPerCluster_ == 0) return 0;
    if (!growForWrite(chain, position + count, size)) return 0;
    // Part sectors at either end go through memory, exactly as a write from a buffer does them.
    const uint64_t head = std::min(count, (bps - position % bps) % bps);
    const uint64_t whole = (count - head) / bps * bps;
    const uint64_t tail = count - head - whole;
    std::vector<uint8_t> part(static_cast<size_t>(bps));
    uint64_t done = 0;
    if (head) {
        readExactly(source, part.data(), head);
        if (transfer(chain, position, nullptr, part.data(), head, size, true) != head) return 0;
        done = head;
    }
    TransferCursor at(chain, nullptr, nullptr, true);
    at.host = host;
    at.hostPosition = hostPosition + head;
    uint64_t offset = 0;
    if (whole && startTransfer(at, position + head, offset)) transferWholeSectors(at, whole);
    if (at.done) source.skip(at.done);
    done += at.done;
    declined = at.declined;
    if (declined || at.done < whole) return done;
    if (tail) {
        readExactly(source, part.data(), tail);
        done += transfer(chain, position + done, nullptr, part.data(), tail, size, true);
    }
    return done;
}

// ---- the steps of a transfer

bool FatFilesystem::startTransfer(TransferCursor& at, uint64_t position, uint64_t& offset) {
    at.index = static_cast<size_t>(position / bytesPerCluster_);
    at.cluster = getCachedFat(at.chain, at.index);
    const uint64_t inCluster = position - static_cast<uint64_t>(at.index) * bytesPerCluster_;
    at.sector = inCluster / bytesPerSector_;
    offset = inCluster % bytesPerSector_;
    return at.cluster != 0;
}

bool FatFilesystem::nextTransferCluster(TransferCursor& at) {
    ++at.index;
    at.cluster = getCachedFat(at.chain, at.index);
    at.sector = 0;
    return at.cluster != 0;
}

void FatFilesystem::transferPartSector(TransferCursor& at, uint64_t offset, uint64_t count, bool zeroRest) {
    uint8_t* bounce = bounce_.data();
    const uint64_t sector = bpb_.clusterToSector(at.cluster) + at.sector;
    if (at.writing) {
        // Past the file's end the rest of the sector is zeros; inside it, what was there stays.
        if (zeroRest)
            std::memset(bounce, 0, static_cast<size_t>(bytesPerSector_));
        else
            readSectors(sector, 1, bounce, false);
        std::memcpy(bounce + offset, at.out + at.done, static_cast<size_t>(count));
        writeSectors(sector, 1, bounce, false);
    } else {
        readSectors(sector, 1, bounce, false);
        std::memcpy(at.in + at.done, bounce + offset, static_cast<size_t>(count));
    }
    at.done += count;
}

bool FatFilesystem::transferWholeSectors(TransferCursor& at, uint64_t count) {
    const uint64_t bps = bytesPerSector_;
    const uint64_t spc = sectorsPerCluster_;
    uint64_t whole = (count - at.done) / bps;
    while (whole > 0) {
        // Merge the run of consecutive clusters into one transfer.
        const uint32_t firstCluster = at.cluster;
        const size_t firstIndex = at.index;
        const uint64_t firstSector = at.sector;
        uint64_t run = spc - at.sector;
        uint64_t extra = 0;
        while (run < whole) {
            uint32_t next = getCachedFat(at.chain, at.index + 1);
            if (next != at.cluster + 1) break;
            ++at.index;
            at.cluster = next;
            run += spc;
            ++extra;
        }
        const uint64_t n = std::min(run, whole);
        const uint64_t sector = bpb_.clusterToSector(firstCluster) + firstSector;
        if (at.host != INVALID_HANDLE_VALUE) {
            if (!io_->copyFrom(sector, n, at.host, at.hostPosition + at.done)) {
                at.declined = true;
                return false;
            }
        } else if (at.writing) {
            writeSectors(sector, n, at.out + at.done, false);
        } else {
            readSectors(sector, n, at.in + at.done, false);
        }
        at.done += n * bps;
        whole -= n;
        const uint64_t advanced = firstSector + n;
        const uint64_t delta = advanced / spc;
        at.sector = advanced % spc;
        if (delta <= extra) {
            at.index = firstIndex + static_cast<size_t>(delta);
            at.cluster = firstCluster + static_cast<uint32_t>(delta);
        } else {
            // The run used up its last cluster.
            at.index = firstIndex + static_cast<size_t>(extra);
            at.cluster = firstCluster + static_cast<uint32_t>(extra);
            if (at.done == count) return false;
            if (!nextTransferCluster(at)) return false;
        }
    }
    return true;
}

uint64_t FatFilesystem::transfer(std::vector<uint32_t>& chain, uint64_t position, uint8_t* in, const uint8_t* out,
                                 uint64_t count, uint64_t size, bool writing) {
    const uint64_t bps = bytesPerSector_;
    if (count == 0 || bps == 0 || sectorsPerCluster_ == 0) return 0;
    TransferCursor at(chain, in, out, writing);
    uint64_t offset = 0;
    if (!startTransfer(at, position, offset)) return 0;
    const bool pastEnd = position + count >= size;
    if (offset != 0) {
        transferPartSector(at, offset, std::min<uint64_t>(bps - offset, count), false);
        if (at.done == count) return at.done;
        if (++at.sector == sectorsPerCluster_ && !nextTransferCluster(at)) return at.done;
    }
    if (writing && writeTailRun(chain, at.index, at.cluster, at.sector, out + at.done, count - at.done, pastEnd))
        return count;
    if (!transferWholeSectors(at, count)) return at.done;
    if (at.done < count) transferPartSector(at, 0, count - at.done, pastEnd);
    return at.done;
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

}  // namespace Filesystem
}  // namespace Varno
