/*
 * Decides which drive letter of the running Windows belongs to which partition, using one table,
 * states_, that holds a state for each pair of native volume and candidate. run() takes the table
 * through its steps in a fixed order, and a step works only on pairs left in the state it expects.
 * Letters and disk extents settle pairs outright; size turns Possible into Partial, and reading
 * blocks turns Partial into Compared. Whatever fails a test becomes Excluded. A Compared pair
 * becomes Fully only when nothing else competes for it, and only Fully pairs reach the result.
 */
#include "disk/VolumeMatch.h"

#include <cstring>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/BlockDeviceDosDrive.h"
#include "core/LittleEndian.h"
#include "disk/VolumeLetterMap.h"
#include "platform/OsFamily.h"
#include "platform/Win32File.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {

namespace {

const DWORD kGetDriveGeometry = 0x00070000;
const DWORD kGetPartitionInfoEx = 0x00070048;
const DWORD kGetPartitionInfo = 0x00074004;

// Enough to tell apart volumes of one size that hold different file systems, few enough to
// stay quick on slow disks.
const uint32_t kNormalCompareBlocks = 16;
const uint32_t kSplitComparePoints = 8;

// Turns a GeneralException from the device into false, so an unreadable sector drops one pair and
// does not end the whole match. After false the buffer content must not be used.
bool readDevice(const BlockDevicePtr& device, uint64_t block, uint32_t count, void* buffer) {
    try {
        device->read(block, count, buffer, true);
        return true;
    } catch (const Core::GeneralException&) {
        return false;
    }
}

class NativeNtVolume : public NativeVolume {
public:
    explicit NativeNtVolume(BlockDeviceNtVolumePtr volume) : volume_(volume) {}
    std::string getRoot() override { return volume_->getVolumePath(); }
    // An empty list counts as "not told": matchExtents() then leaves the row Possible, and size
    // and content decide.
    bool getExtents(std::vector<BlockDeviceNtVolume::Extent>& extents) override {
        extents = volume_->getVolumeExtents();
        return !extents.empty();
    }
    uint64_t getBytesPerBlock() override { return volume_->getBytesPerBlock(); }
    uint64_t getBlockCount() override { return volume_->getBlockCount(); }
    bool readBlocks(uint64_t block, uint32_t count, void* buffer) override {
        return readDevice(volume_, block, count, buffer);
    }

private:
    BlockDeviceNtVolumePtr volume_;
};

// A drive letter opened for reading only; its size from the partition information.
class NativeUnplacedVolume : public NativeVolume {
public:
    // Returns null when the letter cannot be opened or gives no usable sector size; the caller
    // then leaves the letter out.
    static NativeVolumePtr make(char letter) {
        // Sharing both reading and writing is needed because a mounted volume is normally in use
        // by others.
        Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
            std::string("\\\\.\\") + letter + ":", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, 0, nullptr);
        if (!file) return NativeVolumePtr();
        uint8_t geometry[24] = {0};
        DWORD done = 0;
        // The sector size is the last field read from this record, so a short answer is refused.
        // Zero is refused too, as it is the divisor for the block count below.
        if (!file->deviceIoControl(kGetDriveGeometry, nullptr, 0, geometry, sizeof geometry, &done, nullptr) ||
            done < sizeof geometry || le32(geometry + 20) == 0)
            return NativeVolumePtr();
        uint64_t bytesPerBlock = le32(geometry + 20);
        uint64_t length = 0;
        uint8_t info[144] = {0};
        // The extended record has the length at offset 16, the older one at offset 8, hence the
        // minimum of 24 and 16 returned bytes. When both calls fail the length stays 0, which
        // gives a block count of 0, "unknown", and the size step excludes the volume.
        if (file->deviceIoControl(kGetPartitionInfoEx, nullptr, 0, info, sizeof info, &done, nullptr) && done >= 24)
            length = le64(info + 16);
        else if (file->deviceIoControl(kGetPartitionInfo, nullptr, 0, info, 32, &done, nullptr) && done >= 16)
            length = le64(info + 8);
        NativeUnplacedVolume* volume = new NativeUnplacedVolume;
        volume->file_ = file;
        volume->root_ = std::string(1, letter) + ":\\";
        volume->bytesPerBlock_ = bytesPerBlock;
        // The division drops an incomplete last block: 1,000,000 bytes in blocks of 512 give 1953
        // blocks, and the last 64 bytes are not counted.
        volume->blockCount_ = length / bytesPerBlock;
        return NativeVolumePtr(volume);
    }
    std::string getRoot() override { return root_; }
    bool getExtents(std::vector<BlockDeviceNtVolume::Extent>& extents) override {
        extents.clear();
        return false;
    }
    uint64_t getBytesPerBlock() override { return bytesPerBlock_; }
    uint64_t getBlockCount() override { return blockCount_; }
    bool readBlocks(uint64_t block, uint32_t count, void* buffer) override {
        if (block + count > blockCount_) return false;
        // Here a nonzero result of the NoThrow calls means failure, the reverse of
        // deviceIoControl() above. A read that succeeds but delivers fewer bytes than wanted also
        // counts as failed.
        if (file_->seekNoThrow(static_cast<int64_t>(block * bytesPerBlock_), FILE_BEGIN, nullptr)) return false;
        DWORD want = static_cast<DWORD>(count * bytesPerBlock_), done = 0;
        return !file_->readNoThrow(want, buffer, &done) && done == want;
    }

private:
    Core::CountedPtr<Win32::Win32File> file_;
    std::string root_;
    uint64_t bytesPerBlock_ = 0, blockCount_ = 0;
};

