// The SCSI method over a fake adapter whose disk can answer unit attention or not ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "disk/DiskDriveAccessAspi.h"
#include "disk/ErrorScsi.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// Answers commands at once from a 1 MiB array of 2048 blocks. Tests steer it through the public
// fields and then read opcodes to see which commands the method chose to send, retries included.
class FakeAdapter : public AspiAdapter {
public:
    std::vector<uint8_t> disk = std::vector<uint8_t>(2048 * 512);
    uint8_t deviceType = 0;
    bool huge = false;
    std::deque<int> senseKeys;  // the next commands' failures (0: none)
    // Filled before an answer is chosen, so commands that fail are listed as well.
    std::vector<uint8_t> opcodes;
    // While false, TEST UNIT READY (0x00) fails with sense key 2; START STOP UNIT (0x1B) sets it.
    bool started = true;
    uint8_t cacheFlags = 0x01;        // caching page byte 2: read cache disabled, write cache off
    std::vector<uint8_t> modeSelect;  // the last MODE SELECT(6) data

    Core::ErrorPtr execute(uint8_t, uint8_t, const uint8_t* cdb, unsigned length, void* data, uint32_t bytes,
                           Direction, uint32_t) override {
        opcodes.push_back(cdb[0]);
        uint8_t* out = static_cast<uint8_t*>(data);
        // INQUIRY neither fails nor uses up a queued key, so the key waits for the next other
        // command.
        if (cdb[0] != 0x12 && !senseKeys.empty()) {
            int key = senseKeys.front();
            senseKeys.pop_front();
            if (key) return fail(key, cdb, length);
        }
        switch (cdb[0]) {
        case 0x12:
            std::memset(out, 0, bytes);
            if (cdb[1] & 1) {
                const char serial[] = "  SER-77 ";
                out[1] = 0x80;
                out[3] = sizeof serial - 1;
                // The test on bytes keeps the unsigned subtraction from wrapping when the caller
                // asks for the four header bytes alone.
                if (bytes > 4) std::memcpy(out + 4, serial, std::min<size_t>(bytes - 4, sizeof serial - 1));
            } else {
                out[0] = deviceType;
                out[2] = 0x05;
                // Vendor, product and revision are padded to 8, 16 and 4 characters. The copy ends
                // at byte 36, so the caller's buffer has to be at least that long.
                std::memcpy(out + 8, "VENDOR  PRODUCT NAME    1.00", 28);
            }
            return nullptr;
        case 0x00:
            return started ? nullptr : fail(2, cdb, length);
        case 0x1B:
            started = true;
            return nullptr;
        case 0x25:
            std::memset(out, 0, bytes);
            if (cdb[1] == 0x02) {
                // Capacity answers carry the last block number, not the count: 2047 for this disk.
                // The method has to add one.
                putBe(out, disk.size() / 512 - 1, 8);
                putBe(out + 8, 512, 4);
            } else {
                // All ones tells the caller that the size does not fit in 32 bits, which makes it
                // ask again for the 64-bit form.
                putBe(out, huge ? 0xFFFFFFFFu : disk.size() / 512 - 1, 4);
                putBe(out + 4, 512, 4);
            }
            return nullptr;
        case 0x28: case 0x88: case 0x2A: case 0x8A: case 0x2F: case 0x8F: {
            // The opcodes from 0x88 up use 16-byte CDBs with an 8-byte block and a 4-byte count;
            // the others have 4 and 2 bytes in other places.
            bool l = cdb[0] >= 0x88;
            uint64_t block = l ? getBe(cdb + 2, 8) : getBe(cdb + 2, 4);
            uint64_t count = l ? getBe(cdb + 10, 4) : getBe(cdb + 7, 2);
            if ((block + count) * 512 > disk.size()) return fail(5, cdb, length);
            if (cdb[0] == 0x28 || cdb[0] == 0x88) std::memcpy(out, disk.data() + block * 512, count * 512);
            if (cdb[0] == 0x2A || cdb[0] == 0x8A) std::memcpy(disk.data() + block * 512, out, count * 512);
            return nullptr;
        }
        case 0x1A: {  // MODE SENSE(6), caching page with its saveable bit
            // The first byte, 23, leaves itself out of the 24. With no block descriptor the page
            // starts at byte 4: code 8 plus the saveable bit 0x80, then 0x12 = 18 bytes to follow,
            // the first of them being the cache flags.
            uint8_t page[24] = {23, 0, 0, 0, 0x88, 0x12, cacheFlags};
            std::memcpy(out, page, std::min<size_t>(bytes, sizeof page));
            return nullptr;
        }
        case 0x15:
            modeSelect.assign(out, out + bytes);
            // Keeping the flags lets a later MODE SENSE return what was selected, as on a real
            // disk.
            cacheFlags = out[6];
            return nullptr;
        default:
            return fail(5, cdb, length);
        }
    }
    uint64_t getMaxTransferLength() override { return 65536; }
    Core::ErrorPtr resetDevice(uint8_t, uint8_t) override { return nullptr; }

