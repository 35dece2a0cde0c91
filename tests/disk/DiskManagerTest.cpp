// Disk managers on emulated PCs: the same images enumerated on an XP and on a Windows 98
// machine, through the NT method and through the Int 13h methods.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "disk/BiosReservedPartitionTypeDynamicDisk.h"
#include "disk/BlockDeviceDisk.h"
#include "disk/BlockDeviceDosDrive.h"
#include "disk/RootPartitionNodeManager.h"
#include "disk/UniversalVolumeSet.h"
#include "disk/VWin32IoControlSupport.h"
#include "disk/DiskDriveNormal.h"
#include "disk/DiskFormat.h"
#include "disk/DiskManager.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/XDiskError.h"
#include "emulation/Machine.h"
#include "platform/ErrorWin32.h"
#include "os/win32api.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// Gives each test its own directory of image files and a machine built from a text description.
// The machine and the configuration are shared by the whole process, so TearDown has to reset
// both.
class EmulatedDisks : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // Seed and test name keep the tests apart. An earlier run can have used the same path, so
        // it is removed before being made again.
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-disks-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/c'").c_str());
    }
    void TearDown() override {
        // Settings made by one test would otherwise limit or disable methods in the next.
        Core::ConfigurationServer::instance().clear();
        Emulation::resetMachine();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void image(const std::string& name, uint64_t bytes) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        // Writing only the last byte gives the file its full length and leaves the rest reading as
        // zeros, so even the 10 GiB image needs little space where sparse files are supported. The
        // size must not be 0, or the subtraction wraps.
        out.seekp(static_cast<std::streamoff>(bytes - 1));
        out.put(0);
    }
    void machine(const std::string& windows, const std::string& disks) {
        // Drive C always maps to the directory c that SetUp makes; the caller adds disks, floppies
        // and volumes.
        std::string text = "[machine]\nwindows = " + windows + "\n[drive C]\npath = c\n" + disks;
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText(text, dir_, &error)) << error;
    }
    std::string dir_;
};

const uint64_t k64M = 64ull << 20;
const uint64_t k10G = 10ull << 30;

}  // namespace

TEST_F(EmulatedDisks, NtFindsDisksAcrossGapsWithTheirIdentity) {
    image("d0.img", k64M);
    image("d2.img", k10G);
    machine("XP", "[disk 0]\nimage = d0.img\nmodel = TEST DISK 0\nserial = SN0001\n[disk 2]\nimage = d2.img\n");
    // Created once the machine is loaded and before the disk manager is first asked for. Being a
    // local, it is gone before TearDown resets the machine.
    Core::AtExitManager atExit;
    DiskManager& manager = getDiskManager();
    ASSERT_EQ(2u, manager.getDriveCount());
    // Positions in the manager are dense while drive numbers keep the gap: the second drive is
    // number 2.
    DiskDrivePtr first = manager.getDrive(0), second = manager.getDrive(1);
    EXPECT_EQ(0u, first->getDriveNumber());
    EXPECT_EQ(2u, second->getDriveNumber());
    EXPECT_EQ(k64M / 512, first->getBlockCount());
    EXPECT_EQ(255u, first->getHeads());
    EXPECT_EQ(63u, first->getSectorsPerTrack());
    // 131072 / 16065 = 8, with the incomplete ninth cylinder not counted.
    EXPECT_EQ(k64M / 512 / (255 * 63), first->getCylinders());
    EXPECT_EQ("TEST DISK 0", first->getModelNumber());
    EXPECT_EQ("SN0001", first->getSerialNumber());
    EXPECT_TRUE(first->hasId(102));
    EXPECT_EQ(k10G / 512, second->getBlockCount());
    EXPECT_EQ(0u, manager.getFloppyCount());
    std::ostringstream text;
    manager.diagnostic(text);
    EXPECT_NE(std::string::npos, text.str().find("Fixed Drives\n\nDrive 0 TEST DISK 0 SN0001\nWinNT (Active)\n"
                                                 "Total Sectors            131072\n"))
        << text.str();
}

TEST_F(EmulatedDisks, ConfiguredDriveCountLimitsTheProbe) {
    image("d0.img", k64M);
    image("d1.img", k64M);
    machine("XP", "[disk 0]\nimage = d0.img\n[disk 1]\nimage = d1.img\n");
    // Has to come before the manager is first used, because the value limits the probe for drives.
    Core::ConfigurationServer::instance().set("DiskManager::driveCount", "1");
    Core::AtExitManager atExit;
    EXPECT_EQ(1u, getDiskManager().getDriveCount());
}

