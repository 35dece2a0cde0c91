// Test devices for the FAT engine: a memory device that counts transfers, optionally loaded from
// and saved to an image file so real tools can judge what the engine wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"
#include "disk/IoRequest.h"
#include "disk/IoRequestHandler.h"
#include "disk/PartitionNodeGeneric.h"
#include "disk/XDiskError.h"
#include "os/win32api.h"

namespace FatTest {

using Varno::Core::CountedPtr;

// The object is both the device and the handler of its own requests: handleIoRequest hands it to
// the request, whose dispatch calls back the matching handler. Tests set the public switches
// before running the engine and read the counters, transfers and bytes afterwards.
class MemoryDevice : public Varno::Disk::BlockDevice, public Varno::Disk::IoRequestHandler {
public:
    struct Transfer {
        bool write;
        uint64_t block;
        uint64_t count;
    };

    // The image starts zeroed and is held whole in memory. A floppy gets 2 heads and 18 sectors,
    // so 2880 blocks report 2880 / 36 = 80 cylinders; otherwise heads stays 0 and the geometry is
    // reported as not valid.
    MemoryDevice(uint64_t blocks, uint64_t bytesPerBlock = 512, bool floppy = false)
        : data(static_cast<size_t>(blocks * bytesPerBlock), 0), blocks_(blocks), bps_(bytesPerBlock), floppy_(floppy) {
        if (floppy) {
            heads = 2;
            sectors = 18;
        }
    }

    uint64_t getBytesPerBlock() override { return bps_; }
    uint64_t getBlockCount() override { return blocks_; }
    void handleIoRequest(Varno::Disk::IoRequest& request) override { request.dispatch(*this); }

    bool handleRead(Varno::Disk::IoRequestRead& r) override {
        // The range check comes first, so a rejected read is neither counted nor copied.
        check(r.block, r.count);
        transfers.push_back({false, r.block, r.count});
        ++reads;
        std::memcpy(r.buffer, data.data() + r.block * bps_, static_cast<size_t>(r.count * bps_));
        return true;
    }
    bool handleWrite(Varno::Disk::IoRequestWrite& r) override {
        check(r.block, r.count);
        // The injected failure is thrown before the write is recorded or copied, so the image,
        // counters and journal stay as they were.
        if (failWrites) throw Varno::Disk::XDiskError(VARNO_HERE, "injected write failure");
        transfers.push_back({true, r.block, r.count});
        ++writes;
        std::memcpy(data.data() + r.block * bps_, r.buffer, static_cast<size_t>(r.count * bps_));
        if (keepJournal)
            journal.push_back({r.block, std::vector<uint8_t>(r.buffer, r.buffer + r.count * bps_)});
        return true;
    }
    bool handleSync(Varno::Disk::IoRequestSync& r) override {
        if (failSync) throw Varno::Disk::XDiskError(VARNO_HERE, "injected sync failure");
        ++syncs;
        // check() refuses blocks above the device size, so a real write does not carry this
        // number.
        if (keepJournal) journal.push_back({UINT64_MAX, {}});  // a sync marker
        r.synced = true;
        return true;
    }
    bool handleGetChsGeometry(Varno::Disk::IoRequestGetChsGeometry& r) override {
        r.valid = heads != 0;
        r.heads = heads;
        r.sectorsPerTrack = sectors;
        // Tests can set heads and sectors freely, so both are checked before they are used as a
        // divisor.
        r.cylinders = heads && sectors ? blocks_ / (heads * sectors) : 0;
        return true;
    }
    bool handleGetExtents(Varno::Disk::IoRequestGetExtents& r) override {
        Varno::Disk::DiskExtentInfo info;
        info.isFloppy = floppy_ ? 1 : 0;
        info.startBlock = r.block;
        info.blockCount = r.count;
        r.extents.push_back(info);
        return true;
    }
    bool handleAbsoluteLbaBlock(Varno::Disk::IoRequestAbsoluteLbaBlock& r) override {
        r.block += hidden;
        return true;
    }
    bool handleLock(Varno::Disk::IoRequestLock& r) override {
        r.locked = !refuseLock;
        // Refused locks are counted too, and the handler still returns true: the refusal shows in
        // r.locked alone.
        ++locks;
        return true;
    }
    bool handleUnlock(Varno::Disk::IoRequestUnlock& r) override {
        r.unlocked = true;
        ++unlocks;
        return true;
    }

    // Lock, unlock and sync counts and the journal are left running; a test that needs them from
    // zero must take its own starting value.
    void resetCounts() {
        transfers.clear();
        reads = writes = 0;
    }
    // Counts writes by their first block, over the half-open range from first up to but not
    // including end. With 10 and 20, a write at 10 counts and one at 20 does not; 4 blocks written
    // at 8 are left out although they reach block 11.
    size_t dataWritesIn(uint64_t first, uint64_t end) const {
        size_t n = 0;
        for (const Transfer& t : transfers)
            if (t.write && t.block >= first && t.block < end) ++n;
        return n;
    }
    bool saveTo(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return bool(out);
    }
    // The size is rounded down to whole sectors: 1300 bytes give 2 blocks, and 1024 bytes are
    // copied. A file that can't be opened reads as empty and gives a device of 0 blocks.
    static CountedPtr<MemoryDevice> loadFrom(const std::string& path, bool floppy = false) {
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CountedPtr<MemoryDevice> d(new MemoryDevice(bytes.size() / 512, 512, floppy));
        std::memcpy(d->data.data(), bytes.data(), d->data.size());
        return d;
    }

