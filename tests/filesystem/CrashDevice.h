// A device that loses what was not made stable, for power cuts under the FAT engine: writes since
// the last sync request stay pending (reads see them), a sync makes them durable, and crash()
// gives the medium a power cut would leave behind.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "filesystem/FatTestDevice.h"

namespace FatTest {

class CrashDevice : public Varno::Disk::BlockDevice, public Varno::Disk::IoRequestHandler {
public:
    enum class Cut {
        DropAll,     // nothing since the last sync reached the medium
        KeepPrefix,  // the pending writes up to a random point, in order
        Tear,        // a random subset of the pending blocks, a multi-block write torn apart
    };

    explicit CrashDevice(const MemoryDevicePtr& medium)
        : medium_(medium), blocks_(medium->getBlockCount()), bps_(medium->getBytesPerBlock()) {}

    uint64_t getBytesPerBlock() override { return bps_; }
    uint64_t getBlockCount() override { return blocks_; }
    void handleIoRequest(Varno::Disk::IoRequest& request) override { request.dispatch(*this); }

    bool handleRead(Varno::Disk::IoRequestRead& r) override {
        medium_->handleRead(r);
        const uint64_t bps = getBytesPerBlock();
        for (const Pending& p : pending_)
            if (p.block >= r.block && p.block < r.block + r.count)
                std::memcpy(r.buffer + (p.block - r.block) * bps, p.bytes.data(), bps);
        return true;
    }
    bool handleWrite(Varno::Disk::IoRequestWrite& r) override {
        if (r.block > getBlockCount() || r.count > getBlockCount() - r.block)
            throw Varno::Disk::XDiskError(VARNO_HERE, "transfer beyond the end of the device");
        const uint64_t bps = getBytesPerBlock();
        for (uint64_t k = 0; k < r.count; ++k)
            pending_.push_back({r.block + k, std::vector<uint8_t>(r.buffer + k * bps, r.buffer + (k + 1) * bps)});
        return true;
    }
    bool handleSync(Varno::Disk::IoRequestSync& r) override {
        apply(*medium_, pending_.size(), nullptr);
        pending_.clear();
        ++syncs;
        r.synced = true;
        return true;
    }
    bool handleGetChsGeometry(Varno::Disk::IoRequestGetChsGeometry& r) override { return medium_->handleGetChsGeometry(r); }
    bool handleGetExtents(Varno::Disk::IoRequestGetExtents& r) override { return medium_->handleGetExtents(r); }
    bool handleAbsoluteLbaBlock(Varno::Disk::IoRequestAbsoluteLbaBlock& r) override {
        return medium_->handleAbsoluteLbaBlock(r);
    }
    bool handleLock(Varno::Disk::IoRequestLock& r) override { return medium_->handleLock(r); }
    bool handleUnlock(Varno::Disk::IoRequestUnlock& r) override { return medium_->handleUnlock(r); }

    // The medium after a power cut now; the device itself goes on as if nothing happened.
    MemoryDevicePtr crash(Cut cut, std::mt19937& random) const {
        MemoryDevicePtr image(new MemoryDevice(blocks_, bps_));
        image->data = medium_->data;
        std::vector<bool> keep(pending_.size(), false);
        if (cut == Cut::KeepPrefix) {
            size_t n = pending_.empty() ? 0 : random() % (pending_.size() + 1);
            for (size_t k = 0; k < n; ++k) keep[k] = true;
        } else if (cut == Cut::Tear) {
            for (size_t k = 0; k < keep.size(); ++k) keep[k] = (random() & 1) != 0;
        }
        apply(*image, pending_.size(), &keep);
        return image;
    }
    size_t pendingBlocks() const { return pending_.size(); }

    size_t syncs = 0;

private:
    struct Pending {
        uint64_t block;
        std::vector<uint8_t> bytes;
    };
    void apply(MemoryDevice& to, size_t count, const std::vector<bool>* keep) const {
        for (size_t k = 0; k < count; ++k)
            if (!keep || (*keep)[k]) std::memcpy(to.data.data() + pending_[k].block * bps_, pending_[k].bytes.data(), bps_);
    }

    MemoryDevicePtr medium_;
    uint64_t blocks_, bps_;
    std::vector<Pending> pending_;
};

}  // namespace FatTest