// A Windows 9x drive letter that the DOS drive map does not place: only its size and its
// sectors can tell which volume it is.
class NativeDosDrive : public NativeVolume {
public:
    explicit NativeDosDrive(Core::CountedPtr<BlockDeviceDosDrive> drive) : drive_(drive) {}
    std::string getRoot() override { return drive_->getVolumePath(); }
    bool getExtents(std::vector<BlockDeviceNtVolume::Extent>& extents) override {
        extents.clear();
        return false;
    }
    uint64_t getBytesPerBlock() override { return drive_->getBytesPerBlock(); }
    uint64_t getBlockCount() override { return drive_->getBlockCount(); }
    bool readBlocks(uint64_t block, uint32_t count, void* buffer) override {
        return readDevice(drive_, block, count, buffer);
    }

private:
    Core::CountedPtr<BlockDeviceDosDrive> drive_;
};

// Local letters from C: on; 2 and 3 are the types of non-removable local drives.
void loadDosDrives(std::vector<NativeVolumePtr>& natives) {
    const VolumeLetterMap& map = getVolumeLetterMap();
    DWORD drives = GetLogicalDrives();
    // Index 2 is C:, and the same index is the letter's bit in the drive mask. Letters that the
    // drive map places are left out here.
    for (uint32_t i = 2; i < 26; ++i) {
        std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        if (!(drives & (1u << i)) || map.placesRoot(root)) continue;
        int type = getDriveType(i);
        if (type != 2 && type != 3) continue;
        Core::CountedPtr<BlockDeviceDosDrive> drive = BlockDeviceDosDrive::make(i);
        // A drive without a block count could never pass the size step, so it is not added.
        if (drive && drive->getBlockCount() != 0) natives.push_back(NativeVolumePtr(new NativeDosDrive(drive)));
    }
}

}  // namespace

NativeVolume::~NativeVolume() {}

// Rows are natives and columns are candidates, in the order given; the returned letters rely on
// that column order.
VolumeMatch::VolumeMatch(const std::vector<NativeVolumePtr>& natives, const std::vector<VolumeCandidate>& candidates)
    : natives_(natives), candidates_(candidates),
      states_(natives.size(), std::vector<State>(candidates.size(), Possible)) {}

// On Windows 9x only letters outside the drive map are returned; on NT the volumes with a path
// come first, then the remaining letters. On neither the list is empty.
std::vector<NativeVolumePtr> VolumeMatch::loadNativeBlockDevices() {
    VARNO_TRACE("VolumeMatch", "loadNativeBlockDevices");
    std::vector<NativeVolumePtr> natives;
    if (Win32::isWindows9x()) loadDosDrives(natives);
    if (!Win32::isWindowsNT()) return natives;
    BlockDeviceNtVolumeManager volumes;
    for (uint32_t i = 0; i < volumes.getBlockDeviceNtVolumeCount(); ++i)
        if (!volumes.getBlockDeviceNtVolume(i)->getVolumePath().empty())
            natives.push_back(NativeVolumePtr(new NativeNtVolume(volumes.getBlockDeviceNtVolume(i))));
    DWORD drives = GetLogicalDrives();
    for (int i = 2; i < 26; ++i) {
        char letter = static_cast<char>('A' + i);
        // A letter the manager already knows is skipped, otherwise the same volume would stand in
        // two rows.
        if (!(drives & (1u << i)) || volumes.findBlockDevice(std::string(1, letter) + ":\\")) continue;
        NativeVolumePtr volume = NativeUnplacedVolume::make(letter);
        if (volume) natives.push_back(volume);
    }
    return natives;
}

