// A leaf device in memory that records every transfer reaching it, so tests can prove how many
// requests a layer above sends down, and can make a chosen transfer fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/IoRequest.h"
#include "disk/IoRequestHandler.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace DiskTest {

// Serves block reads, writes and verifies from a byte vector, passing each through record() before
// any byte is copied. That step checks the range, appends to the public list which tests compare,
// and throws when the armed failure is reached. Tests may also change the bytes directly, which
// leaves no entry in the list.
struct Transfer {
    char kind;  // 'r', 'w' or 'v'
    uint64_t block;
    uint64_t count;
    bool operator==(const Transfer& o) const {
        return kind == o.kind && block == o.block && count == o.count;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Transfer& t) {
    return out << t.kind << "(" << t.block << "," << t.count << ")";
}

class MemoryBlockDevice : public Disk::BlockDevice, public Disk::IoRequestHandler {
public:
    MemoryBlockDevice(uint64_t blockCount, uint64_t bytesPerBlock = 512, uint64_t heads = 0,
                      uint64_t sectors = 0)
        : data(blockCount * bytesPerBlock), blockCount_(blockCount), bytesPerBlock_(bytesPerBlock),
          heads_(heads), sectors_(sectors) {
        // The pattern makes neighbouring blocks differ, so a read from the wrong place shows: with
        // 512-byte blocks, block 0 begins with 0 and block 1 with 7.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / bytesPerBlock * 7 + i);
    }

    uint64_t getBytesPerBlock() override { return bytesPerBlock_; }
    uint64_t getBlockCount() override { return blockCount_; }

    bool handleRead(Disk::IoRequestRead& r) override {
        record('r', r.block, r.count);
        std::memcpy(r.buffer, data.data() + r.block * bytesPerBlock_, r.count * bytesPerBlock_);
        return true;
    }
    bool handleWrite(Disk::IoRequestWrite& r) override {
        record('w', r.block, r.count);
        std::memcpy(data.data() + r.block * bytesPerBlock_, r.buffer, r.count * bytesPerBlock_);
        return true;
    }
    bool handleVerify(Disk::IoRequestVerify& r) override {
        record('v', r.block, r.count);
        return true;
    }
    bool handleAbsoluteLbaBlock(Disk::IoRequestAbsoluteLbaBlock&) override { return true; }
    bool handleChsToLba(Disk::IoRequestChsToLba& r) override {
        if (!heads_) return false;
        // The sector counts from 0 here, not from 1 as in a partition table: with 16 heads and 63
        // sectors, 1/0/0 is block 1008.
        r.block = (r.cylinder * heads_ + r.head) * sectors_ + r.sector;
        r.valid = true;
        return true;
    }
    bool handleLbaToChs(Disk::IoRequestLbaToChs& r) override {
        if (!heads_) return false;
        r.cylinder = r.block / (heads_ * sectors_);
        r.head = r.block % (heads_ * sectors_) / sectors_;
        r.sector = r.block % sectors_;
        r.valid = true;
        return true;
    }

    // Block bytes as the device holds them.
    const uint8_t* blockData(uint64_t block) const { return data.data() + block * bytesPerBlock_; }
    // Makes the transfer that would be number `n` (1 = the next one) throw.
    void failTransfer(unsigned n) { failAt_ = transfers.size() + n; }
    size_t countOf(char kind) const {
        size_t n = 0;
        for (const Transfer& t : transfers) n += t.kind == kind;
        return n;
    }

    std::vector<uint8_t> data;
    std::vector<Transfer> transfers;

private:
    void record(char kind, uint64_t block, uint64_t count) {
        // Subtracting instead of adding block and count keeps a huge count from wrapping round and
        // passing the check.
        if (block > blockCount_ || count > blockCount_ - block)
            throw Disk::XDiskError(VARNO_HERE, "Range outside the test device");
        transfers.push_back({kind, block, count});
        // The limit is a length of the list: after three transfers, failTransfer(1) sets 4. The
        // failing transfer is taken off again, so the list holds just those that went through, and
        // the limit returns to 0, which no length after a push can equal.
        if (failAt_ == transfers.size()) {
            failAt_ = 0;
            transfers.pop_back();
            throw Disk::XDiskError(VARNO_HERE, "Injected transfer failure");
        }
    }

    uint64_t blockCount_;
    uint64_t bytesPerBlock_;
    uint64_t heads_;
    uint64_t sectors_;
    size_t failAt_ = 0;
};

}  // namespace DiskTest
}  // namespace Varno