TEST_F(EmulatedDisks, Windows98CountsWholeCylindersThroughInt13) {
    image("d0.img", k64M);
    image("d1.img", k10G);
    machine("98", "[disk 0]\nimage = d0.img\n[disk 1]\nimage = d1.img\n");
    Core::AtExitManager atExit;
    DiskManager& manager = getDiskManager();
    ASSERT_EQ(2u, manager.getDriveCount());
    auto small = Core::CountedPtr<DiskDriveNormal>::dynamicCast(manager.getDrive(0));
    auto large = Core::CountedPtr<DiskDriveNormal>::dynamicCast(manager.getDrive(1));
    ASSERT_TRUE(small && large);
    // BIOS numbering starts at 0x80 for the first fixed disk, unlike the NT numbers that start at
    // 0.
    EXPECT_EQ(0x80u, small->getDriveNumber());
    EXPECT_EQ(0x81u, large->getDriveNumber());
    // Small disk: the extended count is within four cylinders, so the whole cylinders stand.
    EXPECT_EQ(8u * 255 * 63, small->getReportedBlockCount());
    // The usable count is the full 131072, which is 2552 blocks more than the whole cylinders
    // reported above.
    EXPECT_EQ(k64M / 512, small->getBlockCount());
    EXPECT_EQ("Int 13h", small->getMethods()[small->getModeMethod(DiskDriveNormal::ModeNormal)].method->getName());
    // Past 1024 cylinders the extended count is taken and the extended method leads.
    EXPECT_EQ(k10G / 512, large->getReportedBlockCount());
    // 20971520 blocks would make 1305 cylinders, but the geometry stops at 1024.
    EXPECT_EQ(1024u, large->getCylinders());
    EXPECT_EQ("Extended Int 13h",
              large->getMethods()[large->getModeMethod(DiskDriveNormal::ModeNormal)].method->getName());

    // Both methods read the same sector data as the image holds.
    std::vector<uint8_t> sector(512, 0x11), back(512);
    // Block 20000000 lies past the 1024 * 16065 = 16450560 blocks of the plain Int 13h method, so
    // only the extended one can reach it.
    large->write(20000000, 1, sector.data(), false);
    small->write(1000, 1, sector.data(), false);
    small->read(1000, 1, back.data(), false);
    EXPECT_EQ(sector, back);
    // Reading the image file directly shows that the data arrived at the right offset, without
    // relying on the drive's own read.
    std::ifstream in(dir_ + "/d1.img", std::ios::binary);
    in.seekg(20000000ll * 512);
    in.read(reinterpret_cast<char*>(back.data()), 512);
    EXPECT_EQ(sector, back);
}

TEST_F(EmulatedDisks, AnInt13TransferPastCylinder1023FailsWithoutTheBios) {
    image("d0.img", k10G);
    machine("98", "[disk 0]\nimage = d0.img\n");
    // Leaves the plain Int 13h method alone, so there is nothing to switch to when it fails.
    Core::ConfigurationServer::instance().set("DiskDriveAccessExInt13::disable", "1");
    Core::AtExitManager atExit;
    DiskManager& manager = getDiskManager();
    ASSERT_EQ(1u, manager.getDriveCount());
    DiskDrivePtr drive = manager.getDrive(0);
    std::vector<uint8_t> buffer(512);
    // Block 16434495, the first of cylinder 1023, is still within the ten bits that Int 13h has
    // for a cylinder; the read below starts one cylinder further.
    drive->read(1023ull * 255 * 63, 1, buffer.data(), false);
    try {
        drive->read(1024ull * 255 * 63, 1, buffer.data(), false);
        FAIL() << "no error";
    } catch (const XDiskError& error) {
        EXPECT_EQ("Int13 error: invalid function in AH or invalid parameter (0x01)\n", error.cause()->toString());
    }
}

