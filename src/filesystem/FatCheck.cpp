/*
 * Checks a mounted FAT volume by giving every chain it walks an owner, then mends part of what it
 * found. run() compares the boot sectors and table copies, walks the root's chain and descends
 * through the directories, where walkChain stamps each cluster in owner_ with its entry's number.
 * Once the tree is done, a sweep of the table finds clusters in use that got no stamp. repair()
 * does not look again: it works from nodes_, sizeFixes_, owner_ and the lost count that run()
 * left, so it must follow run() on a volume that has not changed since.
 */
#include "filesystem/FatCheck.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "core/TraceStack.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FatNames.h"

namespace Varno {
namespace Filesystem {

namespace {

// Bounds the recursion of scanDirectory. The root is depth 0 and the deepest directory scanned is
// depth 63; one that would be at 64 is reported instead.
const int kMaxDepth = 64;

// Makes the 11 raw name bytes printable for messages: "README  TXT" becomes "README.TXT", and a
// name with a blank extension gets no dot. Bytes from 0x80 up pass through unconverted, so the
// text is in the volume's code page.
std::string shortNameText(const uint8_t* slot) {
    std::string base(reinterpret_cast<const char*>(slot), 8), ext(reinterpret_cast<const char*>(slot) + 8, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    std::string name = ext.empty() ? base : base + "." + ext;
    std::string out;
    for (char ch : name) {
        unsigned char u = static_cast<unsigned char>(ch);
        // A control byte would garble a one-line message, so it is written as an escape: 0x1F
        // gives "\x1f", the high four bits picking the first digit and the low four the second.
        if (u < 0x20 || u == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The short-name rules: no control bytes or characters that no system allows, no leading
// blank, and a blank ends each part (code-page characters past a blank are let pass, as other
// checkers let them: their meaning depends on the code page).
bool badShortName(const uint8_t* slot) {
    static const char kForbidden[] = "*?<>|\"\\/:";
    for (int i = 0; i < 11; ++i) {
        uint8_t c = slot[i];
        // 0x05 is let pass in the first position alone, where FAT uses it for a name that really
        // starts with 0xE5, the value that otherwise marks a deleted slot.
        if ((c < 0x20 && !(i == 0 && c == 0x05)) || c == 0x7F) return true;
        if (c != 0 && std::strchr(kForbidden, c)) return true;
    }
    if (slot[0] == ' ') return true;
    // Name (bytes 0 to 7) and extension (8 to 10) are padded separately, so the blank flag starts
    // afresh for the second part. "AB C    TXT" is bad because C follows a blank; "AB      TXT" is
    // fine.
    for (int part = 0; part < 2; ++part) {
        int from = part == 0 ? 0 : 8, to = part == 0 ? 8 : 11;
        bool blank = false;
        for (int i = from; i < to; ++i) {
            if (slot[i] == ' ')
                blank = true;
            else if (blank && slot[i] < 0x80)
                return true;
        }
    }
    return false;
}

}  // namespace

const std::vector<std::string>& FatCheck::run() {
    VARNO_TRACE("FatCheck", "run");
    // A second run() starts from empty lists; otherwise owner numbers, which are positions in
    // nodes_, would point at entries of the earlier run.
    problems_.clear();
    damaged_.clear();
    nodes_.clear();
    chainClusters_.clear();
    sizeFixes_.clear();
    // Data clusters are numbered from 2, so 100 clusters end at number 101 and the tables below
    // get 102 places. They are indexed by cluster number directly, with places 0 and 1 unused.
    uint32_t maxCluster = static_cast<uint32_t>(fs_.getClusterCount() + 1);
    owner_.assign(static_cast<size_t>(maxCluster) + 1, 0);
    listedDirectory_.assign(static_cast<size_t>(maxCluster) + 1, false);
    checkBootSectors();
    checkTableCopies();
    // The fixed root has no first cluster, hence no chain to walk.
    uint32_t root = fs_.rootDirectoryCluster();
    // The root's chain is marked before the scan, because scanDirectory goes from one cluster to
    // the next only while both have the same owner.
    walkChain(root, kRootOwner, "/", 0);
    // With the root listed, a directory entry that points back to it is reported as met twice and
    // is not scanned again.
    if (fs_.isDataCluster(root)) listedDirectory_[root] = true;
    scanDirectory(root, 0, "", 0);
    // Has to come last: a cluster counts as lost when no walk has claimed it, which is known only
    // after the whole tree is scanned.
    checkLostClusters();
    return problems_;
}

void FatCheck::checkBootSectors() {
    const FatBpb& bpb = fs_.bpb();
    const uint8_t* d = bpb.data();
    bool fat32 = fs_.getFatType() == FatType::Fat32;
    // Bit 0 of the byte after the drive number is the dirty flag. FAT32 keeps that pair of bytes
    // at another offset, since its longer parameter block pushes them back.
    if (d[fat32 ? Bpb::Drive32 + 1 : Bpb::Drive + 1] & 1) problem("boot sector: the dirty flag is set");
    if (!fat32) return;
    std::vector<uint8_t> block(static_cast<size_t>(fs_.bytesPerSector()));
    fs_.readSectors(0, 1, block.data(), true);
    // The copy in memory is the one the volume is being read through, so a difference means that
    // sector 0 itself is not in use. The return also skips the backup and FSInfo checks.
    if (std::memcmp(block.data(), d, FatBpb::kSize) != 0) {
        problem("boot sector: sector 0 is damaged; the volume was read through its backup");
        return;
    }
    uint32_t backup = bpb.backupBootSector();
    // 0 and 0xFFFF mean that there is no backup, and a number outside the reserved area cannot be
    // one. Such values are passed over without a problem line.
    if (backup != 0 && backup != 0xFFFF && backup < bpb.reservedSectorCount()) {
        fs_.readSectors(backup, 1, block.data(), true);
        if (std::memcmp(block.data(), d, FatBpb::kSize) != 0)
            problem("boot sector: the backup in sector " + std::to_string(backup) + " differs from sector 0");
    }
    uint32_t info = bpb.fsInfoSector();
    if (info == 0 || info == 0xFFFF || info >= bpb.reservedSectorCount()) return;
    fs_.readSectors(info, 1, block.data(), true);
    if (le32(block.data() + FsInfo::LeadSignature) != FsInfo::kLead ||
        le32(block.data() + FsInfo::StructSignature) != FsInfo::kStruct ||
        le32(block.data() + FsInfo::TrailSignature) != FsInfo::kTrail)
        problem("FSInfo sector " + std::to_string(info) + ": bad signatures");
}

void FatCheck::checkTableCopies() {
    const FatBpb& bpb = fs_.bpb();
    uint32_t copies = bpb.fatCount();
    uint64_t spf = bpb.sectorsPerFat();
    uint64_t bps = fs_.bytesPerSector();
    uint64_t bits = fatBits(fs_.getFatType());
    // The entries of the clusters that exist; the rest of the last sector is nobody's.
    uint64_t bytes = ((fs_.getClusterCount() + 2) * bits + 7) / 8;
    // Only sectors holding entries of existing clusters are compared. With FAT12, 2847 clusters
    // and 512-byte sectors, 2849 entries of 12 bits take 4274 bytes, hence 9 sectors.
    uint64_t sectors = std::min<uint64_t>(spf, (bytes + bps - 1) / bps);
    std::vector<uint8_t> first(static_cast<size_t>(bps)), other(static_cast<size_t>(bps));
    for (uint32_t k = 1; k < copies; ++k) {
        for (uint64_t s = 0; s < sectors; ++s) {
            fs_.readSectors(bpb.reservedSectorCount() + s, 1, first.data(), true);
            fs_.readSectors(bpb.reservedSectorCount() + k * spf + s, 1, other.data(), true);
            // The last sector is compared only as far as its entries go: in the 4274-byte example,
            // sector 8 starts at byte 4096 and 178 bytes count. The bound on s keeps the
            // subtraction from wrapping.
            size_t n = static_cast<size_t>(std::min<uint64_t>(bps, bytes - s * bps));
            if (std::memcmp(first.data(), other.data(), n) != 0) {
                problem("allocation table copy " + std::to_string(k + 1) + " differs from the first (sector " +
                        std::to_string(s) + ")");
                tablesDiffer_ = true;
                // Leaves the sector loop only, so a copy gives one line, for its first differing
                // sector, and the next copy is still compared.
                break;
            }
        }
    }
}

// Follows the table from `first`, stamping clusters until an end mark or a fault. The loop must
// finish even on a damaged table, since each round either stamps an unowned cluster or stops. The
// result counts the clusters stamped here, including one whose own entry turns out to be free or
// out of range.
uint64_t FatCheck::walkChain(uint32_t first, uint32_t owner, const std::string& path, uint64_t) {
    if (first == 0) return 0;
    if (!fs_.isDataCluster(first)) {
        problem(path + ": first cluster " + std::to_string(first) + " is outside the data area");
        return 0;
    }
    uint64_t count = 0;
    uint32_t c = first;
    stoppedShared_ = false;
    for (;;) {
        // Testing the stamp before setting it tells the two cases apart: the same owner means the
        // chain came back to itself, another owner means a cross-link. The cluster stays with
        // whoever reached it first.
        uint32_t& mark = owner_[c];
        if (mark != 0) {
            stoppedShared_ = true;
            damaged_.push_back({c, mark == owner ? Damage::Loop : Damage::CrossLinked});
            if (mark == owner)
                problem(path + ": the chain loops back to cluster " + std::to_string(c));
            else
                problem(path + ": cross-linked with " +
                        (mark == kRootOwner ? std::string("the root directory") : nodes_[mark - 1].path) +
                        " at cluster " + std::to_string(c));
            break;
        }
        mark = owner;
        ++count;
        uint32_t next = fs_.getFat(c);
        if (next == 0) {
            damaged_.push_back({c, Damage::IntoFree});
            problem(path + ": the chain contains free cluster " + std::to_string(c));
            break;
        }
        // The end mark is tested before the range, because its value also lies outside the data
        // clusters and would otherwise be reported as a bad link.
        if (fs_.isEndOfChain(next)) break;
        if (fs_.isBadCluster(next)) {
            damaged_.push_back({c, Damage::OutOfRange});
            problem(path + ": the chain runs into a bad cluster after cluster " + std::to_string(c));
            break;
        }
        if (!fs_.isDataCluster(next)) {
            damaged_.push_back({c, Damage::OutOfRange});
            problem(path + ": cluster " + std::to_string(c) + " links to " + std::to_string(next) +
                    ", outside the data area");
            break;
        }
        c = next;
    }
    return count;
}

void FatCheck::scanDirectory(uint32_t cluster, uint32_t parentCluster, const std::string& path, int depth) {
    // The long-name and end-mark state lives in the object, not in Scan, so it is reset for each
    // directory. This works because subdirectories are queued and scanned only after this
    // directory's slots are finished.
    afterEndReported_ = false;
    lfnOpen_ = false;
    const bool isRoot = depth == 0;
    Scan scan{cluster, parentCluster, path, isRoot, {}, false};
    size_t index = 0;
    std::vector<uint8_t> block(static_cast<size_t>(fs_.getBytesPerCluster()));
    // The blocks as the block map lays them out. Where they are clusters, the check follows the
    // table itself, one cluster at a time and bounded, while the chain stays this directory's own
    // (walkChain marked it): a cross-link ends it, a loop runs to the bound.
    std::vector<uint32_t> chain(1, cluster);
    size_t blockIndex = 0;
    for (uint64_t steps = 0;;) {
        FatFilesystem::DirectoryBlock where = fs_.directoryBlock(isRoot, chain, blockIndex);
        if (!where.exists()) break;
        if (where.cluster != 0 && (!fs_.isDataCluster(where.cluster) || steps++ > fs_.getClusterCount())) break;
        fs_.readSectors(where.sector, where.sectors, block.data(), true);
        // Each slot's sector is found from the block it lies in.
        scanSlots(scan, block.data(), where.slots, where.sector, index);
        // The slot number runs on across blocks, so that only the first two slots of the
        // directory, not of each cluster, are expected to be the dot entries.
        index += where.slots;
        // The fixed root has no clusters and moves on by block number. For a cluster chain,
        // blockIndex stays 0 and the one-element `chain` is replaced by the next cluster.
        if (where.cluster == 0) {
            ++blockIndex;
            continue;
        }
        uint32_t next = fs_.getFat(where.cluster);
        // The range test must stay ahead of the owner test: `next` is an index into owner_, and a
        // damaged link may lie far beyond its end.
        if (fs_.isEndOfChain(next) || !fs_.isDataCluster(next) || owner_[next] != owner_[where.cluster]) break;
        chain.assign(1, next);
    }
    if (lfnOpen_) problem(path + "/: long-name slots without their short entry at the end");
    lfnOpen_ = false;
    for (const Node& sub : scan.subdirectories) {
        if (depth + 1 >= kMaxDepth) {
            problem(sub.path + ": directories nested too deeply");
            continue;
        }
        // The path is passed by reference and kept so in the child's Scan. It belongs to
        // scan.subdirectories, which must not change while this loop runs.
        scanDirectory(sub.first, cluster, sub.path, depth + 1);
    }
}

// Gives each slot its place on the device, which fixSizes later uses to rewrite it. With 512-byte
// sectors, slot 20 starts at byte 640: one sector into the block, offset 128.
void FatCheck::scanSlots(Scan& scan, const uint8_t* slots, size_t count, uint64_t sector, size_t firstIndex) {
    uint64_t bps = fs_.bytesPerSector();
    for (size_t k = 0; k < count; ++k)
        checkSlot(scan, slots + k * Dir::Size, firstIndex + k, sector + (k * Dir::Size) / bps,
                  static_cast<uint32_t>((k * Dir::Size) % bps));
}

// Sorts a slot by kind, and the order of the tests matters: end mark, deleted, long name, volume
// label, dot entry, then ordinary entry. Only an ordinary entry becomes a Node and has its chain
// walked.
void FatCheck::checkSlot(Scan& scan, const uint8_t* slot, size_t index, uint64_t slotSector, uint32_t slotOffset) {
    const std::string& path = scan.path;
    uint8_t attributes = slot[Dir::Attributes];
    // Slots after the end mark are nobody's, but some readers still take them: one there is
    // damage.
    if (scan.ended) {
        if (slot[0] != Dir::kEnd && !afterEndReported_) {
            problem(path + "/: an entry after the end of the directory (slot " + std::to_string(index) + ")");
            afterEndReported_ = true;
        }
        return;
    }
    if (slot[0] == Dir::kEnd) {
        scan.ended = true;
        return;
    }
    // A long-name slot has the volume-label bit set too, so it must be recognised before the label
    // test below, which would drop it.
    bool longSlot = (attributes & Dir::LongNameMask) == Dir::LongNameMask;
    if (slot[0] == Dir::kDeleted) {
        // Deleting a file marks its long slots as well, so a live run that ends in a deleted short
        // entry is odd and is reported. A deleted long slot just closes the run.
        if (lfnOpen_ && !longSlot) problem(path + "/: long-name slots end in a deleted entry");
        lfnOpen_ = false;
        return;
    }
    if (longSlot) {
        checkLongNameSlot(path, slot, index);
        return;
    }
    std::string entryPath = path + "/" + shortNameText(slot);
    if (lfnOpen_) {
        // Long slots are stored with the highest number first, so a complete run of 3, 2, 1 leaves
        // 1 here. Any other value means that the lower-numbered slots are missing.
        if (lfnExpect_ != 1)
            problem(entryPath + ": its long name is incomplete");
        else if (shortNameChecksum(slot) != lfnChecksum_)
            problem(entryPath + ": its long name's checksum does not match");
        lfnOpen_ = false;
    }
    if (attributes & Dir::VolumeLabelBit) {
        if (!scan.isRoot && !(attributes & Dir::Directory)) problem(entryPath + ": a volume label outside the root");
        return;
    }
    if (isDotSlot(scan, slot, index, entryPath)) return;
    if (badShortName(slot)) problem(entryPath + ": a short name that no system allows");
    Node node;
    node.directory = scan.cluster;
    node.slotSector = slotSector;
    node.slotOffset = slotOffset;
    node.first = fs_.slotCluster(slot);
    node.size = le32(slot + Dir::FileSize);
    node.isDirectory = (attributes & Dir::Directory) != 0;
    node.path = entryPath;
    // The node goes in before its chain is walked: both check methods take nodes_.size() as the
    // owner number, that is, this entry's index plus 1, which leaves 0 for clusters without an
    // owner.
    nodes_.push_back(node);
    if (node.isDirectory)
        checkDirectoryNode(scan, node);
    else
        checkFileNode(node);
}

// Follows one run of long slots down to number 1. The slot flagged kLast opens the run and fixes
// its checksum; each later one must be one lower and carry the same checksum. A slot that breaks
// the run closes it, so the short entry after it is then checked as if it had no long name.
void FatCheck::checkLongNameSlot(const std::string& path, const uint8_t* slot, size_t index) {
    int sequence = slot[Lfn::Sequence] & 0x1F;
    if (slot[Lfn::Sequence] & Lfn::kLast) {
        if (lfnOpen_) problem(path + "/: long-name slots without their short entry");
        lfnOpen_ = true;
        lfnChecksum_ = slot[Lfn::Checksum];
    } else if (!lfnOpen_ || sequence != lfnExpect_ - 1 || slot[Lfn::Checksum] != lfnChecksum_) {
        problem(path + "/: long-name slot " + std::to_string(index) + " out of its sequence");
        lfnOpen_ = false;
        return;
    }
    lfnExpect_ = sequence;
    // Number 0 right after slot 1 passes the one-lower test, as does a kLast slot numbered 0, so
    // it is caught separately.
    if (sequence == 0) {
        problem(path + "/: long-name slot " + std::to_string(index) + " numbered 0");
        lfnOpen_ = false;
    }
}

bool FatCheck::isDotSlot(const Scan& scan, const uint8_t* slot, size_t index, const std::string& entryPath) {
    const std::string& path = scan.path;
    uint32_t first = fs_.slotCluster(slot);
    bool dot = std::memcmp(slot, ".          ", 11) == 0;
    bool dotDot = std::memcmp(slot, "..         ", 11) == 0;
    // Misplaced dot entries are reported, but true is still returned: recorded as ordinary
    // directories, they would lead back into ones already being scanned.
    if (scan.isRoot || index >= 2) {
        if (dot || dotDot) problem(entryPath + ": a dot entry out of place");
        return dot || dotDot;
    }
    // A subdirectory starts with "." (itself) and ".." (its parent, 0 for the root).
    if (index == 0 && !dot) problem(path + "/: the first entry is not \".\"");
    if (index == 1 && !dotDot) problem(path + "/: the second entry is not \"..\"");
    if (index == 0 && dot && first != scan.cluster)
        problem(path + "/.: points to cluster " + std::to_string(first) + ", not to its directory");
    uint32_t root = fs_.rootDirectoryCluster();
    // The ".." of a directory directly below the root holds 0 even on FAT32, where the root has a
    // cluster of its own. With the root at cluster 2, a parent of 2 is therefore expected as 0,
    // and the test below accepts a stored 2 as well.
    uint32_t parent = scan.parentCluster == root ? 0 : scan.parentCluster;
    if (index == 1 && dotDot && first != parent && !(parent == 0 && first == root))
        problem(path + "/..: points to cluster " + std::to_string(first) + ", not to the parent");
    return dot || dotDot;
}

void FatCheck::checkDirectoryNode(Scan& scan, const Node& node) {
    uint32_t id = static_cast<uint32_t>(nodes_.size());
    if (node.size != 0) problem(node.path + ": a directory with a size");
    if (!fs_.isDataCluster(node.first)) {
        problem(node.path + ": a directory that starts at cluster " + std::to_string(node.first));
        // Every way out of the two node checks adds one element, so that chainClusters_ stays in
        // step with nodes_.
        chainClusters_.push_back(0);
        return;
    }
    // Ends cycles: a start cluster is queued for scanning once at most, so a directory that
    // contains its own ancestor cannot make the recursion endless.
    if (listedDirectory_[node.first]) {
        problem(node.path + ": a directory met twice (a cycle or a cross-link)");
        chainClusters_.push_back(0);
        return;
    }
    listedDirectory_[node.first] = true;
    chainClusters_.push_back(static_cast<uint32_t>(walkChain(node.first, id, node.path, 0)));
    scan.subdirectories.push_back(node);
}

void FatCheck::checkFileNode(const Node& node) {
    uint32_t id = static_cast<uint32_t>(nodes_.size());
    uint64_t bpc = fs_.getBytesPerCluster();
    // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters need 2, and an empty file
    // needs 0. The size comes from a 32-bit field, so the 64-bit sum cannot overflow.
    uint64_t need = (node.size + bpc - 1) / bpc;
    size_t before = problems_.size();
    uint64_t own = walkChain(node.first, id, node.path, need);
    chainClusters_.push_back(static_cast<uint32_t>(own));
    if (own != need) {
        // A chain that is too long gets no second line when walkChain has already reported a fault
        // in it. One that is too short is always reported, since the missing bytes are news of
        // their own.
        if (problems_.size() == before || own < need)
            problem(node.path + ": size " + std::to_string(node.size) + " bytes, but the chain holds " +
                    std::to_string(own * bpc) + " bytes");
        // Past a cross-link or a loop the clusters may still be this file's: its size is then
        // left alone.
        if (!stoppedShared_) sizeFixes_.push_back({nodes_.size() - 1, own});
    }
}

void FatCheck::checkLostClusters() {
    uint32_t maxCluster = static_cast<uint32_t>(fs_.getClusterCount() + 1);
    lostClusters_ = 0;
    freeClusters_ = 0;
    for (uint32_t c = 2; c <= maxCluster; ++c) {
        uint32_t v = fs_.getFat(c);
        if (v == 0) {
            ++freeClusters_;
            continue;
        }
        if (fs_.isBadCluster(v) || owner_[c] != 0) continue;
        ++lostClusters_;
        damaged_.push_back({c, Damage::Lost});
    }
    if (lostClusters_) problem(std::to_string(lostClusters_) + " lost clusters: in use, but in no file's chain");
    if (fs_.getFatType() != FatType::Fat32) return;
    const FatBpb& bpb = fs_.bpb();
    uint32_t info = bpb.fsInfoSector();
    if (info == 0 || info == 0xFFFF || info >= bpb.reservedSectorCount()) return;
    std::vector<uint8_t> block(static_cast<size_t>(fs_.bytesPerSector()));
    fs_.readSectors(info, 1, block.data(), true);
    uint32_t recorded = le32(block.data() + FsInfo::FreeCount);
    // 0xFFFFFFFF means that the count is unknown. Lost clusters may or may not have been counted
    // as free when it was written, so with 1000 free and 5 lost both 1000 and 1005 are accepted.
    if (recorded != 0xFFFFFFFFu && recorded != freeClusters_ + lostClusters_ && recorded != freeClusters_) {
        problem("FSInfo: " + std::to_string(recorded) + " free clusters recorded, " + std::to_string(freeClusters_) +
                " free");
        fsInfoWrong_ = true;
    }
}

// The table copies are levelled before the other steps edit the table, and the free count comes
// last because fixSizes changes the number of free clusters.
std::vector<std::string> FatCheck::repair() {
    VARNO_TRACE("FatCheck", "repair");
    std::vector<std::string> done;
    makeTableCopiesEqual(done);
    fixSizes(done);
    saveLostChains(done);
    fixFreeCount(done);
    return done;
}

void FatCheck::makeTableCopiesEqual(std::vector<std::string>& done) {
    if (!tablesDiffer_) return;
    const FatBpb& bpb = fs_.bpb();
    // The first copy is the one every reader here used; the others follow it.
    uint64_t spf = bpb.sectorsPerFat();
    // Copies whole tables, including the part past the last cluster that checkTableCopies ignores.
    // The cached table windows are flushed first, because the copying goes by sector and not
    // through getFat.
    std::vector<uint8_t> block(static_cast<size_t>(fs_.bytesPerSector()));
    fs_.flushFatWindows();
    for (uint32_t k = 1; k < bpb.fatCount(); ++k)
        for (uint64_t s = 0; s < spf; ++s) {
            fs_.readSectors(bpb.reservedSectorCount() + s, 1, block.data(), true);
            fs_.writeSectors(bpb.reservedSectorCount() + k * spf + s, 1, block.data(), true);
        }
    done.push_back("allocation table copies made equal to the first");
}

void FatCheck::fixSizes(std::vector<std::string>& done) {
    uint64_t bpc = fs_.getBytesPerCluster();
    for (const SizeFix& fix : sizeFixes_) {
        const Node& node = nodes_[fix.node];
        uint64_t need = (node.size + bpc - 1) / bpc;
        std::vector<uint8_t> sector(static_cast<size_t>(fs_.bytesPerSector()));
        if (fix.clusters < need) {
            // The size shrinks to what the chain holds: no byte the chain has is lost.
            uint64_t size = fix.clusters * bpc;
            // The sector is read afresh for each fix: it holds other slots too, and an earlier fix
            // may have changed one of them.
            fs_.readSectors(node.slotSector, 1, sector.data(), true);
            // A 10000-byte file whose chain has 2 clusters of 4096 becomes 8192 bytes. The new
            // size is below the old one, so it fits the 32-bit field.
            putLe32(sector.data() + node.slotOffset + Dir::FileSize, static_cast<uint32_t>(size));
            if (fix.clusters == 0) fs_.setSlotCluster(sector.data() + node.slotOffset, node.first);
            fs_.writeSectors(node.slotSector, 1, sector.data(), true);
            done.push_back(node.path + ": size set to the chain's " + std::to_string(size) + " bytes");
        } else if (fix.clusters > need) {
            // The clusters past the size are not the file's (the size is what every reader
            // reads): the chain ends where the size does and its tail is freed. The end mark
            // (or the emptied slot) goes first, so that a cut between the two steps leaves lost
            // clusters, never a file that reaches into free ones.
            std::vector<uint32_t> chain;
            for (uint32_t c = node.first; chain.size() < fix.clusters && fs_.isDataCluster(c); c = fs_.getFat(c))
                chain.push_back(c);
            // The chain is collected anew from the table; if it no longer has the length run()
            // counted, the file is left as it is.
            if (chain.size() != fix.clusters) continue;
            if (need == 0) {
                fs_.readSectors(node.slotSector, 1, sector.data(), true);
                fs_.setSlotCluster(sector.data() + node.slotOffset, 0);
                fs_.writeSectors(node.slotSector, 1, sector.data(), true);
            } else {
                // For 5000 bytes in a chain of four 4096-byte clusters, need is 2: chain[1] gets
                // the end mark, then chain[2] and chain[3] are freed.
                fs_.setFat(chain[static_cast<size_t>(need - 1)], fs_.endOfChain());
            }
            fs_.barrier(false);
            for (size_t k = static_cast<size_t>(need); k < chain.size(); ++k) fs_.setFat(chain[k], 0);
            fs_.barrier(false);
            done.push_back(node.path + ": chain cut to the size's " + std::to_string(need) + " clusters, " +
                           std::to_string(chain.size() - need) + " freed");
        }
    }
}

void FatCheck::saveLostChains(std::vector<std::string>& done) {
    if (lostClusters_ == 0) return;
    uint64_t bpc = fs_.getBytesPerCluster();
    // Each lost chain becomes a file, named as such recoveries are named.
    std::vector<bool> linked(owner_.size(), false);
    uint32_t maxCluster = static_cast<uint32_t>(fs_.getClusterCount() + 1);
    // Reads the table and owner_ at the time of the call, so a cluster stops being lost as soon as
    // the loop below gives it an owner.
    auto lost = [&](uint32_t c) {
        uint32_t v = fs_.getFat(c);
        return v != 0 && !fs_.isBadCluster(v) && owner_[c] == 0;
    };
    for (uint32_t c = 2; c <= maxCluster; ++c) {
        if (!lost(c)) continue;
        uint32_t v = fs_.getFat(c);
        // A cluster that another lost one links to is not the head of a chain. Files are started
        // only at unlinked clusters, so a chain gives one file and not one per cluster.
        if (fs_.isDataCluster(v) && lost(v)) linked[v] = true;
    }
    FatDirectoryEntryPtr root = FatDirectoryEntryPtr::dynamicCast(fs_.getRootDirectory());
    unsigned made = 0;
    for (uint32_t c = 2; c <= maxCluster && made < 10000; ++c) {
        if (!lost(c) || linked[c]) continue;
        uint64_t length = 0;
        for (uint32_t k = c; fs_.isDataCluster(k) && lost(k) && length <= maxCluster;) {
            // Taking ownership first settles chains that merge. If 10 and 11 both link to 12, the
            // file from 10 takes 12 and what follows; the walk from 11 finds 12 no longer lost and
            // ends after one cluster.
            owner_[k] = kRootOwner;
            ++length;
            uint32_t next = fs_.getFat(k);
            if (!fs_.isDataCluster(next)) {
                // A link to a bad or out-of-range cluster is replaced by an end mark, so that the
                // new file has a properly ended chain.
                if (!fs_.isEndOfChain(next)) fs_.setFat(k, fs_.endOfChain());
                break;
            }
            if (!lost(next)) {
                fs_.setFat(k, fs_.endOfChain());
                break;
            }
            k = next;
        }
        char name[16];
        // The longest name, with number 9999, has 13 characters and fits the buffer with its
        // terminator.
        std::snprintf(name, sizeof name, "FOUND%03u.CHK", made);
        FilesystemError error;
        WString wide;
        for (const char* p = name; *p; ++p) wide.push_back(static_cast<WCHAR>(*p));
        FatDirectoryEntryPtr file = FatDirectoryEntryPtr::dynamicCast(root->createFile(error, wide));
        if (!file || error.failed()) {
            done.push_back(std::string("lost chain at cluster ") + std::to_string(c) + ": no file could be made");
            break;
        }
        // The entry is made first and then pointed at the chain, which already has its end mark by
        // now.
        file->setFirstCluster(c);
        // The true length of the data is unknown, so the size covers whole clusters and the last
        // one may hold bytes that were never part of the file.
        file->setSize(length * bpc);
        file->flush();
        ++made;
        done.push_back(std::string("lost chain at cluster ") + std::to_string(c) + " (" + std::to_string(length) +
                       " clusters) saved as /" + name);
    }
}

void FatCheck::fixFreeCount(std::vector<std::string>& done) {
    if (fs_.getFatType() != FatType::Fat32) return;
    uint64_t bpc = fs_.getBytesPerCluster();
    // The FSInfo free count, made true to the table as the repair leaves it. The engine
    // moves the count by what is allocated: the difference is given as such.
    uint32_t maxCluster = static_cast<uint32_t>(fs_.getClusterCount() + 1);
    uint64_t actual = 0;
    // The second condition stops the loop should c wrap around to 0 after the largest 32-bit
    // number.
    for (uint32_t c = 2; c <= maxCluster && c >= 2; ++c)
        if (fs_.getFat(c) == 0) ++actual;
    FilesystemError error;
    // The recorded count; the real one when FSInfo has none.
    uint64_t recorded = fs_.getFreeBytes(error) / bpc;
    if (!error.failed() && recorded != actual) {
        // A recorded 1000 against 900 really free gives 100, as if 100 clusters had just been
        // allocated; 1000 against 1005 gives -5 and raises the count.
        fs_.updateFreeInfo(fs_.getFirstFatToTest(), static_cast<int64_t>(recorded) - static_cast<int64_t>(actual));
        done.push_back("FSInfo: free count set to " + std::to_string(actual) + " clusters (was " +
                       std::to_string(recorded) + ")");
    }
}

}  // namespace Filesystem
}  // namespace Varno
