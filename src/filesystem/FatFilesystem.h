// A mounted FAT volume: sector and cluster I/O, the allocation table behind two windows, cluster
// allocation, the reserved chain, and the identity caches of directory entries. The FAT type
// differences live in Fat12Filesystem, Fat16Filesystem and Fat32Filesystem only.
// Its rooms: FatFilesystem.cpp (mount and geometry, the volume name), FatFilesystemTable.cpp (the
// table, its windows, allocation, the reserved chain), FatFilesystemChains.cpp (damage checks of
// chain walks), FatFilesystemDirectories.cpp (where directory blocks and slots lie, the identity
// caches), FatFilesystemData.cpp (sector I/O and file data); FatFormat.cpp, what formats share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"
#include "disk/BlockDeviceCache.h"
#include "disk/PartitionNode.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FileBasedFilesystem.h"
#include "filesystem/FilesystemRecognition.h"
#include "platform/StringConverter.h"

namespace Varno {
namespace Filesystem {

class FatDirectoryEntry;
typedef Core::CountedPtr<FatDirectoryEntry> FatDirectoryEntryPtr;

class FatFilesystem : public FileBasedFilesystem {
public:
    FatFilesystem(const Disk::PartitionNodePtr& node, const FilesystemRecognitionPtr& mountRecord, int windowSectors,
                  uint32_t bootSector);
    ~FatFilesystem() override;

    DirectoryEntryPtr getRootDirectory() override;
    WString getVolumeName() override;
    void setVolumeName(FilesystemError& error, const WString& name) override;
    void diagnosticDisplay(std::ostream& out) override;
    void makeWritable(FilesystemError& error) override;
    MountMode getMountType() const override { return mountType_; }
    MountForce getForceType() const override { return forceType_; }
    bool isConsistent(FilesystemError& error) override;
    uint64_t getTotalBytes(FilesystemError& error) override;
    uint64_t getFreeBytes(FilesystemError& error) override;
    uint64_t getDataStart() const override { return firstDataSector_; }
    uint64_t getBytesPerCluster() const override { return bytesPerCluster_; }
    uint64_t getClusterCount() const override { return dataClusters_; }
    void reserveClusterExtent(uint64_t first, uint64_t count) override;
    void unreserveClusterExtent(uint64_t first, uint64_t count) override;
    Core::CountedPtr<Disk::PartitionNode> getPartitionNode() const override { return node_; }
    void flush() override;
    // A write barrier: everything changed so far reaches the device before anything written
    // after it; `durable` also has the device make it stable (a power cut keeps it).
    void barrier(bool durable);

    virtual bool mount(MountMode mountType, MountForce forceType);
    virtual bool unmount();
    virtual bool isEndOfChain(uint32_t value) const = 0;
    virtual bool isBadCluster(uint32_t value) const = 0;
    virtual uint32_t endOfChain() const = 0;
    virtual uint32_t getFirstFatToTest() = 0;
    virtual void updateFreeInfo(uint32_t cluster, int64_t allocated) = 0;
    virtual bool isDirty() = 0;
    virtual void getFatEntryLocation(uint32_t cluster, uint32_t& sector, uint32_t& offset, uint32_t& count) const = 0;
    virtual uint32_t getFatEntry(uint32_t cluster, uint32_t offset, int window) = 0;
    virtual void setFatEntry(uint32_t value, uint32_t cluster, uint32_t offset, int window) = 0;
    virtual void flushFsInfo();

    // Allocation table.
    uint32_t getFat(uint32_t cluster);
    void setFat(uint32_t cluster, uint32_t value);
    // One cluster marked end of chain, or 0 when the volume is full.
    uint32_t getFreeCluster();
    void deleteFatChain(uint32_t first);
    // The index-th cluster of a chain, extending the vector from the FAT; 0 past the end.
    uint32_t getCachedFat(std::vector<uint32_t>& chain, size_t index);
    bool isDataCluster(uint32_t cluster) const { return cluster >= 2 && cluster <= maxCluster_; }
    void flushFatWindows();
    // What is wrong with the first `clusters` links of a chain (a loop, a link out of the volume,
    // a free or bad cluster, an early end), or empty; extends `chain` when it is sound.
    std::string chainDamage(std::vector<uint32_t>& chain, uint64_t clusters);
    // The damage a write would build on when it follows the chain from `first`, or empty;
    // `cleanUntil` is the last cluster that belongs to that chain alone.
    std::string damageBeforeWrite(uint32_t first, uint32_t& cleanUntil);
    // A free cluster in [first, last] that some table entry links to, or 0; `from` is that entry.
    uint32_t linkIntoFreeRange(uint32_t first, uint32_t last, uint32_t& from);
    // Throws the failure of a write that would add damage.
    [[noreturn]] static void refuseDamage(const std::string& damage);

