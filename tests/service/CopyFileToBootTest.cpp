// copyFileToVarnoBootPartition on emulated PCs whose first disk is made by sfdisk and mkfs.fat; the
// result is read back with mtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dosenv/DosenvMachine.h"
#include "filesystem/FatType.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno;
using Filesystem::FatType;
using Filesystem::fatBits;

namespace {

// Files are copied through copyFileToVarnoBootPartition and the partition is then read straight
// from the disk image, so the expected result does not depend on the code under test. makeDisk
// builds the image, machine loads an emulated PC that may or may not have it as disk 0, and
// partition gives mtools the matching address. The disk must be made before partition or listing
// is used. One test expects the files on a FAT12 partition of type 01; the other expects code 0
// and no change where the partition is of another kind or there is no disk.
constexpr unsigned kStart = 63;          // first partition's sector
constexpr unsigned kDiskMegabytes = 40;

class CopyFileToBoot : public DosenvTest::DosenvMachineTest {
protected:
    // disk.img with one primary partition of `type` formatted as `fat`.
    void makeDisk(const char* type, FatType fat, unsigned sectors) {
        const std::string disk = FatTools::quote((root_ / "disk.img").string());
        std::filesystem::remove(root_ / "disk.img");
        // The old image is removed first and truncate makes a new one of zeros, so no table, file
        // or directory from an earlier pass survives into this one.
        ASSERT_EQ(0, FatTools::run("truncate -s " + std::to_string(kDiskMegabytes) + "M " + disk).status);
        FatTools::Result table = FatTools::run("echo 'start=" + std::to_string(kStart) + ", size=" +
                                               std::to_string(sectors) + ", type=" + type + "' | sfdisk -q " + disk);
        ASSERT_EQ(0, table.status) << table.output;
        // mkfs.fat counts its size in blocks of 1024 bytes but its offset in sectors, so only the
        // size is halved: 8192 sectors become 4096 blocks, still starting at sector 63.
        FatTools::Result format = FatTools::run("mkfs.fat -F " + std::to_string(fatBits(fat)) + " -n BOOT --offset=" +
                                                std::to_string(kStart) + " " + disk + " " +
                                                std::to_string(sectors / 2));
        ASSERT_EQ(0, format.status) << format.output;
    }

    void machine(const std::string& windows, bool withDisk) {
        std::string error;
        // The cylinder count is rounded down to whole cylinders of 255 * 63 = 16065 sectors: 40 *
        // 2048 = 81920 sectors give 5 cylinders, or 80325 sectors. A partition made here has to
        // end below that limit, as the larger one does at sector 40063.
        ASSERT_TRUE(loadMachineText("[machine]\nwindows = " + windows + "\n[drive C]\npath = " + root_.string() + "\n" +
                                        (withDisk ? "[disk 0]\nimage = disk.img\ncylinders = " +
                                                        std::to_string(kDiskMegabytes * 2048 / (255 * 63)) + "\n"
                                                  : std::string()),
                                    &error))
            << error;
    }

    std::string partition() const {
        // The number after @@ is a byte offset, so sector 63 becomes 32256.
        return FatTools::quote((root_ / "disk.img").string() + "@@" + std::to_string(kStart * 512));
    }
    std::string listing() const { return FatTools::run("mdir -/ -b -i " + partition() + " ::").output; }
};

TEST_F(CopyFileToBoot, CopiesIntoTheFat12BootPartition) {
    writeFile("note.txt", "a note\r\n");
    // 70000 bytes do not fit in a 16-bit length, so the larger file also covers sizes above 65535.
    writeFile("big.bin", FatTools::content(70000, 3));
    for (const char* windows : {"XP", "98"}) {
        SCOPED_TRACE(windows);
        makeDisk("01", FatType::Fat12, 8192);
        // The copy does not create its target directory, as code 19 for NOWHERE shows below, so
        // VARNO has to exist beforehand.
        ASSERT_EQ(0, FatTools::run("mmd -i " + partition() + " ::/VARNO").status);
        machine(windows, true);
        EXPECT_EQ(0, copyFileToVarnoBootPartition("C:\\note.txt", nullptr, "NOTE.TXT"));
        EXPECT_EQ(0, copyFileToVarnoBootPartition("C:\\big.bin", "VARNO", "BIG.BIN"));
        // A leading backslash names the same directory as plain VARNO, and a null directory means
        // the root.
        EXPECT_EQ(0, copyFileToVarnoBootPartition("C:\\note.txt", "\\VARNO", "AGAIN.TXT"));
        EXPECT_EQ("::/VARNO/\n::/NOTE.TXT\n::/VARNO/BIG.BIN\n::/VARNO/AGAIN.TXT\n", listing());
        EXPECT_EQ("a note\r\n", FatTools::run("mtype -i " + partition() + " ::/NOTE.TXT").output);
        EXPECT_EQ(FatTools::content(70000, 3), FatTools::run("mtype -i " + partition() + " ::/VARNO/BIG.BIN").output);

        EXPECT_EQ(19, copyFileToVarnoBootPartition("C:\\note.txt", "NOWHERE", "NOTE.TXT"));
        EXPECT_EQ("NOWHERE", Service::lastErrorText());
        EXPECT_EQ(13, copyFileToVarnoBootPartition("C:\\gone.txt", nullptr, "GONE.TXT"));
        EXPECT_EQ("C:\\gone.txt", Service::lastErrorText());
        // fsck.fat is given the partition as a file of its own, so its 8192 sectors are cut out
        // from sector 63 onwards. This comes after the two refused copies, which therefore must
        // not damage the volume either.
        const std::string copy = (root_ / "partition.img").string();
        FatTools::run("dd status=none bs=512 skip=" + std::to_string(kStart) + " count=8192 if=" +
                      FatTools::quote((root_ / "disk.img").string()) + " of=" + FatTools::quote(copy));
        EXPECT_EQ("", FatTools::fsckComplaints(copy));
    }
}

TEST_F(CopyFileToBoot, CopiesNothingElsewhere) {
    writeFile("note.txt", "a note\r\n");
    makeDisk("06", FatType::Fat16, 40000);
    // Code 0 is returned here even though nothing is copied, so only comparing the listing before
    // and after can tell a skipped copy from a real one.
    const std::string before = listing();
    machine("XP", true);
    EXPECT_EQ(0, copyFileToVarnoBootPartition("C:\\note.txt", nullptr, "NOTE.TXT"));
    EXPECT_EQ(before, listing());
    // Not even a missing directory is looked for on a volume that is not the boot partition.
    EXPECT_EQ(0, copyFileToVarnoBootPartition("C:\\note.txt", "NOWHERE", "NOTE.TXT"));

    // Loading the machine again without a disk section covers the case where there is no first
    // disk to look at; that too counts as success.
    machine("XP", false);
    EXPECT_EQ(0, copyFileToVarnoBootPartition("C:\\note.txt", nullptr, "NOTE.TXT"));
}

}  // namespace