    // Big-endian, as SCSI wants it: 512 in four bytes becomes 00 00 02 00.
    static void putBe(uint8_t* p, uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    }
    static uint64_t getBe(const uint8_t* p, unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
        return v;
    }
    static Core::ErrorPtr fail(int key, const uint8_t* cdb, unsigned length) {
        // Fixed-format sense data for the current command: the key sits in byte 2, byte 7 says
        // that 10 more bytes follow, and 0x3A in byte 12 is the 58 that the error text shows.
        uint8_t sense[18] = {0xF0, 0, static_cast<uint8_t>(key), 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0};
        return Core::ErrorPtr(new ErrorScsi(0, 0x02, sense, sizeof sense, cdb, length));
    }
};

typedef Core::CountedPtr<FakeAdapter> FakePtr;

}  // namespace

TEST(DiskDriveAccessAspi, IdentifiesAndSizesADisk) {
    FakePtr adapter(new FakeAdapter);
    auto method = DiskDriveAccessAspi::make(adapter, 1, 0, 0);
    ASSERT_TRUE(method);
    EXPECT_EQ(2048u, method->getBlockCount());
    EXPECT_EQ(512u, method->getBytesPerSector());
    // 65536 bytes from the adapter divided by 512 per block.
    EXPECT_EQ(128u, method->getMaxTransferBlocks());
    EXPECT_EQ("VENDOR PRODUCT NAME 1.00", method->getModelNumber());
    EXPECT_EQ("PRODUCT NAME", method->getAsciiId(12));
    EXPECT_EQ("SER-77", method->getSerialNumber());
    EXPECT_TRUE(method->isBlockCountExact());
    EXPECT_FALSE(method->usesLongCommands());

    FakePtr printer(new FakeAdapter);
    // Type 2 is a printer, and make answers with a null pointer instead of throwing.
    printer->deviceType = 2;
    EXPECT_FALSE(DiskDriveAccessAspi::make(printer, 1, 0, 0));
}

TEST(DiskDriveAccessAspi, ACapacityOfAllOnesSwitchesToLongCommands) {
    FakePtr adapter(new FakeAdapter);
    adapter->huge = true;
    auto method = DiskDriveAccessAspi::make(adapter, 1, 0, 0);
    ASSERT_TRUE(method);
    EXPECT_TRUE(method->usesLongCommands());
    // The size comes from the 64-bit capacity answer, which the huge flag leaves alone.
    EXPECT_EQ(2048u, method->getBlockCount());
    EXPECT_EQ(0u, method->getMaxAsyncBlocks());
    adapter->opcodes.clear();
    std::vector<uint8_t> buffer(512);
    method->read(7, 1, buffer.data());
    EXPECT_EQ((std::vector<uint8_t>{0x88}), adapter->opcodes);
}

