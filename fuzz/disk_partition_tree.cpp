// Arbitrary sector data as a disk: the partition tree (BIOS tables, extended chains, overlay
// records, dynamic-disk databases) must load, walk and edit without hanging or crashing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "../tests/disk/Chs255x63.h"
#include "disk/BlockDevice.h"
#include "disk/DiskFormat.h"
#include "disk/IoRequest.h"
#include "disk/IoRequestHandler.h"
#include "disk/PartitionNode.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// Block b holds input chunk b mod n, so every address a table names has content to read;
// writes land in an overlay.
class FuzzDisk : public BlockDevice, public IoRequestHandler {
public:
    // Cuts the input into 512-byte chunks, padding the last with zeros: 1000 bytes give two
    // chunks, the second with 488 input bytes and 24 zeros.
    FuzzDisk(const uint8_t* data, size_t size, uint64_t blocks) : blocks_(blocks) {
        for (size_t at = 0; at < size; at += 512) {
            chunks_.emplace_back(512, 0);
            std::memcpy(chunks_.back().data(), data + at, size - at < 512 ? size - at : 512);
        }
        // A four-byte input leaves no sector data; one zero chunk keeps the modulo in handleRead
        // from dividing by zero.
        if (chunks_.empty()) chunks_.emplace_back(512, 0);
    }
    uint64_t getBytesPerBlock() override { return 512; }
    uint64_t getBlockCount() override { return blocks_; }
    bool handleRead(IoRequestRead& r) override {
        check(r.block, r.count);
        for (uint64_t i = 0; i < r.count; ++i) {
            // The overlay is looked up first, so an edit reads back its own writes instead of the
            // repeating input.
            auto written = overlay_.find(r.block + i);
            const std::vector<uint8_t>& src =
                written != overlay_.end() ? written->second : chunks_[(r.block + i) % chunks_.size()];
            std::memcpy(r.buffer + i * 512, src.data(), 512);
        }
        return true;
    }
    bool handleWrite(IoRequestWrite& r) override {
        check(r.block, r.count);
        // Once the overlay holds 4096 blocks (2 MiB of data) the loop stops and the rest of the
        // write is dropped, though the request still succeeds. This bounds the memory one input
        // can take.
        for (uint64_t i = 0; i < r.count && overlay_.size() < 4096; ++i)
            overlay_[r.block + i].assign(r.buffer + i * 512, r.buffer + i * 512 + 512);
        return true;
    }
    bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock&) override { return true; }
    bool handleGetChsGeometry(IoRequestGetChsGeometry& r) override { return Chs255x63::answer(r, blocks_); }
    bool handleChsToLba(IoRequestChsToLba& r) override { return Chs255x63::answer(r); }
    bool handleLbaToChs(IoRequestLbaToChs& r) override { return Chs255x63::answer(r); }

private:
    void check(uint64_t block, uint64_t count) {
        // Comparing count with the blocks left avoids the overflow that block + count could have:
        // with 100 blocks, a transfer of 3 at block 98 fails because 3 > 2. The 4096 limit also
        // bounds the time of one request.
        if (block > blocks_ || count > blocks_ - block || count > 4096) throw XDiskError(VARNO_HERE, "outside the disk");
    }
    uint64_t blocks_;
    std::vector<std::vector<uint8_t>> chunks_;
    std::map<uint64_t, std::vector<uint8_t>> overlay_;
};

// The budget is passed by reference and so shared by the whole recursion, while depth counts along
// one path. Depth protects the stack from long chains, and the budget bounds the time spent on
// wide trees. The getters' results are dropped, as only their running matters.
void walk(PartitionNode& node, int depth, unsigned& budget) {
    if (depth > 300 || budget == 0) return;
    --budget;
    node.getRole();
    node.getFormat();
    node.isActive();
    node.getDescription();
    node.getIdentityText();
    BlockDevicePtr device = node.getBlockDevice();
    if (device) device->getAbsoluteLba(0);
    for (uint32_t i = 0; i < node.getChildCount(); ++i) {
        PartitionNodePtr child = node.getChild(i);
        if (child) walk(*child, depth + 1, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes are a little-endian block count less one, so the disk has at least one
    // block. The 64-bit sum lets FF FF FF FF give 2^32 blocks without wrapping.
    uint64_t blocks = (uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16 | uint64_t(data[3]) << 24) + 1;
    BlockDevicePtr disk(new FuzzDisk(data + 4, size - 4, blocks));
    try {
        PartitionNodePtr root = DiskFormat::loadRoot(disk);
        if (!root) return 0;
        unsigned budget = 5000;
        walk(*root, 0, budget);
        // Edit where there is room: the first free range, and the first partition found.
        for (uint32_t i = 0; i < root->getChildCount(); ++i) {
            PartitionNodePtr child = root->getChild(i);
            if (child->getRole() == RoleUnformatted && child->getBlockDevice()->getBlockCount() > 8) {
                // The child's block 0 is turned into an absolute address, which is where the new
                // eight-block partition is to start.
                uint64_t start = child->getBlockDevice()->getAbsoluteLba(0);
                root->doAddChild(start, 8, RoleData, FormatFat16, "");
                break;
            }
        }
        // The children are counted and fetched afresh, since the edit above may have changed them.
        for (uint32_t i = 0; i < root->getChildCount(); ++i) {
            PartitionNodePtr child = root->getChild(i);
            if (root->canDeleteChild(*child)) {
                child->doHide();
                child->doActivate();
                root->doTruncateChild(*child, 1);
                // Deletion comes last because the calls before it need the child still in the
                // tree; the loop then ends instead of going on over a changed list.
                root->doDeleteChild(*child);
                break;
            }
        }
    } catch (const XDiskError&) {
        // A transfer past the end of the fuzz disk during an edit is an ordinary failure.
    }
    return 0;
}
