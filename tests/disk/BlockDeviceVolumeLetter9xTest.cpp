// Windows 9x drive letters through the VWIN32 logical-sector services, on an emulated PC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatedMachineTest.h"
#include "core/AtExitManager.h"
#include "disk/BlockDeviceVolumeLetter9x.h"
#include "disk/XDiskError.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// The volume covers disk blocks 2048 to 10239 of a 16 MiB image, so a volume block is always 2048
// below its disk block.
class VolumeLetter9x : public DiskTest::EmulatedMachineTest {
protected:
    void machine(const std::string& windows) {
        image("d0.img", 16 << 20);
        EmulatedMachineTest::machine(windows, "[disk 0]\nimage = d0.img\n[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n");
    }
};

}  // namespace

TEST_F(VolumeLetter9x, TransfersLongerThanOnePacketLandInTheVolume) {
    machine("98");
    Core::AtExitManager atExit;
    BlockDeviceVolumeLetter9x drive(2);
    EXPECT_EQ(8192u, drive.getBlockCount());
    EXPECT_EQ("C:\\", drive.getVolumePath());
    EXPECT_EQ(2048u, drive.getExtents()[0].startBlock);
    std::vector<uint8_t> data(100 * 512);
    // Plain i repeats every 256 bytes and would make all sectors alike; the added term grows by 7
    // per sector, so a packet written to the wrong place shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 / 512 + i);
    drive.write(8000, 100, data.data());
    EXPECT_EQ(data, imageAt("d0.img", 2048 + 8000, 100));
    std::vector<uint8_t> back(data.size());
    drive.read(8000, 100, back.data());
    EXPECT_EQ(data, back);
    // 8100 + 100 passes the volume's 8192 blocks, though the disk itself goes on.
    EXPECT_THROW(drive.read(8100, 100, back.data()), XDiskError);
}

TEST_F(VolumeLetter9x, ADriveThatCannotBeResetIsRefused) {
    machine("98");
    Core::AtExitManager atExit;
    try {
        // Drive numbers count from A: as 0, so 3 is D:, which this machine lacks.
        BlockDeviceVolumeLetter9x drive(3);
        FAIL() << "drive D: was made";
    } catch (const XDiskError& error) {
        EXPECT_EQ("Can't reset device.\n", error.cause()->toString());
    }
}

TEST_F(VolumeLetter9x, WithoutTheDeviceThereIsNoDrive) {
    machine("XP");
    Core::AtExitManager atExit;
    EXPECT_THROW(BlockDeviceVolumeLetter9x(2), XDiskError);
}