TEST(DiskDriveAccessAspi, RetriesUnitAttentionAndBringsANotReadyUnitUp) {
    FakePtr adapter(new FakeAdapter);
    auto method = DiskDriveAccessAspi::make(adapter, 1, 0, 0);
    ASSERT_TRUE(method);
    std::vector<uint8_t> buffer(512);

    // Two failures leave the third attempt to succeed; three in a row, as below, use up the
    // attempts and the error gets out.
    adapter->senseKeys = {6, 6};
    EXPECT_NO_THROW(method->read(3, 1, buffer.data()));

    adapter->senseKeys = {6, 6, 6};
    EXPECT_THROW(method->read(3, 1, buffer.data()), XDiskError);

    adapter->senseKeys = {2};
    adapter->started = false;
    adapter->opcodes.clear();
    EXPECT_NO_THROW(method->read(3, 1, buffer.data()));
    // The read fails as not ready, the unit test confirms it, the start command brings the disk
    // up, a second unit test passes and the read is sent again.
    EXPECT_EQ((std::vector<uint8_t>{0x28, 0x00, 0x1B, 0x00, 0x28}), adapter->opcodes);

    // A medium error is not retried.
    adapter->senseKeys = {3};
    adapter->opcodes.clear();
    try {
        method->read(3, 1, buffer.data());
        FAIL() << "no error";
    } catch (const XDiskError& error) {
        EXPECT_TRUE(error.cause()->isMediumError());
        std::string text = error.cause()->toString();
        EXPECT_NE(std::string::npos, text.find("Target - Check Condition\nError relates to current command\n"
                                               "Medium Error\nAdditional sense code 58\n"))
            << text;
        // The dump is grouped by four bytes: opcode 28, block 00000003, count 0001.
        EXPECT_NE(std::string::npos, text.find("Command Descriptor Block dump\n28000000 00030000 0100\n")) << text;
    }
    EXPECT_EQ(1u, adapter->opcodes.size());
}

TEST(DiskDriveAccessAspi, TurnsTheWriteCacheOnOnlyWhenAskedAndNeeded) {
    FakePtr adapter(new FakeAdapter);
    ASSERT_TRUE(DiskDriveAccessAspi::make(adapter, 1, 0, 0));
    EXPECT_EQ(0, std::count(adapter->opcodes.begin(), adapter->opcodes.end(), 0x1A));

    ASSERT_TRUE(DiskDriveAccessAspi::make(adapter, 1, 0, 0, true));
    ASSERT_EQ(24u, adapter->modeSelect.size());
    EXPECT_EQ(0, adapter->modeSelect[0]);     // mode data length is reserved in MODE SELECT
    EXPECT_EQ(0x08, adapter->modeSelect[4]);  // saveable bit cleared
    EXPECT_EQ(0x04, adapter->modeSelect[6]);  // write cache on, read cache not disabled

    adapter->opcodes.clear();
    adapter->modeSelect.clear();
    ASSERT_TRUE(DiskDriveAccessAspi::make(adapter, 1, 0, 0, true));
    // The fake still holds the flags selected above, so the method reads the page, finds nothing
    // to change and sends no MODE SELECT.
    EXPECT_EQ(2, std::count(adapter->opcodes.begin(), adapter->opcodes.end(), 0x1A));
    EXPECT_TRUE(adapter->modeSelect.empty());
}

TEST(DiskDriveAccessAspi, ASynchronousAdapterHandsBackFinishedTransfers) {
    FakePtr adapter(new FakeAdapter);
    auto method = DiskDriveAccessAspi::make(adapter, 1, 0, 0);
    ASSERT_TRUE(method);
    EXPECT_FALSE(method->supportsAsyncIo());
    std::vector<uint8_t> buffer(2 * 512);
    auto io = method->asyncRead(10, 2, buffer.data());
    ASSERT_TRUE(io);
    EXPECT_TRUE(io->isComplete());
    uint64_t bytes = 0;
    // A null error pointer means success, so false is the good answer here.
    EXPECT_FALSE(io->getResult(&bytes));
    EXPECT_EQ(buffer.size(), bytes);
    EXPECT_EQ(0, std::memcmp(buffer.data(), adapter->disk.data() + 10 * 512, buffer.size()));
    // A failed transfer reports its error through getResult and not by an exception from
    // asyncRead.
    adapter->senseKeys = {3};
    EXPECT_TRUE(method->asyncRead(10, 2, buffer.data())->getResult(&bytes));
}
