// Windows 9x drive letters through the VWIN32 logical-sector services, on an emulated PC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "disk/BlockDeviceVolumeLetter9x.h"
#include "disk/XDiskError.h"
#include "emulation/Machine.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

class VolumeLetter9x : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-letter9x-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/c'").c_str());
        std::ofstream out(dir_ + "/d0.img", std::ios::binary);
        out.seekp((16 << 20) - 1);
        out.put(0);
    }
    void TearDown() override {
        Core::ConfigurationServer::instance().clear();
        Emulation::resetMachine();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void machine(const std::string& windows) {
        std::string text = "[machine]\nwindows = " + windows + "\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n"
                           "[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n";
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText(text, dir_, &error)) << error;
    }
    std::vector<uint8_t> imageAt(uint64_t sector, size_t count) {
        std::vector<uint8_t> bytes(count * 512);
        std::ifstream in(dir_ + "/d0.img", std::ios::binary);
        in.seekg(static_cast<std::streamoff>(sector * 512));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    std::string dir_;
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
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 / 512 + i);
    drive.write(8000, 100, data.data());
    EXPECT_EQ(data, imageAt(2048 + 8000, 100));
    std::vector<uint8_t> back(data.size());
    drive.read(8000, 100, back.data());
    EXPECT_EQ(data, back);
    EXPECT_THROW(drive.read(8100, 100, back.data()), XDiskError);
}

TEST_F(VolumeLetter9x, ADriveThatCannotBeResetIsRefused) {
    machine("98");
    Core::AtExitManager atExit;
    try {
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