// Example: D: has no known extents and 2048 blocks, and three candidates have 2048, 2048 and 4096
// blocks of the same size. The size step makes the first two Partial and excludes the third. If
// only the first has the same leading blocks, it alone becomes Compared, survives the split reads
// and is given D:.
std::vector<std::string> VolumeMatch::run() {
    VARNO_TRACE("VolumeMatch", "run");
    matchOnDriveLetter();
    matchExtents();
    matchOnBlockDeviceInformation();
    matchOnBlockCompare(Normal);
    matchOnBlockCompare(Split);
    convertPartialMatchedToFullyMatched();
    return generateMatchedSet();
}

bool VolumeMatch::nativeFullyMatched(size_t n) const {
    for (State s : states_[n])
        if (s == Fully) return true;
    return false;
}

bool VolumeMatch::candidateFullyMatched(size_t c) const {
    for (const auto& row : states_)
        if (row[c] == Fully) return true;
    return false;
}

// A volume has one letter and a letter one volume: a full match closes both.
void VolumeMatch::setFully(size_t n, size_t c) {
    for (size_t i = 0; i < candidates_.size(); ++i) states_[n][i] = Excluded;
    for (auto& row : states_) row[c] = Excluded;
    // Must come last, as both loops above pass over this cell. In a table of three by three, a
    // call with (1, 2) excludes row 1 and column 2, then restores this one cell; the other four
    // cells keep their state.
    states_[n][c] = Fully;
}

void VolumeMatch::matchOnDriveLetter() {
    VARNO_TRACE("VolumeMatch", "matchOnDriveLetter");
    for (size_t c = 0; c < candidates_.size(); ++c) {
        std::string letter = candidates_[c].node->getVolumePath();
        if (letter.empty()) continue;
        bool matched = false;
        // The roots are compared as exact text. A second candidate with the same letter finds the
        // row already closed by setFully(), so its whole column is excluded below.
        for (size_t n = 0; n < natives_.size() && !matched; ++n)
            if (states_[n][c] != Excluded && natives_[n]->getRoot() == letter) {
                setFully(n, c);
                matched = true;
            }
        // The system gives the volume its letter (a Windows 9x drive map entry is no native
        // volume): no other letter is it.
        if (!matched)
            for (auto& row : states_) row[c] = Excluded;
    }
}

void VolumeMatch::matchExtents() {
    VARNO_TRACE("VolumeMatch", "matchExtents");
    for (size_t n = 0; n < natives_.size(); ++n) {
        std::vector<BlockDeviceNtVolume::Extent> extents;
        // Rows without extents are passed over untouched and stay open for the size step. A row
        // with extents ends up either matched or wholly excluded, so it is never matched by size.
        if (nativeFullyMatched(n) || !natives_[n]->getExtents(extents)) continue;
        for (size_t c = 0; c < candidates_.size(); ++c) {
            if (states_[n][c] != Possible) continue;
            bool same = sameExtents(extents, candidates_[c].node);
            if (same) {
                setFully(n, c);
                break;
            }
            // Where the system places the volume is certain: any other place is not it.
            states_[n][c] = Excluded;
        }
    }
}

// Extents are compared pair by pair in list order, so the same pieces in another order are
// different. Two empty lists would be equal; the callers avoid this by going on only when
// getExtents() returned true.
bool VolumeMatch::sameExtents(const std::vector<BlockDeviceNtVolume::Extent>& extents, const PartitionNodePtr& node) {
    BlockDevicePtr device = node->getBlockDevice();
    std::vector<DiskExtentInfo> theirs = device ? device->getExtents() : std::vector<DiskExtentInfo>();
    bool same = theirs.size() == extents.size();
    for (size_t i = 0; same && i < extents.size(); ++i)
        same = theirs[i].hasDriveNumber && theirs[i].driveNumber == extents[i].diskNumber &&
               theirs[i].startBlock == extents[i].start && theirs[i].blockCount == extents[i].count;
    return same;
}

// Meant to follow run(): it skips natives that are fully matched but accepts those whose row was
// excluded throughout. It changes no state; `used` alone keeps one volume from being given to two
// disks. The result has one entry per disk, empty where no volume fits.
std::vector<std::string> VolumeMatch::matchDirectoryToDirectDisk(const std::vector<VolumeCandidate>& disks) {
    VARNO_TRACE("VolumeMatch", "matchDirectoryToDirectDisk");
    std::vector<std::string> letters(disks.size());
    std::vector<bool> used(natives_.size(), false);
    for (size_t d = 0; d < disks.size(); ++d)
        for (size_t n = 0; n < natives_.size(); ++n) {
            std::vector<BlockDeviceNtVolume::Extent> extents;
            if (used[n] || nativeFullyMatched(n) || !natives_[n]->getExtents(extents) || extents.size() != 1 ||
                extents[0].start != 0 || !sameExtents(extents, disks[d].node))
                continue;
            used[n] = true;
            letters[d] = natives_[n]->getRoot();
            break;
        }
    return letters;
}