    // Sector and cluster I/O; directory and table blocks use the cache, file data bypasses it.
    void readSectors(uint64_t sector, uint64_t count, void* buffer, bool useCache);
    void writeSectors(uint64_t sector, uint64_t count, const void* buffer, bool useCache);
    void readClusters(uint32_t cluster, uint64_t count, void* buffer, bool useCache);
    void writeClusters(uint32_t cluster, uint64_t count, const void* buffer, bool useCache);

    // File data.
    bool extendFileLength(std::vector<uint32_t>& chain, uint64_t newSize, uint64_t oldSize);
    uint64_t readAt(std::vector<uint32_t>& chain, uint64_t position, void* buffer, uint64_t count);
    uint64_t writeAt(std::vector<uint32_t>& chain, uint64_t position, const void* buffer, uint64_t count,
                     uint64_t size);
    // Fills the fresh chain `chain` with all of `source` from the file's start and answers the
    // size written; VolumeFull or InvalidArgument (past 4 GiB - 1) in `error` when it could not,
    // the clusters taken then left for the caller to give back. Where the source is a host file
    // and the device keeps the volume in one, the system copies the whole sectors.
    uint64_t writeContent(std::vector<uint32_t>& chain, ContentSource& source, FilesystemError& error);

    void setCached(uint64_t blockSize, uint64_t blocks);
    void setNonCached();

    bool isMounted() const { return mounted_; }
    // False when the boot sector cannot describe a volume on this device.
    bool isUsable() const { return usable_; }
    bool isWritable() const { return mounted_ && mountType_ != MountMode::ReadOnly; }
    const FatBpb& bpb() const { return bpb_; }
    Utilities::StringConverter& converter() { return *converter_; }
    uint32_t bytesPerSector() const { return bytesPerSector_; }
    uint32_t sectorsPerCluster() const { return sectorsPerCluster_; }
    uint32_t getReservedHead() const { return reservedHead_; }
    void setReservedHead(uint32_t cluster) { reservedHead_ = cluster == endOfChain() ? 0 : cluster; }
    const Disk::BlockDevicePtr& device() const { return device_; }
    // The first sector after the allocation tables: where a fixed root starts, or the data.
    uint64_t firstRootSector() const { return static_cast<uint64_t>(reservedSectors_) + static_cast<uint64_t>(fatCount_) * sectorsPerFat_; }
    // The first cluster recorded in a directory slot (FAT12/16 slots carry no high word).
    uint32_t slotCluster(const uint8_t* slot) const;
    void setSlotCluster(uint8_t* slot, uint32_t cluster) const;

    // The block map of directories, the one place that knows where a directory lies. A
    // directory is read and written in blocks of a cluster's size: a subdirectory's blocks, and
    // the FAT32 root's, are the clusters of its chain (`chain`, extended from the table as far
    // as asked); the FAT12/16 root is the fixed area between the tables and the data, cut into
    // blocks of that size, and has no chain (its `chain` holds 0).
    struct DirectoryBlock {
        uint64_t sector = 0;   // its first sector
        uint32_t sectors = 0;  // 0: the directory does not reach this block
        uint32_t slots = 0;    // the directory's slots in it: the fixed root's last block may be shorter
        uint32_t cluster = 0;  // the cluster it is; 0 in the fixed root
        bool exists() const { return sectors != 0; }
    };
    DirectoryBlock directoryBlock(bool isRoot, std::vector<uint32_t>& chain, size_t index);
    // No block of the directory follows block `index`.
    bool isLastDirectoryBlock(bool isRoot, std::vector<uint32_t>& chain, size_t index);
    // How many slots new entries may take in the directory as it stands, counting a chain's
    // blocks up to `limit` slots. The fixed root keeps its count: where that ends inside a
    // sector, some readers take the root as the whole sectors only, so that part stays free.
    uint64_t directoryCreationSlots(bool isRoot, std::vector<uint32_t>& chain, uint64_t limit);
    // A chain grows by clusters; the fixed root cannot grow.
    bool canGrowDirectory(bool isRoot) const { return !isFixedArea(isRoot); }
    // The root's first cluster, as a ".." slot or a chain walk starts from it; 0 for the fixed root.
    uint32_t rootDirectoryCluster() const { return isFixedArea(true) ? 0 : bpb_.rootCluster(); }
    // Where slot `index` of a directory lies: its sector and the byte offset in it. False when
    // the directory does not reach that far.
    bool directorySlotLocation(FatDirectoryEntry& directory, uint32_t index, uint64_t& sector, uint32_t& offset);

