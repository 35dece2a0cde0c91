/*
 * Turns a request on a composite volume into requests on its member devices. The base class cuts a
 * block range with split, which asks the layout's locate where each piece lies and hands the
 * pieces on in ascending order; spanned, striped and mirrored volumes differ mainly in locate and
 * in how they reckon their size. Mirrored volumes take that path for reads and send their other
 * block-range requests whole to each member. A lock that one member refuses is released again on
 * the members before it. The last class stands apart and forwards to a single device.
 */
#include "disk/BlockDeviceComposite.h"

#include <algorithm>

#include "core/TraceStack.h"
#include "disk/IoRequest.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

BlockDeviceComposite::BlockDeviceComposite(const std::vector<BlockDevicePtr>& members) {
    VARNO_TRACE("BlockDeviceComposite", "constructor");
    if (members.empty()) throw XDiskError(VARNO_HERE, "A composite device needs members");
    for (const BlockDevicePtr& m : members) {
        // The null test comes first, so a null first member throws before members[0] is used, and
        // later rounds can rely on it.
        if (!m || m->getBytesPerBlock() != members[0]->getBytesPerBlock())
            throw XDiskError(VARNO_HERE, "Members of a composite device differ in block size");
        // Each member starts out as an extent over its full size at this moment; the sizes below
        // are computed from these extents, not from the devices.
        members_.emplace_back(new BlockDeviceExtent(m, 0, m->getBlockCount()));
    }
}

BlockDeviceComposite::~BlockDeviceComposite() { VARNO_TRACE("BlockDeviceComposite", "destructor"); }

uint64_t BlockDeviceComposite::getBytesPerBlock() { return members_[0]->getBytesPerBlock(); }
uint32_t BlockDeviceComposite::getExtentCount() { return static_cast<uint32_t>(members_.size()); }
BlockDeviceExtent* BlockDeviceComposite::getExtent(uint32_t index) {
    return index < members_.size() ? members_[index].get() : nullptr;
}

// Each round handles the longest stretch that is contiguous on one member. With two members and
// stripes of 8, block 6 and count 12 give (0, member 0, block 6, 2), (2, member 1, block 0, 8) and
// (10, member 0, block 8, 2). A range that runs past the end throws only when that point is
// reached, after the earlier pieces have been carried out.
template <class F>
void BlockDeviceComposite::split(uint64_t block, uint64_t count, F part) {
    uint64_t offset = 0;
    while (count > 0) {
        uint32_t member = 0;
        uint64_t memberBlock = 0, run = 0;
        // A run of zero would make no progress and loop for ever, so it counts as a failure too.
        if (!locate(block, member, memberBlock, run) || run == 0)
            throw XDiskError(VARNO_HERE, "Block past the end of a composite device");
        uint64_t n = std::min(run, count);
        part(offset, member, memberBlock, n);
        offset += n;
        block += n;
        count -= n;
    }
}

bool BlockDeviceComposite::handleRead(IoRequestRead& request) {
    VARNO_TRACE("BlockDeviceComposite", "handleRead");
    split(request.block, request.count, [&](uint64_t offset, uint32_t m, uint64_t b, uint64_t n) {
        request.forward(offset, *members_[m], b, n);
    });
    return true;
}

bool BlockDeviceComposite::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceComposite", "handleWrite");
    split(request.block, request.count, [&](uint64_t offset, uint32_t m, uint64_t b, uint64_t n) {
        request.forward(offset, *members_[m], b, n);
    });
    return true;
}

bool BlockDeviceComposite::handleBlockCallback(IoRequestBlockCallback& request) {
    split(request.block, request.count, [&](uint64_t offset, uint32_t m, uint64_t b, uint64_t n) {
        request.forward(offset, *members_[m], b, n);
    });
    return true;
}

bool BlockDeviceComposite::handleVerify(IoRequestVerify& request) {
    split(request.block, request.count, [&](uint64_t, uint32_t m, uint64_t b, uint64_t n) {
        // A verify carries no data, so each piece is a fresh request and its offset in the
        // original is not needed.
        IoRequestVerify part(b, n);
        members_[m]->handleIoRequest(part);
    });
    return true;
}

