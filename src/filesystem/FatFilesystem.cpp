// FatFilesystem: mount and geometry. The boot sector read once, the mount state, the block
// cache in front of the device, and the volume name.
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

namespace Varno {
namespace Filesystem {

// Sets up a FAT volume from its boot sector and carries its mount state, block cache and volume
// name. The constructor copies the geometry out of `bpb_` once, and `usable_` then decides whether
// `mount` can succeed. Sector traffic goes through `io_`, which points at `cache_` while caching
// is on and at `device_` otherwise; `setCached` and `setNonCached` switch it. Changes travel from
// table windows to block cache to device, the order `flush` follows.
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
    // Cluster numbers start at 2, so n data clusters end at n + 1: 2847 clusters give 2848.
    uint64_t highest = dataClusters_ + 1;
    // 0x0FFFFFF6 is the highest cluster number a table can name: 0x0FFFFFF7 marks a bad cluster.
    maxCluster_ = static_cast<uint32_t>(std::min<uint64_t>(highest, 0x0FFFFFF6));
    // A boot sector whose geometry cannot describe a volume on this device leaves the volume
    // unusable: it cannot be mounted and its table reads as empty.
    uint32_t bps = bytesPerSector_;
    // `bps & (bps - 1)` is zero only for a power of two: 1024 & 1023 is 0, while 1536 & 1535
    // leaves 1024.
    usable_ = bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && bps == device_->getBytesPerBlock() &&
              sectorsPerCluster_ != 0 && sectorsPerFat_ != 0 && fatCount_ != 0 && reservedSectors_ != 0;
    // With 1 as the highest cluster, the range from 2 up is empty: `isDataCluster` refuses every
    // number and `getFreeBytes` counts nothing.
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
        // Both table windows go out before `setNonCached` flushes the cache, so table blocks they
        // put there still reach the device.
        flushFatCacheEntry(0);
        flushFatCacheEntry(1);
        setNonCached();
    } catch (const Core::GeneralException& e) {
        traceMessage("FatFilesystem: changes not written back at unmount: %s\n", e.toString().c_str());
    } catch (...) {
        // An exception leaving a destructor would end the program, so other types are swallowed
        // here too.
        traceMessage("FatFilesystem: changes not written back at unmount\n");
    }
    // Outside the try block, so it runs after a failed flush as well. The derived part is already
    // gone, so this calls this class's `unmount`.
    if (mounted_) unmount();
}

// Only ever lowers `maxCluster_`. Nine sectors of 512 bytes at 12 bits hold 9 * 512 * 8 / 12 =
// 3072 entries, numbered from 0, so the highest cluster is 3071. Fewer than two entries leave no
// data cluster at all.
void FatFilesystem::limitClusters(uint32_t bitsPerEntry) {
    fatBits_ = bitsPerEntry;
    uint64_t entries = static_cast<uint64_t>(sectorsPerFat_) * bytesPerSector_ * 8 / bitsPerEntry;
    if (entries < 2) {
        maxCluster_ = 1;
    } else if (entries - 1 < maxCluster_) {
        maxCluster_ = static_cast<uint32_t>(entries - 1);
    }
}

// ---- mount state

bool FatFilesystem::mount(MountMode mountType, MountForce forceType) {
    VARNO_TRACE("FatFilesystem", "mount");
    if (mounted_ || !usable_) return false;
    if (bpb_.getVersion() != 0) return false;
    bool dirty = isDirty();
    if (dirty && forceType == MountForce::None) return false;
    mountType_ = mountType;
    // The force is recorded only when it was needed: a clean volume reports `None` whatever the
    // caller asked for.
    forceType_ = dirty ? forceType : MountForce::None;
    mounted_ = true;
    return true;
}

// Changes the state only and writes nothing back; the answer tells whether the volume had been
// mounted.
bool FatFilesystem::unmount() {
    VARNO_TRACE("FatFilesystem", "unmount");
    bool was = mounted_;
    mounted_ = false;
    return was;
}

// Leaves `mounted_` alone, so `isWritable` stays false on a volume that is not mounted.
void FatFilesystem::makeWritable(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "makeWritable");
    error.clear();
    mountType_ = MountMode::Writable;
}

bool FatFilesystem::isConsistent(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "isConsistent");
    error.clear();
    return !isDirty();
}

uint64_t FatFilesystem::getTotalBytes(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "getTotalBytes");
    error.clear();
    // Widened before multiplying: 8388608 sectors of 512 bytes are 4 GiB, which 32 bits cannot
    // hold.
    return static_cast<uint64_t>(bpb_.totalSectors()) * bytesPerSector_;
}

uint64_t FatFilesystem::getFreeBytes(FilesystemError& error) {
    VARNO_TRACE("FatFilesystem", "getFreeBytes");
    error.clear();
    uint64_t free = 0;
    // Counts from the table itself, one lookup per cluster, so each call costs time in proportion
    // to the volume's size.
    for (uint32_t c = 2; c <= maxCluster_ && c >= 2; ++c)
        if (getFat(c) == 0) ++free;
    return free * bytesPerCluster_;
}

void FatFilesystem::flushFsInfo() { VARNO_TRACE("FatFilesystem", "flushFsInfo"); }

void FatFilesystem::flush() {
    VARNO_TRACE("FatFilesystem", "flush");
    flushFatWindows();
    flushFsInfo();
    // Last, so that blocks the two steps above left in the cache go out with it.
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
        // The cache is detached and `io_` redirected before the flush, so a flush that throws
        // still leaves the volume consistently uncached.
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
    // The arguments are only defaults; configured values take precedence.
    uint64_t size = static_cast<uint64_t>(settings.getInt("FATCache:BlockSize", static_cast<int>(blockSize)));
    uint64_t count = static_cast<uint64_t>(settings.getInt("FATCache:Blocks", static_cast<int>(blocks)));
    bool minimiseIo = settings.getBool("FATCache:MinimiseIo", false);
    uint64_t deviceBlock = device_->getBytesPerBlock();
    if (deviceBlock == 0 || size == 0 || count == 0) return;
    if (size < deviceBlock || deviceBlock > 0xFFFFFFFFull) {
        // A cache block cannot be smaller than a device block, so the total size is kept instead:
        // 128 blocks of 512 bytes on a 4096-byte device become 16 of 4096. The division may round
        // down to 0, which the check below turns into no cache.
        count = size * count / deviceBlock;
        size = deviceBlock;
    }
    uint64_t bucketBlocks = size / deviceBlock;
    if (bucketBlocks == 0 || count == 0) return;
    // Half the count, rounded up: 128 gives 64, 5 gives 3.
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

WString FatFilesystem::getVolumeName() {
    VARNO_TRACE("FatFilesystem", "getVolumeName");
    DirectoryEntryPtr root = getRootDirectory();
    Core::CountedPtr<FatDirectoryIterator> it =
        Core::CountedPtr<FatDirectoryIterator>::dynamicCast(root->getVolumeLabelIterator());
    WString name;
    // The label slot in the root takes precedence; the boot sector's label serves when there is no
    // slot or its name is empty.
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
    // Checked before the first write, so an invalid name changes nothing on the volume.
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
        // `slot()` is read-only, so the slot is copied, only its name replaced, and the whole
        // written back with its other fields intact.
        std::memcpy(slot, it->slot(), Dir::Size);
        placeSlotName(label, slot + Dir::Name, *converter_);
        it->set(slot);
    }
    // Reached only once the root directory has the label, so the mount record keeps its former
    // name when creating the entry fails.
    if (mountRecord_) mountRecord_->volumeName = label;
}

}  // namespace Filesystem
}  // namespace Varno
