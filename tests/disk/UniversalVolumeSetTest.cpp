#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "disk/DiskExtentInfo.h"
#include "disk/UniversalVolumeSet.h"
#include "disk/VolumeLetterMap.h"
#include "disk/VolumeMatch.h"
#include "os/win32api.h"
#include "EmulatedMachineTest.h"

namespace Varno {
namespace Disk {
namespace {

const uint64_t kDiskSectors = 20480;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class UniversalVolumeMatching : public DiskTest::EmulatedMachineTest {
protected:
    // Disk 0: three partitions. The first two are equal in size and in their first blocks
    // and differ only deeper in; the third is larger. Volume D: is the second.
    void SetUp() override {
        DiskTest::EmulatedMachineTest::SetUp();
        std::vector<uint8_t> disk(kDiskSectors * 512, 0);
        const uint32_t starts[3] = {2048, 6144, 10240}, counts[3] = {4096, 4096, 8192};
        put32(disk, 440, 0x1234abcd);
        for (int p = 0; p < 3; ++p) {
            size_t entry = 446 + 16 * p;
            disk[entry + 4] = 0x06;
            put32(disk, entry + 8, starts[p]);
            put32(disk, entry + 12, counts[p]);
            for (uint32_t s = 0; s < 16; ++s) disk[(starts[p] + s) * 512 + 7] = static_cast<uint8_t>(s + 1);
            disk[(starts[p] + 1820) * 512] = static_cast<uint8_t>(0x40 + p);
        }
        disk[510] = 0x55;
        disk[511] = 0xaa;
        std::ofstream out(dir_ + "/d0.img", std::ios::binary);
        out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
        out.close();
        std::system(("mkdir -p '" + dir_ + "/d'").c_str());
        machine("XP", "[disk 0]\nimage = d0.img\n[drive D]\npath = d\n[volume D]\ndisk = 0\nstart = 6144\ncount = 4096\n");
    }
    std::vector<std::string> lettersByStart() {
        std::vector<std::string> letters(3);
        for (const UniversalVolume& v : getUniversalVolumeSet().volumes()) {
            std::vector<DiskExtentInfo> extents = v.partition->getBlockDevice()->getExtents();
            if (extents.empty()) continue;
            for (int p = 0; p < 3; ++p)
                if (extents[0].startBlock == (p == 0 ? 2048u : p == 1 ? 6144u : 10240u)) letters[p] = v.volumePath;
        }
        return letters;
    }
};

TEST_F(UniversalVolumeMatching, ExtentsPlaceTheLetter) {
    Core::AtExitManager atExit;
    EXPECT_EQ((std::vector<std::string>{"", "D:\\", ""}), lettersByStart());
}

TEST_F(UniversalVolumeMatching, WithoutExtentsSizeAndContentFindThePartition) {
    // The volume can tell neither its extents nor a disk number in its link name.
    for (int i = 0; i < 8; ++i) Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00560000");
    Core::AtExitManager atExit;
    EXPECT_EQ((std::vector<std::string>{"", "D:\\", ""}), lettersByStart());
}

TEST_F(UniversalVolumeMatching, TwoPartitionsThatLookAlikeLeaveTheLetterUnmatched) {
    {
        std::fstream image(dir_ + "/d0.img", std::ios::binary | std::ios::in | std::ios::out);
        image.seekp((6144 + 1820) * 512);
        image.put(0x40);  // as the first partition there
    }
    for (int i = 0; i < 8; ++i) Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00560000");
    Core::AtExitManager atExit;
    EXPECT_EQ((std::vector<std::string>{"", "", ""}), lettersByStart());
}

TEST_F(UniversalVolumeMatching, AVolumeOfNoPartitionsSizeStaysUnmatched) {
    for (int i = 0; i < 8; ++i) Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00560000");
    // Its size is unknown too: no partition information either.
    for (int i = 0; i < 8; ++i) {
        Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00070048");
        Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00074004");
    }
    Core::AtExitManager atExit;
    EXPECT_EQ((std::vector<std::string>{"", "", ""}), lettersByStart());
}

// On Windows 9x the DOS drive map places a letter; a letter it does not place (a driver that
// answers no drive map) is found by its size and contents, as on NT.
TEST_F(UniversalVolumeMatching, Windows9xLettersOutsideTheDriveMapFoundBySizeAndContent) {
    const std::string sections = "[disk 0]\nimage = d0.img\n[drive D]\npath = d\n[volume D]\ndisk = 0\nstart = 6144\n"
                                 "count = 4096\n";
    enum DriveMap { Whole, None, AllButE };
    struct Case {
        const char* what;
        DriveMap driveMap;
        bool lookAlike;
        std::vector<std::string> letters;
    } cases[] = {
        {"placed by the drive map", Whole, false, {"", "D:\\", ""}},
        {"no drive map: size and contents", None, false, {"", "D:\\", ""}},
        {"no drive map, two partitions alike", None, true, {"", "", ""}},
        // E: shows the sectors of D: without a drive map entry: the partition keeps D:.
        {"a second letter over a placed volume", AllButE, false, {"", "D:\\", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::fstream image(dir_ + "/d0.img", std::ios::binary | std::ios::in | std::ios::out);
            image.seekp((6144 + 1820) * 512);
            image.put(c.lookAlike ? 0x40 : 0x41);
        }
        machine("98", sections + (c.driveMap == AllButE ? "[drive E]\npath = d\n[volume E]\ndisk = 0\nstart = 6144\n"
                                                           "count = 4096\n"
                                                         : ""));
        Core::AtExitManager atExit;
        if (c.driveMap == None) {
            // Every DOS call fails while the letters' map is read, and only then.
            for (int i = 0; i < 64; ++i) Emulation::failCall("DeviceIoControl", 1, ERROR_INVALID_FUNCTION, "0x00000001");
            EXPECT_TRUE(getVolumeLetterMap().entries().empty());
            Emulation::clearFaults();
        }
        if (c.driveMap == AllButE) {
            // The map asks C: (no disk: both forms fail), D:, then E: in both forms.
            Emulation::failCall("DeviceIoControl", 4, ERROR_INVALID_FUNCTION, "0x00000001");
            Emulation::failCall("DeviceIoControl", 5, ERROR_INVALID_FUNCTION, "0x00000001");
            ASSERT_EQ(1u, getVolumeLetterMap().entries().size());
            EXPECT_EQ("D:\\", getVolumeLetterMap().entries()[0].root);
            Emulation::clearFaults();
        }
        EXPECT_EQ(c.letters, lettersByStart());
    }
}

class WholeDiskVolume : public DiskTest::EmulatedMachineTest {};

TEST_F(WholeDiskVolume, AVolumeOverADiskWithoutPartitionsIsThatDisk) {
    image("d0.img", 4096 * 512);
    image("d1.img", 4096 * 512);
    std::system(("mkdir -p '" + dir_ + "/e'").c_str());
    machine("XP", "[disk 0]\nimage = d0.img\n[disk 1]\nimage = d1.img\n[drive E]\npath = e\n"
                  "[volume E]\ndisk = 1\nstart = 0\ncount = 4096\n");
    Core::AtExitManager atExit;
    const std::vector<UniversalVolume>& volumes = getUniversalVolumeSet().volumes();
    ASSERT_EQ(1u, volumes.size());
    EXPECT_EQ("E:\\", volumes[0].volumePath);
    EXPECT_EQ(1u, volumes[0].driveIndex);
    EXPECT_EQ(4096u, volumes[0].partition->getBlockDevice()->getBlockCount());
}

}  // namespace
}  // namespace Disk
}  // namespace Varno
