// The entry makeVirtualPartition writes and the FAT16 volume it points at agree: the volume's
// sector count and hidden sectors are the entry's count and first sector, as sfdisk reads the
// table and as DOS will read the volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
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

// Runs makeVirtualPartition on an emulated PC and checks that the bootable partition entry it
// leaves agrees with the boot sector found at that entry's start. The fixture partitions and
// formats a disk image with sfdisk and mkfs.fat, then describes the machine, its drives and its
// registry to the emulation. The test calls that setup before each export call, then takes the
// entry from sfdisk's dump and decodes the raw boot sector with the little-endian readers.
constexpr unsigned kVolumeStart = 2048;
constexpr unsigned kDiskMegabytes = 64;

// Goes through uint8_t because a plain char of 0x80 or more may be negative and would smear ones
// over the high byte. Bytes 00 02 give 512.
uint32_t le16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

class VirtualPartitionEntry : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        // A skip raised in SetUp keeps the test body from running at all.
        if (!FatTools::haveTool("sfdisk") || !FatTools::haveTool("mkfs.fat")) GTEST_SKIP() << "sfdisk or mkfs.fat missing";
    }
    void makeMachine(const std::string& windows, FatType type) {
        Service::resetProcessState();
        const std::string disk = FatTools::quote(host("disk.img"));
        // A megabyte is 2048 sectors of 512 bytes, so the entry gets 64 * 2048 - 2048 = 129024
        // sectors and ends with the disk.
        const unsigned count = kDiskMegabytes * 2048 - kVolumeStart;
        ASSERT_EQ(0, FatTools::run("truncate -s " + std::to_string(kDiskMegabytes) + "M " + disk).status);
        ASSERT_EQ(0, FatTools::run("printf 'label: dos\\nstart=" + std::to_string(kVolumeStart) + ", size=" +
                                   std::to_string(count) + ", type=" + (type == FatType::Fat32 ? "c" : "6") +
                                   ", bootable\\n' | sfdisk -q --no-reread --no-tell-kernel " + disk)
                         .status);
        // The offset and hidden sectors are given in sectors, but the size in blocks of 1024
        // bytes, hence count / 2. One sector per cluster keeps a FAT32 volume this small above the
        // 65525 clusters that type needs.
        ASSERT_EQ(0, FatTools::run("mkfs.fat -F " + std::to_string(fatBits(type)) +
                                   (type == FatType::Fat32 ? " -s 1" : "") + " -g 16/63 -h " +
                                   std::to_string(kVolumeStart) + " --offset " + std::to_string(kVolumeStart) + " " +
                                   disk + " " + std::to_string(count / 2))
                         .status);
        for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"})
            writeFile(std::string("d/ProgramData/Brelco/Varno/template/common/msdos/") + name, name);
        std::filesystem::create_directories(root_ / "d/temp");
        std::string error;
        // The 16 heads and 63 sectors must match the geometry given to mkfs.fat above.
        ASSERT_TRUE(loadMachineText("[machine]\nwindows = " + windows +
                                        "\ncommon_appdata = D:\\ProgramData\nmodule = D:\\App\\host.exe\n"
                                        "temp = D:\\temp\ncurrent_directory = D:\\\n"
                                        "[disk 0]\nimage = disk.img\nheads = 16\nsectors = 63\n"
                                        "[drive C]\ndisk = 0\npartition = 1\n[drive D]\npath = " +
                                        (root_ / "d").string() + "\n",
                                    &error))
            << error;
        ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n"
                                     "\"SystemPartition\"=\"\\\\Device\\\\HarddiskVolume1\"\n",
                                     &error))
            << error;
        DosBootConfiguration::forgetTemplateLocations();
        writeFile("d/vp.cfg", "[DOS]\nFLOPPY = YES\n");
    }
    std::string host(const std::string& relative) const { return (root_ / relative).string(); }
};

TEST_F(VirtualPartitionEntry, TheVolumeCoversExactlyTheEntry) {
    for (const char* windows : {"XP", "98"}) {
        SCOPED_TRACE(windows);
        makeMachine(windows, FatType::Fat16);
        ASSERT_EQ(0, makeVirtualPartition(8, "D:\\vp.cfg", true)) << Service::lastErrorText();
        FatTools::Result dump = FatTools::run("sfdisk -d " + FatTools::quote(host("disk.img")));
        ASSERT_EQ(0, dump.status) << dump.output;
        // Only an entry line that ends in "bootable" matches, so other entries in the dump are
        // passed over.
        static const std::regex active(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+), bootable)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dump.output, m, active)) << dump.output;
        const uint64_t start = std::stoull(m[1]), size = std::stoull(m[2]);
        // Sector numbers become byte offsets here: a start of 2048 is byte 1048576 of the image.
        const std::string boot = readFile("disk.img").substr(start * 512, 512);
        ASSERT_EQ(boot.substr(510), "\x55\xAA");
        // FAT keeps a count below 65536 in the 16-bit field at 19; a larger one leaves that field
        // 0 and stands in the 32-bit field at 32.
        const uint32_t sectors = le16(boot, 19) ? le16(boot, 19) : le32(boot, 32);
        EXPECT_EQ(size, sectors) << "the volume's sector count";
        EXPECT_EQ(start, le32(boot, 28)) << "the volume's hidden sectors";
        // sfdisk's numbers and the volume's can be compared directly only while both count
        // 512-byte sectors.
        EXPECT_EQ(512u, le16(boot, 11));
    }
}

}  // namespace