    // Tests may change these bytes directly, which bypasses the range check, the counters and the
    // journal.
    std::vector<uint8_t> data;
    std::vector<Transfer> transfers;
    size_t reads = 0, writes = 0, locks = 0, unlocks = 0;
    uint64_t heads = 0, sectors = 0, hidden = 0;
    bool refuseLock = false;
    bool failWrites = false;
    bool failSync = false;
    size_t syncs = 0;
    // With keepJournal, every write in order with its data, and a block of UINT64_MAX for a sync.
    struct Written {
        uint64_t block;
        std::vector<uint8_t> bytes;
    };
    bool keepJournal = false;
    std::vector<Written> journal;

private:
    void check(uint64_t block, uint64_t count) {
        // Comparing with the remaining blocks avoids block + count, which could wrap around. The
        // first test keeps the subtraction from going below zero. On 100 blocks, block 98 with
        // count 2 passes and count 3 throws.
        if (block > blocks_ || count > blocks_ - block)
            throw Varno::Disk::XDiskError(VARNO_HERE, "transfer beyond the end of the device");
    }
    uint64_t blocks_;
    uint64_t bps_;
    bool floppy_;
};

typedef CountedPtr<MemoryDevice> MemoryDevicePtr;

// A device over an image file (sparse where nothing was written), for images too large for memory.
class FileDevice : public Varno::Disk::BlockDevice, public Varno::Disk::IoRequestHandler {
public:
    FileDevice(const std::string& path, uint64_t blocks, bool create)
        : blocks_(blocks) {
        if (create) {
            std::ofstream make(path, std::ios::binary | std::ios::trunc);
            if (blocks) {
                // Writing just the last byte gives the file its full length: for 4 blocks, a zero
                // at offset 2047 makes 2048 bytes. With 0 blocks the offset would wrap, hence the
                // guard.
                make.seekp(static_cast<std::streamoff>(blocks * 512 - 1));
                make.put(0);
            }
        }
        // Opening for both input and output does not create a file, so without create the image
        // must already exist; otherwise the stream is in a failed state and the first transfer
        // throws.
        file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
    }
    uint64_t getBytesPerBlock() override { return 512; }
    uint64_t getBlockCount() override { return blocks_; }
    void handleIoRequest(Varno::Disk::IoRequest& request) override { request.dispatch(*this); }
    bool handleRead(Varno::Disk::IoRequestRead& r) override {
        // Counted before the transfer, so failed reads are included, unlike in MemoryDevice.
        ++reads;
        file_.seekg(static_cast<std::streamoff>(r.block * 512));
        file_.read(reinterpret_cast<char*>(r.buffer), static_cast<std::streamsize>(r.count * 512));
        // There is no range check here; a read past the end of the file comes up short and fails
        // the stream. Nothing clears that state, so later transfers throw as well.
        if (!file_) throw Varno::Disk::XDiskError(VARNO_HERE, "image read failed");
        return true;
    }
    bool handleWrite(Varno::Disk::IoRequestWrite& r) override {
        ++writes;
        file_.seekp(static_cast<std::streamoff>(r.block * 512));
        file_.write(reinterpret_cast<const char*>(r.buffer), static_cast<std::streamsize>(r.count * 512));
        if (!file_) throw Varno::Disk::XDiskError(VARNO_HERE, "image write failed");
        return true;
    }
    bool handleLock(Varno::Disk::IoRequestLock& r) override {
        r.locked = true;
        return true;
    }
    bool handleUnlock(Varno::Disk::IoRequestUnlock& r) override {
        r.unlocked = true;
        return true;
    }
    bool handleAbsoluteLbaBlock(Varno::Disk::IoRequestAbsoluteLbaBlock&) override { return true; }
    // Closing flushes buffered writes, so another program can read the complete image while this
    // object still exists.
    void close() { file_.close(); }

    size_t reads = 0, writes = 0;

private:
    std::fstream file_;
    uint64_t blocks_;
};

typedef CountedPtr<FileDevice> FileDevicePtr;

inline Varno::Disk::PartitionNodePtr nodeOn(const Varno::Disk::BlockDevicePtr& device, int format = 4) {
    return Varno::Disk::PartitionNodePtr(new Varno::Disk::PartitionNodeGeneric(device, 2, format, std::string()));
}

// ASCII test names as the engine's wide strings.
inline WString wide(const char* s) {
    WString w;
    for (; *s; ++s) w.push_back(static_cast<WCHAR>(*s));
    return w;
}

// Builds a name without creating a file. The token is drawn once per process, so the same name
// gives the same path on every call while TMPDIR stays unchanged. An unset or empty TMPDIR falls
// back to /tmp.
inline std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    // One token a process: test programs of other build trees may run at the same time.
    static const std::string token = std::to_string(std::random_device()());
    return std::string(dir && *dir ? dir : "/tmp") + "/varno-fat-" + token + "-" + name;
}

}  // namespace FatTest