TEST_F(EmulatedDisks, BadSectorsAreMediaErrorsRetriedOnOneMethod) {
    image("d0.img", k64M);
    machine("XP", "[disk 0]\nimage = d0.img\nbad sectors = 100-101\n");
    Core::AtExitManager atExit;
    auto drive = Core::CountedPtr<DiskDriveNormal>::dynamicCast(getDiskManager().getDrive(0));
    ASSERT_TRUE(drive);
    std::vector<uint8_t> buffer(4 * 512);
    // Blocks 98 to 101 take in both bad sectors. The three errors counted next are the three
    // attempts made on the one method.
    EXPECT_THROW(drive->read(98, 4, buffer.data(), false), XDiskError);
    EXPECT_EQ(3u, drive->getMethods()[0].errorCount);
    // Starts right behind the bad range, showing that the drive still works after the failure.
    drive->read(102, 4, buffer.data(), false);
}

TEST_F(EmulatedDisks, TheTreeOfAnEmulatedDiskComesThroughTheDrive) {
    // The partition table is written by the real sfdisk, so without that tool the test is skipped
    // and not failed.
    if (std::system("sfdisk --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sfdisk is not installed";
    image("d0.img", k64M);
    ASSERT_EQ(std::system(("printf 'label: dos\\nstart=2048,size=8192,type=6,bootable\\nstart=10240,size=4096,type=83\\n' | "
                           "sfdisk --no-reread --no-tell-kernel '" + dir_ + "/d0.img' > /dev/null 2>&1").c_str()),
              0);
    // The volume has the start and size of the second partition, and that is what ties the letter
    // C: to it below.
    machine("XP", "[disk 0]\nimage = d0.img\n[volume C]\ndisk = 0\nstart = 10240\ncount = 4096\n");
    Core::AtExitManager atExit;
    BlockDevicePtr device(new BlockDeviceDisk(getDiskManager().getDrive(0), false));
    PartitionNodeBiosPartitionContainerPtr root =
        PartitionNodeBiosPartitionContainerPtr::dynamicCast(DiskFormat::loadRoot(device));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->getSlotChild(0) && root->getSlotChild(1));
    EXPECT_TRUE(root->getSlotChild(0)->isActive());
    EXPECT_EQ(2048u, root->getSlotChild(0)->getBlockDevice()->getAbsoluteLba(0));
    EXPECT_EQ(4096u, root->getSlotChild(1)->getBlockDevice()->getBlockCount());
    // The volume of drive C: starts where the second partition does.
    EXPECT_EQ("", root->getSlotChild(0)->getVolumePath());
    EXPECT_EQ("C:\\", root->getSlotChild(1)->getVolumePath());
}

TEST_F(EmulatedDisks, ADynamicEntryInAnySlotMarksTheMachine) {
    image("d0.img", k64M);
    image("d1.img", k64M);
    machine("XP", "[disk 0]\nimage = d0.img\n[disk 1]\nimage = d1.img\n");
    {
        // The inner block ends this manager before the image is changed, so the second detection
        // runs under a new one.
        Core::AtExitManager atExit;
        EXPECT_FALSE(BiosReservedPartitionTypeDynamicDisk::detectDynamicDisk());
    }
    std::fstream disk(dir_ + "/d1.img", std::ios::in | std::ios::out | std::ios::binary);
    // The table starts at byte 446 with 16 bytes per entry, so byte 498 is the type of the fourth
    // entry. The fstream mode with both in and out keeps the rest of the image.
    disk.seekp(446 + 3 * 16 + 4);
    disk.put(0x42);
    disk.close();
    Core::AtExitManager atExit;
    EXPECT_TRUE(BiosReservedPartitionTypeDynamicDisk::detectDynamicDisk());
}

TEST_F(EmulatedDisks, Windows98ScsiDisksAreReachedThroughTheAspiManager) {
    image("d0.img", k64M);
    // The disk begins with two unit attentions and not ready, so it is only found if the method
    // retries and starts it.
    machine("98", "[disk 0]\nimage = d0.img\nbus = scsi\nmodel = SCSI DISK\nserial = SN9\nunit attention = 2\n"
                  "not ready = yes\n");
    Core::AtExitManager atExit;
    auto drive = Core::CountedPtr<DiskDriveNormal>::dynamicCast(getDiskManager().getDrive(0));
    ASSERT_TRUE(drive);
    // ASPI and the two Int 13h methods; with the ASPI server disabled, the next test finds only
    // the latter two.
    ASSERT_EQ(3u, drive->getMethods().size());
    EXPECT_EQ("ASPI", drive->getMethods()[drive->getModeMethod(DiskDriveNormal::ModeNormal)].method->getName());
    // The machine text gives just the middle part; vendor and revision come from the emulated
    // inquiry data.
    EXPECT_EQ("VARNO SCSI DISK 1.0", drive->getModelNumber());
    EXPECT_EQ("SN9", drive->getSerialNumber());
    EXPECT_TRUE(drive->isBlockCountExact());
    EXPECT_EQ(k64M / 512, drive->getBlockCount());
    std::vector<uint8_t> sector(512, 0x3C), back(512);
    drive->write(777, 1, sector.data(), false);
    drive->read(777, 1, back.data(), false);
    EXPECT_EQ(sector, back);
}

TEST_F(EmulatedDisks, WithoutTheAspiServerScsiDisksUseTheBios) {
    image("d0.img", k64M);
    machine("98", "[disk 0]\nimage = d0.img\nbus = scsi\n");
    Core::ConfigurationServer::instance().set("AspiServer::disable", "1");
    Core::AtExitManager atExit;
    auto drive = Core::CountedPtr<DiskDriveNormal>::dynamicCast(getDiskManager().getDrive(0));
    ASSERT_TRUE(drive);
    EXPECT_EQ(2u, drive->getMethods().size());
}

TEST_F(EmulatedDisks, Windows98DriveLettersAndFloppiesThroughVWin32) {
    image("d0.img", k64M);
    // 2880 sectors of 512 bytes.
    image("f0.img", 1474560);
    if (std::system(("printf 'label: dos\\nstart=2048,size=8192,type=6\\n' | sfdisk --no-reread --no-tell-kernel '" +
                     dir_ + "/d0.img' > /dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "sfdisk is not installed";
    machine("98", "[disk 0]\nimage = d0.img\n[floppy 0]\nimage = f0.img\n[volume C]\ndisk = 0\nstart = 2048\n"
                  "count = 8192\n");
    Core::AtExitManager atExit;
    auto drive = BlockDeviceDosDrive::make(2);
    ASSERT_TRUE(drive);
    EXPECT_EQ(8192u, drive->getBlockCount());
    EXPECT_EQ(2048u, drive->getExtents()[0].startBlock);
    std::vector<uint8_t> sector(512, 0x6B), back(512);
    drive->write(10, 1, sector.data());
    std::ifstream in(dir_ + "/d0.img", std::ios::binary);
    // Block 10 of the volume is block 2058 of the disk.
    in.seekg((2048 + 10) * 512);
    in.read(reinterpret_cast<char*>(back.data()), 512);
    EXPECT_EQ(sector, back);
    EXPECT_EQ(2, getDriveType(2));
    EXPECT_FALSE(VWin32IoControlSupport::osIs95Retail());
    std::vector<uint8_t> logical(512);
    // Reads the sector written above by another route, which must see the same data.
    VWin32IoControlSupport::readSectors(2, 10, 1, 512, logical.data());
    EXPECT_EQ(sector, logical);
    std::fill(logical.begin(), logical.end(), 0x21);
    // Called directly although this is not the 95 retail system, so the older service is covered
    // as well; the result is read back through the drive.
    VWin32IoControlSupport::writeSectors95Retail(2, 11, 1, 512, logical.data());
    drive->read(11, 1, back.data());
    EXPECT_EQ(logical, back);
    // Sector 9000 is past the volume's 8192, and the error comes as an exception.
    EXPECT_THROW(VWin32IoControlSupport::readSectorsPost95Retail(2, 9000, 1, 512, logical.data()), XDiskError);
    uint8_t map[16];
    ASSERT_TRUE(getDriveMapInfo('C', map));
    // Byte 3 holds the BIOS number of the disk under the drive letter, here the first fixed disk.
    EXPECT_EQ(0x80, map[3]);
    // There is no D:, and make answers with null instead of throwing.
    EXPECT_FALSE(BlockDeviceDosDrive::make(3));

    PartitionNodeBiosPartitionContainerPtr root = PartitionNodeBiosPartitionContainerPtr::dynamicCast(
        getRootPartitionNodeManager().getRootNode(getDiskManager().getDrive(0)));
    ASSERT_TRUE(root && root->getSlotChild(0));
    // The partition and the volume both start at block 2048, so the partition gets the letter.
    EXPECT_EQ("C:\\", root->getSlotChild(0)->getVolumePath());

    ASSERT_EQ(1u, getDiskManager().getFloppyCount());
    DiskDrivePtr floppy = getDiskManager().getFloppy(0);
    EXPECT_EQ(2880u, floppy->getBlockCount());
    EXPECT_EQ(0u, floppy->getDriveNumber());
    // The last sector of the floppy, checked only for not throwing.
    floppy->read(2879, 1, back.data(), false);
}

TEST_F(EmulatedDisks, TheTopDiskLockHoldsTheDisksVolumes) {
    image("d0.img", k64M);
    machine("XP", "[disk 0]\nimage = d0.img\n[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n");
    Core::AtExitManager atExit;
    DiskDrivePtr drive = getDiskManager().getDrive(0);
    EXPECT_TRUE(drive->lock(2));
    // Makes one DeviceIoControl call with the volume lock code fail. Level 2 was granted before
    // this, so the refusal belongs to level 3, which also takes the disk's volumes.
    Emulation::failCall("DeviceIoControl", 1, ERROR_ACCESS_DENIED, "0x00090018");
    EXPECT_FALSE(drive->lock(3)) << "drive C: refuses its lock";
    // Unlocking after the refused lock still succeeds. The injected failure is used up by then, so
    // the same lock works on the next try.
    EXPECT_TRUE(drive->unlock(3));
    EXPECT_TRUE(drive->lock(3));
    EXPECT_TRUE(drive->unlock(3));
    // Levels are released in the reverse order of locking.
    EXPECT_TRUE(drive->unlock(2));
    Emulation::clearFaults();
}

TEST_F(EmulatedDisks, NtScsiDisksAlsoAnswerThroughPassThrough) {
    image("d0.img", k64M);
    machine("XP", "[disk 0]\nimage = d0.img\nbus = scsi\nmodel = PT DISK\nunit attention = 1\n");
    // Puts ASPI ahead of the NT method, which would otherwise be free to lead.
    Core::ConfigurationServer::instance().set("DiskDriveAccessAspi::favour", "1");
    Core::AtExitManager atExit;
    auto drive = Core::CountedPtr<DiskDriveNormal>::dynamicCast(getDiskManager().getDrive(0));
    ASSERT_TRUE(drive);
    ASSERT_EQ(2u, drive->getMethods().size());
    EXPECT_EQ("ASPI", drive->getMethods()[drive->getModeMethod(DiskDriveNormal::ModeNormal)].method->getName());
    EXPECT_EQ("VARNO PT DISK 1.0", drive->getModelNumber());
    // The number stays that of the NT drive even though the SCSI method is active.
    EXPECT_EQ(0u, drive->getDriveNumber());
    std::vector<uint8_t> sector(512, 0x5D), back(512);
    drive->write(4321, 1, sector.data(), false);
    std::ifstream in(dir_ + "/d0.img", std::ios::binary);
    in.seekg(4321 * 512);
    in.read(reinterpret_cast<char*>(back.data()), 512);
    EXPECT_EQ(sector, back);
}

TEST_F(EmulatedDisks, TheUniversalSetMatchesPartitionsWithLettersAndIdentity) {
    image("d0.img", k64M);
    // The disk gets a known signature, since the identity string checked at the end contains it.
    if (std::system(("printf 'label: dos\\nlabel-id: 0x01020304\\nstart=2048,size=8192,type=6\\n"
                     "start=10240,size=4096,type=83\\n' | sfdisk --no-reread --no-tell-kernel '" +
                     dir_ + "/d0.img' > /dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "sfdisk is not installed";
    machine("XP", "[disk 0]\nimage = d0.img\nmodel = M \"1\"\nserial = S\n[volume C]\ndisk = 0\nstart = 10240\n"
                  "count = 4096\n");
    Core::AtExitManager atExit;
    const std::vector<UniversalVolume>& volumes = getUniversalVolumeSet().volumes();
    ASSERT_EQ(2u, volumes.size());
    // Only the partition that starts at 10240 matches the volume, so the first one is listed
    // without a letter.
    EXPECT_EQ("", volumes[0].volumePath);
    EXPECT_EQ("C:\\", volumes[1].volumePath);
    // 0x01020304 is 16909060 in decimal and fills both signature fields. The quotes in the model
    // name come out escaped with backslashes, and the partition offset counts blocks, not bytes.
    EXPECT_EQ("<Volume=<Disk=<DiskModelNumber=\"M \\\"1\\\"\",DiskSerialNumber=\"S\",DiskSignature9x=16909060,"
              "DiskSignatureNt=16909060>,PartitionOffset=10240>>",
              volumes[1].identity.toAttributeString());
}