void VolumeMatch::matchOnBlockDeviceInformation() {
    VARNO_TRACE("VolumeMatch", "matchOnBlockDeviceInformation");
    for (size_t n = 0; n < natives_.size(); ++n)
        for (size_t c = 0; c < candidates_.size(); ++c) {
            if (states_[n][c] != Possible) continue;
            BlockDevicePtr device = candidates_[c].node->getBlockDevice();
            // Both the block size and the count must agree, not just the capacity: 1000 blocks of
            // 512 bytes and 125 blocks of 4096 bytes hold the same 512,000 bytes but do not match.
            // sameBlocks() relies on this, since it sizes both buffers by the native's block size.
            // A missing device or an unknown size excludes the pair.
            bool same = device && natives_[n]->getBlockCount() != 0 &&
                        device->getBytesPerBlock() == natives_[n]->getBytesPerBlock() &&
                        device->getBlockCount() == natives_[n]->getBlockCount();
            states_[n][c] = same ? Partial : Excluded;
        }
}

// Needs a candidate with a device, which holds for pairs that passed the size step. A failed read
// on either side counts as a difference.
bool VolumeMatch::sameBlocks(size_t n, size_t c, uint64_t block, uint32_t count) {
    size_t bytes = static_cast<size_t>(count * natives_[n]->getBytesPerBlock());
    std::vector<uint8_t> mine(bytes), theirs(bytes);
    return natives_[n]->readBlocks(block, count, mine.data()) &&
           readDevice(candidates_[c].node->getBlockDevice(), block, count, theirs.data()) && mine == theirs;
}

// "Normal" reads the first blocks, where the boot sector and file-system tables lie; "split"
// reads a few blocks spread over the volume, for copies that differ only further in.
void VolumeMatch::matchOnBlockCompare(CompareMode mode) {
    VARNO_TRACE("VolumeMatch", mode == Normal ? "matchOnBlockCompare normal" : "matchOnBlockCompare split");
    for (size_t n = 0; n < natives_.size(); ++n)
        for (size_t c = 0; c < candidates_.size(); ++c) {
            // Split takes up only pairs that Normal left as Compared, so it does nothing unless
            // Normal ran first.
            State wanted = mode == Normal ? Partial : Compared;
            if (states_[n][c] != wanted) continue;
            uint64_t count = natives_[n]->getBlockCount();
            bool same = true;
            if (mode == Normal) {
                // A volume shorter than the limit is read whole: with 10 blocks, 10 are compared
                // instead of 16.
                same = sameBlocks(n, c, 0, static_cast<uint32_t>(count < kNormalCompareBlocks ? count : kNormalCompareBlocks));
            } else {
                for (uint32_t p = 1; same && p <= kSplitComparePoints; ++p)
                    same = sameBlocks(n, c, count * p / (kSplitComparePoints + 1), 1);
            }
            states_[n][c] = same ? Compared : Excluded;
        }
}

// A letter with exactly one compared volume that no other letter claims is that volume.
void VolumeMatch::convertPartialMatchedToFullyMatched() {
    VARNO_TRACE("VolumeMatch", "convertPartialMatchedToFullyMatched");
    for (size_t n = 0; n < natives_.size(); ++n) {
        size_t found = candidates_.size(), hits = 0;
        for (size_t c = 0; c < candidates_.size(); ++c)
            if (states_[n][c] == Compared) {
                found = c;
                ++hits;
            }
        // No compared candidate, or several, leaves the letter open. Two identical copies of a
        // volume therefore get no letter, rather than a guessed one.
        if (hits != 1) continue;
        size_t claims = 0;
        for (const auto& row : states_)
            if (row[found] == Compared) ++claims;
        // The count includes this row, so 1 means that no other letter competes. setFully() then
        // removes no other Compared pair from the row or column, and the order in which natives
        // are visited does not change the outcome.
        if (claims == 1 && !candidateFullyMatched(found)) setFully(n, found);
    }
}

// setFully() leaves at most one Fully per column, so no letter overwrites another. A candidate
// whose best state is Compared gets an empty string.
std::vector<std::string> VolumeMatch::generateMatchedSet() const {
    std::vector<std::string> letters(candidates_.size());
    for (size_t n = 0; n < natives_.size(); ++n)
        for (size_t c = 0; c < candidates_.size(); ++c)
            if (states_[n][c] == Fully) letters[c] = natives_[n]->getRoot();
    return letters;
}

}  // namespace Disk
}  // namespace Varno