    // Identity caches: one object per on-disk entry while anybody holds it.
    FatDirectoryEntryPtr lookupDirectory(uint32_t firstCluster, const FatDirectoryEntryPtr& candidate);
    FatDirectoryEntryPtr lookupFile(uint64_t key, const FatDirectoryEntryPtr& candidate);
    void forgetDirectory(uint32_t firstCluster);
    void forgetFile(uint64_t key);
    void storeDirectory(uint32_t firstCluster, const FatDirectoryEntryPtr& entry);
    FatDirectoryEntryPtr findCachedDirectory(uint32_t firstCluster) const;
    FatDirectoryEntryPtr findCachedFile(uint64_t key) const;
    void purgeDirectoryCache();
    void purgeFileCache();
    // What a stream's end purges: its own entry when nobody holds it, and the whole file cache
    // only once it has doubled since the last whole purge, so that closing each of n files
    // while their entries are held costs O(1), not O(n).
    void purgeFileCacheAfterStream(uint64_t key);
    // After a directory's first cluster moved: its own cache key and its children's follow it.
    void rekeyDirectory(uint32_t oldCluster, uint32_t newCluster);
    // The boot sector as held in memory, and writing it back (FAT32: with its backup).
    FatBpb& mutableBpb() { return bpb_; }
    void rewriteBootSectors() { writeBootSectors(); }

protected:
    // Writes the boot sector buffer to `sector`, keeping the rest of a larger block.
    void writeBootSectorAt(uint64_t sector);
    virtual void writeBootSectors();
    // Caps the usable clusters at what the table of `bitsPerEntry` bits can describe.
    void limitClusters(uint32_t bitsPerEntry);

    FatBpb bpb_;
    Disk::PartitionNodePtr node_;
    Core::CountedPtr<Disk::BlockDeviceCacheBase> cache_;
    Disk::BlockDevicePtr device_;
    Disk::BlockDevicePtr io_;
    FilesystemRecognitionPtr mountRecord_;
    int windowSectors_;
    bool mounted_ = false;
    MountMode mountType_ = MountMode::ReadOnly;
    MountForce forceType_ = MountForce::None;
    Core::CountedPtr<Utilities::StringConverter> converter_;
    std::map<uint32_t, FatDirectoryEntryPtr> directoryCache_;
    std::map<uint64_t, FatDirectoryEntryPtr> fileCache_;
    size_t fileCacheKept_ = 0;  // what the last whole purge left

    struct Window {
        std::vector<uint8_t> buffer;
        uint32_t start = 0;
        uint32_t count = 0;
        bool dirty = false;
    };
    Window windows_[2];
    int lastWindow_ = 0;
    uint32_t reservedHead_ = 0;

