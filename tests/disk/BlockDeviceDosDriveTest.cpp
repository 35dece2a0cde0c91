// Windows 9x drive letters through the DOS services, with the interrupts answered by a fake DOS.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/BlockDeviceDosDrive.h"
#include "disk/ErrorDosDisk.h"
#include "disk/XDiskError.h"
#include "platform/RealModeRegisters.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// Runs the DOS drive device against a fake interrupt handler that answers from a volume held in
// memory. A request arrives as an interrupt number plus registers; the handler finds the parameter
// block or packet through them, copies sectors to or from the volume and reports the outcome in AX
// and the carry flag. The fixture refills the volume and disarms the bad sector before each test,
// and puts the earlier carriers back afterwards.
std::vector<uint8_t> g_volume;
uint64_t g_badSector = ~0ull;
const char* g_fsType = "FAT16   ";

uint8_t* at(uint16_t segment, uint16_t offset) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Hal::makePointer(segment, offset)));
}

// Stores the low 16 bits in little-endian order; higher bits are dropped, so 0x12345 is stored as
// 45 23.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void fakeDos(uint32_t number, Hal::RealModeRegisters& r, uint32_t, uint32_t) {
    // Carry set means failure. Starting with it set makes a call that no branch recognises fail.
    r.setFlags(1);
    if (number == 0x21 && r.ax() == 0x440D) {
        uint8_t* p = at(r.ds(), r.dx());
        switch (r.cx()) {
        case 0x0866:
            std::memcpy(p + 17, g_fsType, 8);
            break;
        case 0x0860:
        case 0x4860:
            p[1] = 5;
            put16(p + 7, 512);
            put16(p + 20, 63);
            put16(p + 22, 255);
            // The partition's start on its disk, which the drive later reports as the startBlock
            // of its extent.
            put16(p + 24, 2048);
            put16(p + 28, static_cast<uint32_t>(g_volume.size() / 512));
            break;
        case 0x084A:
        case 0x086A:
            break;
        default:
            return;
        }
        r.setFlags(0);
    } else if ((number == 0x25 || number == 0x26) && r.cx() == 0xFFFF) {
        // The packet holds a 32-bit start sector, a 16-bit count and a 32-bit buffer address,
        // which is used here as one flat value.
        uint8_t* packet = at(r.ds(), r.bx());
        uint32_t start = packet[0] | packet[1] << 8 | packet[2] << 16 | uint32_t(packet[3]) << 24;
        uint32_t count = packet[4] | packet[5] << 8;
        uint32_t address = packet[6] | packet[7] << 8 | packet[8] << 16 | uint32_t(packet[9]) << 24;
        // The range is half open: start 50 with count 1 hits only sector 50. The idle value ~0
        // lies beyond any 32-bit sum, so it never matches.
        if (g_badSector >= start && g_badSector < start + count) {
            // AL carries the critical error 8 and AH the status 4; no data is copied and carry
            // stays set.
            r.setAx(0x0408);
            return;
        }
        uint8_t* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
        if (number == 0x25)
            std::memcpy(data, g_volume.data() + start * 512, count * 512);
        else
            std::memcpy(g_volume.data() + start * 512, data, count * 512);
        r.setFlags(0);
    } else if (number == 0x21 && (r.ax() == 0x4409 || r.ax() == 0x440E)) {
        r.setDx(0);
        r.setAx(0);
        r.setFlags(0);
    } else if (number == 0x21 && r.ax() == 0x4408) {
        r.setAx(1);
        r.setFlags(0);
    }
}

bool noVWin32() { return false; }

class DosDrive : public ::testing::Test {
protected:
    void SetUp() override {
        g_volume.assign(4096 * 512, 0);
        // Byte k of sector n is (n + k) mod 256. Without the i / 512 term all sectors would be
        // alike, and a read from the wrong place would pass.
        for (size_t i = 0; i < g_volume.size(); ++i) g_volume[i] = static_cast<uint8_t>(i / 512 + i);
        g_badSector = ~0ull;
        Hal::InterruptCarriers fake = {noVWin32, nullptr, fakeDos};
        previous_ = Hal::setInterruptCarriers(&fake);
    }
    void TearDown() override { Hal::setInterruptCarriers(&previous_); }
    Hal::InterruptCarriers previous_;
};

}  // namespace

TEST_F(DosDrive, ReadsAndWritesThroughAbsoluteDiskServices) {
    auto drive = BlockDeviceDosDrive::make(2);
    ASSERT_TRUE(drive);
    EXPECT_FALSE(drive->usesExtendedServices());
    EXPECT_EQ("C:\\", drive->getVolumePath());
    EXPECT_EQ(4096u, drive->getBlockCount());
    std::vector<uint8_t> buffer(100 * 512);
    drive->read(10, 100, buffer.data());
    EXPECT_EQ(0, std::memcmp(buffer.data(), g_volume.data() + 10 * 512, buffer.size()));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    drive->write(3000, 100, buffer.data());
    // The last byte of sector 3099, the end of the write. It held 26 before, so 0xEE can only come
    // from the write.
    EXPECT_EQ(0xEE, g_volume[3099 * 512 + 511]);
    std::vector<DiskExtentInfo> extents = drive->getExtents();
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(2048u, extents[0].startBlock);
    EXPECT_TRUE(drive->lock(1, false));
    EXPECT_TRUE(drive->unlock(1));
    EXPECT_EQ(2, getDriveType(2));
}

TEST_F(DosDrive, FailuresCarryTheCriticalErrorAndStatus) {
    auto drive = BlockDeviceDosDrive::make(2);
    ASSERT_TRUE(drive);
    // Armed after the drive is opened, so that only the read below can meet it.
    g_badSector = 50;
    std::vector<uint8_t> buffer(512);
    try {
        drive->read(50, 1, buffer.data());
        FAIL() << "no error";
    } catch (const XDiskError& error) {
        EXPECT_EQ("Critical error code: sector not found (0x08)\nStatus: requested sector not found (0x04)\n",
                  error.cause()->toString());
    }
    // Code 21 has no text of its own and prints as unknown, in hex; a status of 0 adds no status
    // line.
    EXPECT_EQ("Critical error code: unknown error (0x15)\n", ErrorDosDisk(21, 0).toString());
}