bool BlockDeviceComposite::handleGetExtents(IoRequestGetExtents& request) {
    split(request.block, request.count, [&](uint64_t, uint32_t m, uint64_t b, uint64_t n) {
        IoRequestGetExtents part(b, n);
        members_[m]->handleIoRequest(part);
        // Results are appended in volume order and not merged, so a striped range yields entries
        // for each stripe piece.
        request.extents.insert(request.extents.end(), part.extents.begin(), part.extents.end());
    });
    return true;
}

bool BlockDeviceComposite::handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) {
    uint32_t member = 0;
    uint64_t memberBlock = 0, run = 0;
    // A block outside the volume leaves the request unchanged, yet it still counts as handled.
    if (!locate(request.block, member, memberBlock, run)) return true;
    IoRequestAbsoluteLbaBlock part(memberBlock);
    members_[member]->handleIoRequest(part);
    // The member answers by overwriting the block in its own request; that answer is copied back.
    request.block = part.block;
    return true;
}

bool BlockDeviceComposite::handleGetChsGeometry(IoRequestGetChsGeometry&) { return true; }

bool BlockDeviceComposite::handleLbaToChs(IoRequestLbaToChs& request) {
    request.cylinder = request.head = request.sector = 0;
    return true;
}

// Locks members in order and stops at the first refusal, so `locked` ends as the number of members
// that hold a lock. If the third of three refuses, it is 2, and members 0 and 1 are unlocked
// again.
bool BlockDeviceComposite::handleLock(IoRequestLock& request) {
    VARNO_TRACE("BlockDeviceComposite", "handleLock");
    size_t locked = 0;
    for (; locked < members_.size(); ++locked) {
        IoRequestLock part(request.levelFlag, request.force);
        members_[locked]->handleIoRequest(part);
        // One member in use is enough to mark the whole request, even if that member was locked
        // all the same.
        if (part.inUse) request.inUse = true;
        if (!part.locked) break;
    }
    if (locked < members_.size()) {
        for (size_t i = 0; i < locked; ++i) {
            IoRequestUnlock undo(request.levelFlag);
            members_[i]->handleIoRequest(undo);
        }
        request.locked = false;
    } else {
        request.locked = true;
    }
    return true;
}

bool BlockDeviceComposite::handleUnlock(IoRequestUnlock& request) {
    VARNO_TRACE("BlockDeviceComposite", "handleUnlock");
    bool all = true;
    for (auto& member : members_) {
        IoRequestUnlock part(request.levelFlag);
        member->handleIoRequest(part);
        // The member has been asked before this line, so one failure does not keep the remaining
        // members from being unlocked.
        all = all && part.unlocked;
    }
    request.unlocked = all;
    return true;
}

// ---- spanned -------------------------------------------------------------------------------------

BlockDeviceSpanned::BlockDeviceSpanned(const std::vector<BlockDevicePtr>& members) : BlockDeviceComposite(members) {}

uint64_t BlockDeviceSpanned::getBlockCount() {
    uint64_t total = 0;
    for (auto& m : members_) total += m->getEnd() - m->getStart();
    return total;
}

// Walks the members, taking each length off `block` until it falls inside one. With members of 100
// and 50 blocks, block 120 gives member 1, block 20 and a run of 30; block 150 is past the end and
// returns false.
bool BlockDeviceSpanned::locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) {
    for (size_t i = 0; i < members_.size(); ++i) {
        uint64_t length = members_[i]->getEnd() - members_[i]->getStart();
        if (block < length) {
            member = static_cast<uint32_t>(i);
            memberBlock = block;
            run = length - block;
            return true;
        }
        block -= length;
    }
    return false;
}

// ---- striped -------------------------------------------------------------------------------------

BlockDeviceStriped::BlockDeviceStriped(const std::vector<BlockDevicePtr>& members, uint64_t stripeBlocks)
    : BlockDeviceComposite(members), stripe_(stripeBlocks) {
    // Both methods below divide by the stripe size.
    if (stripe_ == 0) throw XDiskError(VARNO_HERE, "A striped device needs a stripe size");
}

// The shortest member, rounded down to whole stripes, sets what each member contributes. Lengths
// 100 and 75 with stripes of 8 give 72 blocks each, 144 in all; the rest stays unused.
uint64_t BlockDeviceStriped::getBlockCount() {
    uint64_t shortest = UINT64_MAX;
    for (auto& m : members_) shortest = std::min(shortest, m->getEnd() - m->getStart());
    return shortest / stripe_ * stripe_ * members_.size();
}

