/*
 * Moves the scattered clusters of one root-directory file on a Windows 9x FAT drive into a single
 * free run. The constructor mounts the volume writable; defragFile then raises the volume lock to
 * level 3, walks the file's chain, scans the table for a free run, copies the data and switches
 * the file to its new chain before it frees the old clusters. lockLevel_ counts the locks held,
 * and every return from defragFile and remount comes after an attempt to give them back. fat_ is
 * borrowed from filesystem_, so the two must be set and cleared together.
 */
#include "filesystem/FatFilesystemDefragger9x.h"

#include <algorithm>

#include "core/GenericError.h"
#include "core/TraceStack.h"
#include "core/XFilesystemDefraggerError.h"
#include "core/LittleEndian.h"
#include "disk/XDiskError.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatNames.h"
#include "filesystem/FatTableReader.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/FilesystemRecognition.h"
#include "platform/RealModeRegisters.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"

namespace Varno {
namespace Filesystem {

namespace {

const int kRoleVolume = 2;
const int kFormatFat = 4;
const unsigned kFsInfoNextFree = 492;  // u32, 0xFFFFFFFF = unknown
// The most a move carries in one transfer.
const uint64_t kMoveBytes = 256 * 1024;

Core::XFilesystemDefraggerMountError mountError(int line) {
    return Core::XFilesystemDefraggerMountError(Core::SourceLocation{"FatFilesystemDefragger9x", line},
                                                Core::ErrorPtr(new Core::ErrorString("No supported filesystem found")),
                                                "FAT");
}

// DOS IOCTL 440Dh for the drive (1 = A). FAT32 volumes take the 48xxh forms of the volume-lock
// calls; older releases only know the 08xxh ones.
bool volumeIoctl(uint32_t drive, uint16_t minor, uint8_t level, uint16_t permissions, bool fat32,
                 uint16_t* answer = nullptr) {
    // With `fat32` set, a refused 0x4800 call is repeated in the 0x0800 form; otherwise both items
    // are 0x0800 and the break below ends the loop after one try. CX joins category and minor
    // code: 0x4800 | 0x4A gives 0x484A.
    for (uint16_t category : {uint16_t(fat32 ? 0x4800 : 0x0800), uint16_t(0x0800)}) {
        Hal::RealModeRegisters r;
        r.setAx(0x440D);
        r.setBl(static_cast<uint8_t>(drive));
        r.setBh(level);
        r.setCx(static_cast<uint16_t>(category | minor));
        r.setDx(permissions);
        if (r.interrupt(0x21)) {
            if (answer) *answer = r.ax();
            return true;
        }
        if (category == 0x0800) break;
    }
    return false;
}

// Interrupt 21h function 710Dh, CX = 1, through the VWIN32 device: DOS writes back what it
// holds of the drive (1 = A) and forgets it.
bool flushDrive(uint32_t drive) {
    const DWORD kDriveInfo = 6;
    Core::CountedPtr<Win32::Win32File> vwin32 =
        Win32::Win32File::attemptOpen(std::string("\\\\.\\vwin32"), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!vwin32) return false;
    Hal::VWin32Registers block;
    block.set(Hal::VWin32Registers::kEax, 0x710D);
    block.set(Hal::VWin32Registers::kEcx, 1);
    block.set(Hal::VWin32Registers::kEdx, drive);
    // Bit 0 is the carry flag, by which DOS reports failure. It is set beforehand, so a call that
    // leaves the registers untouched reads as failed.
    block.set(Hal::VWin32Registers::kFlags, 1);
    DWORD returned = 0;
    return vwin32->deviceIoControl(kDriveInfo, block.data(), Hal::VWin32Registers::kSize, block.data(),
                                   Hal::VWin32Registers::kSize, &returned, nullptr) &&
           !(block.get(Hal::VWin32Registers::kFlags) & 1);
}

}  // namespace

// Drives count from 1 here and in the DOS calls but from 0 for the block device, so drive 3 (C)
// opens device 2. A failed mount throws out of the constructor, and the destructor then does not
// run.
FatFilesystemDefragger9x::FatFilesystemDefragger9x(uint32_t driveNumber) : drive_(driveNumber) {
    VARNO_TRACE("FatFilesystemDefragger9x", "Constructor");
    traceMessage("Constructing\n");
    device_ = Disk::BlockDeviceVolumeLetter9xPtr(new Disk::BlockDeviceVolumeLetter9x(driveNumber - 1));
    traceMessage("Made block device\n");
    node_ =
        Disk::PartitionNodePtr(new Disk::PartitionNodeGeneric(device_, kRoleVolume, kFormatFat, "Windows 9x drive"));
    traceMessage("Made partition Node. Mounting...\n");
    if (!mount()) throw mountError(95);
    traceMessage("Mounted\n");
}

// The order matters: locks first, then pending writes while the filesystem is still mounted, then
// the mount itself, and the volume last. Exceptions from the flush and the hand-over are swallowed
// because they must not leave a destructor.
FatFilesystemDefragger9x::~FatFilesystemDefragger9x() {
    VARNO_TRACE("FatFilesystemDefragger9x", "destructor");
    releaseLocks();
    if (fat_) {
        try {
            fat_->flush();
        } catch (...) {
            // The moves flushed as they finished; nothing is left that could be saved here.
        }
        fat_->unmount();
    }
    // Cleared before the reset, which may destroy the object it points to.
    fat_ = nullptr;
    filesystem_.reset();
    // The volume goes back to the system with the mount's own lock, before anyone writes the
    // file through it.
    try {
        if (node_) FilesystemManager::instance().prepareForFormat(node_);
    } catch (...) {
    }
}

int FatFilesystemDefragger9x::defrag() {
    VARNO_TRACE("FatFilesystemDefragger9x", "defrag");
    return 0;
}

// Recognises the type first, so a drive with another filesystem is turned away without a mount
// attempt. Both callers arrive with fat_ and filesystem_ empty and turn false into a mountError.
bool FatFilesystemDefragger9x::mount() {
    VARNO_TRACE("FatFilesystemDefragger9x", "mount");
    traceMessage("Checking filesystem\n");
    int type = FilesystemManager::instance().getFilesystemTypeNumber(node_);
    if (type != TypeFat12 && type != TypeFat16 && type != TypeFat32) {
        traceMessage("Not FAT\n");
        return false;
    }
    traceMessage("Mounting\n");
    FilesystemError error;
    filesystem_ = FilesystemMounter::instance().mount(error, node_, false, MountMode::Writable, MountForce::None);
    fat_ = dynamic_cast<FatFilesystem*>(filesystem_.get());
    // The cast of a null mount result is null as well, so this test covers a failed mount, a
    // filesystem of another class and a volume that came up read-only.
    if (!fat_ || !fat_->isWritable()) {
        filesystem_.reset();
        fat_ = nullptr;
        traceMessage("Unable to mount\n");
        return false;
    }
    fat_->setNonCached();
    traceMessage("Mounted filesystem\n");
    return true;
}

// When the new mount fails, the exception leaves fat_ null and filesystem_ empty, and the
// destructor then skips its flush and unmount. A failed unlock does not stop the remount; it is
// reported as noUnlock once the new mount stands.
int FatFilesystemDefragger9x::remount() {
    VARNO_TRACE("FatFilesystemDefragger9x", "remount");
    int code = lockLevel3();
    if (code != ok) {
        releaseLocks();
        return code;
    }
    // Flushed under the lock; the mount's own lock is dropped and taken again with the volume,
    // so the locks of this object are given back first and the stack stays in order.
    const bool released = releaseLocks();
    if (fat_) fat_->unmount();
    fat_ = nullptr;
    filesystem_.reset();
    // What the drive holds may have changed since: recognise it afresh.
    FilesystemManager::instance().prepareForFormat(node_);
    if (!mount()) throw mountError(371);
    return released ? ok : noUnlock;
}

// Locks are taken one level at a time from the level already held: from 0 to 3 it asks for 1, 2
// and 3, from 1 just for 2 and 3. On failure the levels gained so far stay held and counted, so
// the caller must still release them.
bool FatFilesystemDefragger9x::raiseLockTo(int level) {
    const bool fat32 = device_->usesExtendedServices();
    while (lockLevel_ < level) {
        uint8_t next = static_cast<uint8_t>(lockLevel_ + 1);
        // Level 1 lets others write; the lock flag state tells afterwards whether anyone did.
        if (!volumeIoctl(drive_, 0x4A, next, next == 1 ? 1 : 0, fat32)) return false;
        lockLevel_ = next;
    }
    return true;
}

int FatFilesystemDefragger9x::lockLevel1() {
    VARNO_TRACE("FatFilesystemDefragger9x", "lockLevel1");
    return raiseLockTo(1) ? ok : noLock;
}

// The check for foreign writes comes after level 3 is held, because under level 1 others may still
// write. It also comes before the flush, so a touched volume is reported without writing this
// mount's pending changes over it. Those changes go out first, then flushDrive makes DOS write
// back and drop what it holds. Failures leave the locks to the caller.
int FatFilesystemDefragger9x::lockLevel3() {
    VARNO_TRACE("FatFilesystemDefragger9x", "lockLevel3");
    if (!raiseLockTo(3)) return noLock;
    if (volumeWasTouched()) return volumeWritten;
    traceMessage("Flushing disk");
    try {
        if (fat_) fat_->flush();
    } catch (const Disk::XDiskError&) {
        return diskError;
    }
    return flushDrive(drive_) ? ok : diskError;
}

// Makes one unlock call for each level taken. The count drops even when a call fails, so the loop
// ends and nothing is retried; false means at least one call failed. With no lock held it does
// nothing and returns true, so a repeated call does no harm.
bool FatFilesystemDefragger9x::releaseLocks() {
    const bool fat32 = device_ ? device_->usesExtendedServices() : false;
    bool released = true;
    while (lockLevel_ > 0) {
        if (!volumeIoctl(drive_, 0x6A, 0, 0, fat32)) released = false;
        --lockLevel_;
    }
    return released;
}

bool FatFilesystemDefragger9x::volumeWasTouched() {
    uint16_t flags = 0;
    // A system that cannot answer the query has no such record; the level-3 lock still holds
    // every other writer off.
    if (!volumeIoctl(drive_, 0x6C, 0, 0, device_->usesExtendedServices(), &flags)) return false;
    return (flags & 0x0003) != 0;
}

// The locks go back whatever the code is. An earlier error wins over a failed unlock, so noUnlock
// can replace nothing but ok.
int FatFilesystemDefragger9x::release(int code) {
    if (!releaseLocks() && code == ok) return noUnlock;
    return code;
}

int FatFilesystemDefragger9x::readClusters(uint64_t n, uint64_t count, uint8_t* buffer) {
    VARNO_TRACE("FatFilesystemDefragger9x", "readClusters");
    return transferClusters(false, n, count, buffer);
}

int FatFilesystemDefragger9x::writeClusters(uint64_t n, uint64_t count, const uint8_t* buffer) {
    VARNO_TRACE("FatFilesystemDefragger9x", "writeClusters");
    return transferClusters(true, n, count, const_cast<uint8_t*>(buffer));
}

// `n` is counted from 0, so callers with FAT cluster numbers subtract 2: cluster 5 is n = 3, which
// at 8 sectors per cluster lies 24 sectors past the data start. XDiskError becomes a code here;
// other exceptions pass through.
int FatFilesystemDefragger9x::transferClusters(bool write, uint64_t n, uint64_t count, uint8_t* buffer) {
    const uint64_t spc = fat_->sectorsPerCluster();
    const uint64_t sector = fat_->getDataStart() + n * spc;
    try {
        if (write)
            fat_->writeSectors(sector, count * spc, buffer, false);
        else
            fat_->readSectors(sector, count * spc, buffer, false);
    } catch (const Disk::XDiskError&) {
        return diskError;
    }
    return ok;
}

// Compares both the long and the alternate name, ignoring case. `entry` must come in empty, since
// after the loop a set entry means the file was found. A file without clusters gives ok and no
// runs, which defragFile reports as empty.
int FatFilesystemDefragger9x::getFileClusterList(const std::string& name, std::vector<ClusterRun>& runs,
                                                 FatDirectoryEntryPtr& entry) {
    VARNO_TRACE("FatFilesystemDefragger9x", "getFileClusterList");
    runs.clear();
    try {
        DirectoryEntryPtr root = fat_->getRootDirectory();
        traceMessage("after getRootDirectory");
        bool converted = true;
        const WString wanted = toUpperCopy(Utilities::getProcessStringConverter().toWide(name, &converted));
        FilesystemError error;
        DirectoryIteratorPtr it = root ? root->getIterator(error, VARNO_W("*")) : DirectoryIteratorPtr();
        // A name that failed to convert skips the loop and ends as fileNotFound.
        for (; it && converted && !it->atEnd(); it->positionAtNext(error)) {
            traceMessage("in findFile loop");
            DirectoryEntryPtr child = it->get(error);
            if (!child) break;
            if (!child->isFile()) continue;
            if (toUpperCopy(child->getName()) == wanted || toUpperCopy(child->getAlternateName()) == wanted) {
                entry = FatDirectoryEntryPtr::dynamicCast(child);
                break;
            }
        }
        traceMessage("after findFile");
        if (!entry) return fileNotFound;
        traceMessage("before getFirstCluster");
        uint32_t cluster = entry->getFirstCluster();
        traceMessage("after getFirstCluster");
        // A damaged chain may loop: no file holds more clusters than the volume.
        uint64_t limit = fat_->getClusterCount();
        FatTableReader table(*fat_);
        while (fat_->isDataCluster(cluster) && limit-- > 0) {
            // A cluster that directly follows the last run extends it: the chain 5, 6, 7, 20, 21
            // becomes {5, 3} and {20, 2}. A single run therefore means the file is already in one
            // piece.
            if (!runs.empty() && runs.back().first + runs.back().count == cluster)
                ++runs.back().count;
            else
                runs.push_back({cluster, 1});
            uint32_t next = table.get(cluster);
            if (fat_->isEndOfChain(next) || fat_->isBadCluster(next) || next < 2) break;
            cluster = next;
        }
    } catch (const Disk::XDiskError&) {
        return diskError;
    }
    return ok;
}

// Scans the table once round from `start`, wrapping from the last data cluster to 2. For a nonzero
// `needed`, the first run to reach that length ends the scan and is returned alone, cut to that
// length. Otherwise `runs` receives the free runs in the order met; a full volume gives an empty
// list and still ok.
int FatFilesystemDefragger9x::getFreeClusterList(uint64_t needed, std::vector<ClusterRun>& runs) {
    VARNO_TRACE("FatFilesystemDefragger9x", "getFreeClusterList");
    traceMessage("in getFreeClusterList");
    runs.clear();
    try {
        traceMessage("before getFatBpb");
        const FatBpb& bpb = fat_->bpb();
        traceMessage("after getFatBpb");
        const uint64_t spc = bpb.sectorsPerCluster();
        if (spc == 0) return diskError;
        const uint64_t bps = bpb.bytesPerSector();
        const uint64_t total = bpb.totalSectors();
        uint64_t dataClusters = bpb.dataClusters();
        // Never past what the table itself can describe.
        while (dataClusters > 0 && !fat_->isDataCluster(static_cast<uint32_t>(dataClusters + 1))) --dataClusters;
        if (dataClusters == 0) return ok;
        // Data clusters are numbered from 2, so 100 of them end at 101.
        const uint64_t last = dataClusters + 1;

        uint64_t start = 2;
        if (bpb.fatType() == FatType::Fat32 && bpb.fsInfoSector() != 0 && bpb.fsInfoSector() != 0xFFFF) {
            // At least 512 bytes, so that the four bytes at offset 492 lie inside the buffer
            // whatever sector size the volume states.
            std::vector<uint8_t> sector(static_cast<size_t>(std::max<uint64_t>(bps, 512)));
            traceMessage("before blockDevice->read");
            fat_->device()->read(bpb.fsInfoSector(), 1, sector.data(), true);
            traceMessage("after blockDevice->read");
            uint32_t hint = le32(sector.data() + kFsInfoNextFree);
            // The hint merely picks where to begin. An unknown or out-of-range one leaves the
            // start at 2, and a stale one hides no free cluster because the scan goes all the way
            // round.
            if (hint != 0xFFFFFFFFu && hint < total / spc && hint >= 2 && hint <= last) start = hint;
        }

        ClusterRun current{0, 0};
        uint64_t cluster = start;
        FatTableReader table(*fat_);
        do {
            if (table.get(static_cast<uint32_t>(cluster)) == 0) {
                if (current.count == 0) current.first = cluster;
                ++current.count;
                if (current.count >= needed) {
                    runs.assign(1, current);
                    return ok;
                }
            } else if (current.count > 0) {
                runs.push_back(current);
                current.count = 0;
            }
            if (cluster == last) {
                // The last data cluster is not next to cluster 2: a run never goes on across.
                if (current.count > 0) runs.push_back(current);
                current.count = 0;
                cluster = 2;
            } else {
                ++cluster;
            }
        } while (cluster != start);
        if (current.count > 0) runs.push_back(current);
        // The scan began inside a free run: its tail came first and its head last.
        if (runs.size() > 1 && runs.back().first + runs.back().count == runs.front().first) {
            runs.front().first = runs.back().first;
            runs.front().count += runs.back().count;
            runs.pop_back();
        }
    } catch (const Disk::XDiskError&) {
        return diskError;
    }
    return ok;
}

// Fills the free runs in order and would spread the file over several of them. It ends up in one
// piece because defragFile passes a list whose first run holds it all.
int FatFilesystemDefragger9x::moveFileClusters(const std::vector<ClusterRun>& fileRuns,
                                               const std::vector<ClusterRun>& freeRuns,
                                               const FatDirectoryEntryPtr& entry) {
    VARNO_TRACE("FatFilesystemDefragger9x", "moveFileClusters");
    uint64_t fileClusters = 0, freeClusters = 0;
    for (const ClusterRun& r : fileRuns) fileClusters += r.count;
    for (const ClusterRun& r : freeRuns) freeClusters += r.count;
    if (fileClusters == 0) return empty;
    if (freeClusters < fileClusters) return noRoom;
    try {
        // Every cluster is copied before the table changes: a transfer that fails leaves the file
        // as it was. Then the new chain, the entry, and only last the old clusters are freed.
        std::vector<uint32_t> sources, targets;
        sources.reserve(static_cast<size_t>(fileClusters));
        targets.reserve(static_cast<size_t>(fileClusters));
        size_t freeIndex = 0;
        uint64_t freeOffset = 0;
        for (const ClusterRun& run : fileRuns) {
            for (uint64_t k = 0; k < run.count; ++k) {
                // Steps on when a free run is used up. The comparison of the two totals above
                // keeps freeIndex inside the list.
                while (freeOffset >= freeRuns[freeIndex].count) {
                    ++freeIndex;
                    freeOffset = 0;
                }
                sources.push_back(static_cast<uint32_t>(run.first + k));
                targets.push_back(static_cast<uint32_t>(freeRuns[freeIndex].first + freeOffset++));
            }
        }
        // Where both the file and its new place run on, many clusters go in one transfer.
        const uint64_t bytesPerCluster = fat_->getBytesPerCluster();
        // Clusters of 32 KiB give a span of 8 and clusters of 4 KiB one of 64; a cluster larger
        // than kMoveBytes still gives 1.
        const size_t span = static_cast<size_t>(std::max<uint64_t>(1, kMoveBytes / bytesPerCluster));
        std::vector<uint8_t> buffer(static_cast<size_t>(span * bytesPerCluster));
        for (size_t i = 0; i < sources.size();) {
            // Sources 5, 6, 7, 20 going to targets 100 to 103 take two transfers, one of three
            // clusters and one of a single cluster, since 20 does not follow 7.
            size_t n = 1;
            while (n < span && i + n < sources.size() && sources[i + n] == sources[i] + n &&
                   targets[i + n] == targets[i] + n)
                ++n;
            int code = readClusters(sources[i] - 2, n, buffer.data());
            if (code == ok) code = writeClusters(targets[i] - 2, n, buffer.data());
            if (code != ok) return code;
            i += n;
        }
        // Each step reaches the disk before the next begins, so that a power cut leaves the old
        // file or the new one whole, and at worst lost clusters.
        for (size_t i = 0; i < targets.size(); ++i)
            fat_->setFat(targets[i], i + 1 < targets.size() ? targets[i + 1] : fat_->endOfChain());
        fat_->barrier(true);
        // Up to here the directory still leads to the old chain, which is untouched; from here on
        // it leads to the new one, already linked to its end.
        entry->setFirstCluster(targets.front());
        // getCachedFat answers from this list without reading the table, so the old clusters must
        // go. The first new cluster is enough, as the rest is read from the table on demand.
        entry->chain().assign(1, targets.front());
        entry->flush();
        fat_->barrier(true);
        for (uint32_t source : sources) fat_->setFat(source, 0);
        fat_->barrier(false);
    } catch (const Disk::XDiskError&) {
        return diskError;
    }
    return ok;
}

// A file already in one run is not moved, but its sector limits are still set. Errors before that
// step leave startSector_ and endSector_ at their former values. The second parameter is ignored.
int FatFilesystemDefragger9x::defragFile(const std::string& name, int /*flag*/) {
    VARNO_TRACE("FatFilesystemDefragger9x", "defragFile");
    traceMessage("Defragging file");
    if (lockLevel1() != ok) {
        releaseLocks();
        return noLock;
    }
    traceMessage("Got Lock Level 1");
    int code = lockLevel3();
    if (code != ok) return release(code);
    traceMessage("Got Lock Level 3");
    std::vector<ClusterRun> fileRuns;
    FatDirectoryEntryPtr entry;
    code = getFileClusterList(name, fileRuns, entry);
    if (code != ok) return release(code);
    traceMessage("After getFileClusterList");
    if (fileRuns.empty()) return release(empty);
    ClusterRun place = fileRuns.front();
    if (fileRuns.size() == 1) {
        traceMessage("File already seems defragged");
    } else {
        // Asked here and again just before the move, because the lists gathered so far no longer
        // hold if someone else wrote the volume.
        if (volumeWasTouched()) return release(volumeWritten);
        uint64_t total = 0;
        for (const ClusterRun& r : fileRuns) total += r.count;
        std::vector<ClusterRun> freeRuns;
        code = getFreeClusterList(total, freeRuns);
        if (code != ok) return release(code);
        traceMessage("After getFreeClusterList");
        while (!freeRuns.empty() && freeRuns.front().count < total) freeRuns.erase(freeRuns.begin());
        // The free clusters may suffice in total and still end in noRoom, because a single run has
        // to hold the whole file.
        if (freeRuns.empty()) return release(noRoom);
        if (volumeWasTouched()) return release(volumeWritten);
        traceMessage("Before moveFileClusters");
        code = moveFileClusters(fileRuns, freeRuns, entry);
        traceMessage("after moveFileClisters");
        if (code != ok) return release(code);
        // The free run can be longer than the file, so the length is taken from the file.
        place = {freeRuns.front().first, total};
    }
    const uint64_t spc = fat_->sectorsPerCluster();
    // For place {10, 4} and 8 sectors per cluster the start is (10 - 2) * 8 = 64 and the end 64 +
    // 8 * 3 = 88, which is the first sector of the last cluster.
    startSector_ = (place.first - 2) * spc;
    endSector_ = startSector_ + spc * (place.count - 1);
    traceMessage("after calculateSectorLimits");
    return releaseLocks() ? ok : noUnlock;
}

}  // namespace Filesystem
}  // namespace Varno