    // Geometry, taken from the boot sector once.
    uint32_t bytesPerSector_ = 0;
    uint32_t sectorsPerCluster_ = 0;
    uint64_t bytesPerCluster_ = 0;
    uint64_t firstDataSector_ = 0;
    uint64_t dataClusters_ = 0;
    uint32_t maxCluster_ = 0;  // highest cluster whose table entry exists
    uint32_t fatBits_ = 0;     // bits per table entry: 12, 16 or 32
    uint32_t reservedSectors_ = 0;
    uint32_t sectorsPerFat_ = 0;
    uint32_t fatCount_ = 0;
    uint64_t deviceBlocks_ = 0;
    bool highClusterWord_ = false;
    bool fixedRoot_ = false;  // FAT12/16: the root is an area of sectors, not a cluster chain (the block map asks)
    // The boot sector's geometry describes a volume on this device; if not, the volume cannot be
    // mounted and its table reads as empty.
    bool usable_ = false;

private:
    // The block map's one question: is this directory the FAT12/16 root's fixed area?
    bool isFixedArea(bool isRoot) const { return isRoot && fixedRoot_; }
    // The read and write paths in one: whole sectors move straight between the caller's buffer
    // and the device, in one transfer per run of consecutive clusters; a part sector at either
    // end goes through the bounce buffer. `size` is the file's size before a write.
    uint64_t transfer(std::vector<uint32_t>& chain, uint64_t position, uint8_t* in, const uint8_t* out,
                      uint64_t count, uint64_t size, bool writing);
    // Where a transfer stands: the cluster (its place in the chain, 0 past the chain's end), the
    // sector in it, and the bytes moved so far between the caller's buffer and the device.
    struct TransferCursor {
        TransferCursor(std::vector<uint32_t>& chain, uint8_t* in, const uint8_t* out, bool writing)
            : chain(chain), in(in), out(out), writing(writing) {}
        std::vector<uint32_t>& chain;
        size_t index = 0;
        uint32_t cluster = 0;
        uint64_t sector = 0;
        uint8_t* in;          // reading: where the bytes go
        const uint8_t* out;   // writing: where they come from
        bool writing;
        uint64_t done = 0;
        // Writing whole sectors from a host file instead (its byte for `done` 0 at
        // `hostPosition`); `declined` once the device took no copy.
        HANDLE host = INVALID_HANDLE_VALUE;
        uint64_t hostPosition = 0;
        bool declined = false;
    };
    // The cursor at `position`, `offset` its byte in the sector; false past the chain's end.
    bool startTransfer(TransferCursor& at, uint64_t position, uint64_t& offset);
    bool nextTransferCluster(TransferCursor& at);
    // `count` bytes at `offset` of the cursor's sector, through the bounce buffer; a write past
    // the file's end (`zeroRest`) fills the rest of the sector with zeros, any other keeps it.
    void transferPartSector(TransferCursor& at, uint64_t offset, uint64_t count, bool zeroRest);
    // The whole sectors up to byte `count` of the transfer; false when the transfer ends here
    // (all of it done, the chain or the device's copies at an end).
    bool transferWholeSectors(TransferCursor& at, uint64_t count);
    bool writeTailRun(std::vector<uint32_t>& chain, size_t ci, uint32_t c, uint64_t s, const uint8_t* out,
                      uint64_t count, bool pastEnd);
    // The chain reaches `end` for a write into a file of `size` bytes; false, with the clusters
    // taken for it given back, when the volume is full.
    bool growForWrite(std::vector<uint32_t>& chain, uint64_t end, uint64_t size);
    // The clusters of the chain past its first `keep` go back.
    void keepClusters(std::vector<uint32_t>& chain, size_t keep);
    // `count` bytes of `source` (host file `host`, its next byte at `hostPosition`) written at
    // `position`: the bytes written. `declined` when the device took no copy, the source then
    // standing after what was written, for the caller to go on from there.
    uint64_t writeFromHost(std::vector<uint32_t>& chain, uint64_t position, ContentSource& source, HANDLE host,
                           uint64_t hostPosition, uint64_t count, uint64_t size, bool& declined);
    int loadFatCacheEntry(uint32_t sector, uint32_t count);
    void flushFatCacheEntry(int index);
    void initFatCache();
    // How many table entries and directory entries link to each cluster (0, 1, 2 = more), built
    // before the first change of a session and kept by setFat.
    void buildLinkMap();
    // Calls count(value) for the table entry of every cluster 2 ... maxCluster_, read in large
    // pieces rather than through the windows (whose contents, newer, take precedence).
    template <class Count>
    void forEachFatEntry(Count count);
    uint8_t linksInto(uint32_t cluster);
    void noteLinkChange(uint32_t oldValue, uint32_t newValue);
    std::vector<uint8_t> linkMap_;
    bool linkMapBuilt_ = false;
    // The longest chain chainDamage found sound since the table last changed: a file read
    // through fresh entries (as the emulated drive finds its entry anew for every call) is
    // checked once, not at every read.
    void forgetSoundChain();
    uint32_t soundFirst_ = 0;
    std::vector<uint32_t> soundChain_;
    // Counts the changes of the table (setFat, raw writes to it): a chain found clean for a
    // write stays so while the count stands, or grows through extendFileLength alone, so that
    // a file written in pieces is not walked from its start for every piece.
    uint64_t tableChanges_ = 0;
    uint32_t cleanFirst_ = 0, cleanLast_ = 0;
    uint64_t cleanAt_ = ~0ull;
    std::vector<uint8_t> bounce_;
    std::vector<uint8_t> tailRun_;  // a short write's sectors gathered so they go out in one transfer
};

typedef Core::CountedPtr<FatFilesystem> FatFilesystemPtr;

}  // namespace Filesystem
}  // namespace Varno