// Stripes go round the members in turn. With three members and stripes of 8, block 45 is in stripe
// 5, which is member 2, second row: member block 1 * 8 + 5 = 13, with 3 blocks left in the stripe.
bool BlockDeviceStriped::locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) {
    // The arithmetic below yields a position for any block, so the end of the volume has to be
    // tested here.
    if (block >= getBlockCount()) return false;
    uint64_t n = members_.size();
    uint64_t k = block / stripe_;
    member = static_cast<uint32_t>(k % n);
    memberBlock = (k / n) * stripe_ + block % stripe_;
    run = stripe_ - block % stripe_;
    return true;
}

// ---- mirrored ------------------------------------------------------------------------------------

BlockDeviceMirrored::BlockDeviceMirrored(const std::vector<BlockDevicePtr>& members) : BlockDeviceComposite(members) {}

uint64_t BlockDeviceMirrored::getBlockCount() { return members_[0]->getEnd() - members_[0]->getStart(); }

// Names only the first member and runs to the end of the volume, so split makes a single piece of
// any range inside it.
bool BlockDeviceMirrored::locate(uint64_t block, uint32_t& member, uint64_t& memberBlock, uint64_t& run) {
    if (block >= getBlockCount()) return false;
    member = 0;
    memberBlock = block;
    run = getBlockCount() - block;
    return true;
}

// Layers below may shift the request in place, so each member gets it as it came.
template <class R>
void BlockDeviceMirrored::toEveryMember(R& request) {
    // The members are served one after another with the same request object. An exception from one
    // ends the loop, and the members after it do not get the request.
    uint64_t block = request.block, count = request.count;
    for (auto& member : members_) {
        request.block = block;
        request.count = count;
        member->handleIoRequest(request);
    }
    // The caller finds its own range again, whatever the last member did to it.
    request.block = block;
    request.count = count;
}

bool BlockDeviceMirrored::handleWrite(IoRequestWrite& request) {
    VARNO_TRACE("BlockDeviceMirrored", "handleWrite");
    toEveryMember(request);
    return true;
}

bool BlockDeviceMirrored::handleBlockCallback(IoRequestBlockCallback& request) {
    toEveryMember(request);
    return true;
}

bool BlockDeviceMirrored::handleVerify(IoRequestVerify& request) {
    toEveryMember(request);
    return true;
}

// All members add to the same list, so the result names the place of each copy and not just the
// first.
bool BlockDeviceMirrored::handleGetExtents(IoRequestGetExtents& request) {
    toEveryMember(request);
    return true;
}

// ---- unified -------------------------------------------------------------------------------------

BlockDeviceUnified::BlockDeviceUnified(BlockDevicePtr device) : device_(device) {}
// The methods here use the pointer without a test, so the wrapped device must not be null.
uint64_t BlockDeviceUnified::getBytesPerBlock() { return device_->getBytesPerBlock(); }
void BlockDeviceUnified::handleIoRequest(IoRequest& request) { device_->handleIoRequest(request); }
uint64_t BlockDeviceUnified::getBlockCount() { return device_->getBlockCount(); }
bool BlockDeviceUnified::canExtend() { return device_->canExtend(); }
void BlockDeviceUnified::extendToMaximum() { device_->extendToMaximum(); }
uint64_t BlockDeviceUnified::getMaximumBlockCount() { return device_->getMaximumBlockCount(); }
void BlockDeviceUnified::setBlockCount(uint64_t count) { device_->setBlockCount(count); }
uint32_t BlockDeviceUnified::getExtentCount() { return device_->getExtentCount(); }
BlockDeviceExtent* BlockDeviceUnified::getExtent(uint32_t index) { return device_->getExtent(index); }
void BlockDeviceUnified::setExtentStart(uint32_t index, uint64_t block) { device_->setExtentStart(index, block); }
void BlockDeviceUnified::setExtentEnd(uint32_t index, uint64_t block) { device_->setExtentEnd(index, block); }
std::string BlockDeviceUnified::getVolumePath() { return device_->getVolumePath(); }

}  // namespace Disk
}  // namespace Varno
