// NT volume devices on an emulated XP PC whose drive C: lies on a range of disk 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "disk/BlockDeviceNtVolume.h"
#include "emulation/Machine.h"
#include "os/win32api.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// Opens NT volume devices on an emulated machine and compares what they report and write with the
// disk image behind them. The fixture creates a private directory and a 16 MiB image, then loads a
// machine whose C: covers 8192 blocks from block 2048. Tests reach the device through its factory,
// and some make a chosen control request fail first to drive the refusal and fallback paths.
class NtVolume : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // The seed and the test name keep tests that run side by side out of each other's
        // directories.
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-volume-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/c'").c_str());
        {
            std::ofstream out(dir_ + "/d0.img", std::ios::binary);
            // Writing just the last byte gives the file its full size, with everything before it
            // reading as zeros. The inner scope closes the stream before the machine is loaded.
            out.seekp(16 * 1024 * 1024 - 1);
            out.put(0);
        }
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText("[machine]\nwindows = XP\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n"
                                               "[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n",
                                               dir_, &error))
            << error;
    }
    void TearDown() override {
        // A fault that a test left unused would otherwise strike in the next one.
        Emulation::clearFaults();
        Emulation::resetMachine();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
};

}  // namespace

TEST_F(NtVolume, ExtentsAndTransfersLandOnTheDisk) {
    Core::AtExitManager atExit;
    BlockDeviceNtVolumePtr volume = BlockDeviceNtVolume::make("\\\\.\\C:");
    ASSERT_TRUE(volume);
    EXPECT_EQ("C:\\", volume->getVolumePath());
    EXPECT_EQ(8192u, volume->getBlockCount());
    std::vector<DiskExtentInfo> extents = volume->getExtents();
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(0u, extents[0].driveNumber);
    EXPECT_EQ(2048u, extents[0].startBlock);
    EXPECT_EQ(8192u, extents[0].blockCount);
    // An odd buffer address goes through the aligned buffer and gives the same bytes.
    std::vector<uint8_t> data(2 * 512 + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    // The vector's storage is aligned, so data() + 1 is odd; the spare byte in its size leaves
    // room for two whole sectors from there.
    volume->write(5, 2, data.data() + 1);
    std::vector<uint8_t> disk(2 * 512);
    std::ifstream in(dir_ + "/d0.img", std::ios::binary);
    // Volume block 5 is disk block 2053. Reading the image file itself shows that the volume's
    // start was added, which reading back through the volume could not.
    in.seekg((2048 + 5) * 512);
    in.read(reinterpret_cast<char*>(disk.data()), disk.size());
    EXPECT_TRUE(std::equal(disk.begin(), disk.end(), data.begin() + 1));
    EXPECT_FALSE(BlockDeviceNtVolume::make("\\\\.\\D:"));
}

TEST_F(NtVolume, LocksAreRefusedOrForced) {
    Core::AtExitManager atExit;
    BlockDeviceNtVolumePtr volume = BlockDeviceNtVolume::make("\\\\.\\C:");
    ASSERT_TRUE(volume);
    // The fault is tied to the control code of the lock request, so other DeviceIoControl calls
    // still work.
    Emulation::failCall("DeviceIoControl", 1, ERROR_ACCESS_DENIED, "0x00090018");
    bool inUse = false;
    EXPECT_FALSE(volume->lock(0, false, &inUse));
    EXPECT_TRUE(inUse);
    // The first lock used up the earlier fault, so it is set again for the forced attempt.
    Emulation::failCall("DeviceIoControl", 1, ERROR_ACCESS_DENIED, "0x00090018");
    inUse = false;
    // With force, the same refusal no longer fails the lock, and inUse keeps the false it was
    // given.
    EXPECT_TRUE(volume->lock(1, true, &inUse));
    EXPECT_FALSE(inUse);
    EXPECT_TRUE(volume->unlock(1));
}

TEST_F(NtVolume, WithoutExtentsTheDiskComesFromTheLinkName) {
    uint32_t number = 0;
    EXPECT_TRUE(BlockDeviceNtVolume::diskNumberFromDeviceName("\\Device\\Harddisk1\\Partition2", number));
    EXPECT_EQ(1u, number);
    // The 1 here numbers a volume, not a disk, so digits after "Harddisk" alone are not enough.
    EXPECT_FALSE(BlockDeviceNtVolume::diskNumberFromDeviceName("\\Device\\HarddiskVolume1", number));
    Core::AtExitManager atExit;
    // This machine's C: links to \Device\HarddiskVolume1, which names no disk.
    Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00560000");
    // With the extents query refused and no disk number in the link name, the volume cannot be
    // placed on a disk, and make returns null.
    EXPECT_FALSE(BlockDeviceNtVolume::make("\\\\.\\C:"));
}
