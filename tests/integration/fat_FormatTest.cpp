// Our formats judged by fsck.fat and minfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filesystem/Fat12Filesystem.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatTestDevice.h"
#include "integration/fat_tools.h"
#include "platform/TextEncoding.h"

using namespace Varno::Filesystem;
using FatTest::FileDevice;
using FatTest::FileDevicePtr;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;

namespace {

// Formats FAT volumes of several sizes and has outside tools judge the result. Each row of the
// case table pairs a type, a size in blocks and a label with the strings minfo has to print for
// that volume. formatImage writes the image and is finished with it before fsck and minfo open the
// file by its path. The floppy test formats in memory instead, so it has to save the image before
// the tools can see it.
struct FormatCase {
    const char* name;
    FatType type;
    uint64_t blocks;
    const char* label;
    // What minfo must show.
    const char* clusterSize;
    const char* rootSlots;
    const char* fatType;
};

bool formatImage(const FormatCase& c, const std::string& path, FilesystemError& error) {
    FileDevicePtr device(new FileDevice(path, c.blocks, true));
    Varno::Disk::PartitionNodePtr node = FatTest::nodeOn(device);
    WString label = Varno::Utilities::utf8ToUtf16(c.label);
    std::vector<uint8_t> none;
    bool ok = c.type == FatType::Fat12   ? Fat12Filesystem::create(node, label, none, error)
              : c.type == FatType::Fat16 ? Fat16Filesystem::create(node, label, none, error)
                                         : Fat32Filesystem::create(node, label, none, error);
    return ok;
}

TEST(FatFormatJudged, FsckAndMinfoAgree) {
    // The type of a FAT volume follows from its cluster count: FAT16 starts at 4085 clusters and
    // FAT32 at 65525. Two rows sit just above those limits: 8400 blocks at 2 sectors make at most
    // 4200 clusters, and 66600 at 1 sector at most 66600, before the FATs and other overhead come
    // off.
    const FormatCase cases[] = {
        {"fat16-8400", FatType::Fat16, 8400, "", "cluster size: 2 sectors",
         "max available root directory slots: 512", "FAT16"},
        {"fat16-64m", FatType::Fat16, 131072, "DOSBOOT1234", "cluster size: 4 sectors",
         "max available root directory slots: 512", "FAT16"},
        {"fat16-2g", FatType::Fat16, 4194304, "-VPSVRBOOT-", "cluster size: 64 sectors",
         "max available root directory slots: 512", "FAT16"},
        {"fat32-66600", FatType::Fat32, 66600, "", "cluster size: 1 sectors", "", "FAT32"},
        {"fat32-1g", FatType::Fat32, 2097152, "data", "cluster size: 8 sectors", "", "FAT32"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = FatTest::tempPath(std::string(c.name) + ".img");
        FilesystemError error;
        ASSERT_TRUE(formatImage(c, path, error)) << error.code();
        // The first number is 1 for a labelled volume, the second 1 for FAT32, whose root
        // directory occupies a cluster even when empty; a FAT16 root has its own fixed area.
        EXPECT_EQ("", FatTools::fsckComplaints(path, *c.label ? 1 : 0, c.type == FatType::Fat32 ? 1 : 0));
        FatTools::Result info = FatTools::run("minfo -i " + FatTools::quote(path) + " ::");
        EXPECT_EQ(0, info.status) << info.output;
        EXPECT_NE(std::string::npos, info.output.find(c.clusterSize)) << info.output;
        // The FAT32 rows leave this string empty because their root has no fixed number of slots.
        if (*c.rootSlots) {
            EXPECT_NE(std::string::npos, info.output.find(c.rootSlots)) << info.output;
        }
        // The closing quote is left out of the search because the field is padded with spaces to
        // eight characters.
        EXPECT_NE(std::string::npos, info.output.find(std::string("disk type=\"") + c.fatType)) << info.output;
        std::remove(path.c_str());
    }
}

TEST(FatFormatJudged, FloppyImageGeometry) {
    std::string path = FatTest::tempPath("floppy.img");
    // 2880 blocks of 512 bytes are 80 tracks of 2 heads and 18 sectors, the geometry expected
    // below.
    MemoryDevicePtr device(new MemoryDevice(2880, 512, true));
    FilesystemError error;
    ASSERT_TRUE(Fat12Filesystem::create(FatTest::nodeOn(device, 3), VARNO_W("BOOTDISK"), {}, error));
    ASSERT_TRUE(device->saveTo(path));
    EXPECT_EQ("", FatTools::fsckComplaints(path, 1, 0));
    FatTools::Result info = FatTools::run("minfo -i " + FatTools::quote(path) + " ::");
    for (const char* expected :
         {"sectors per track: 18", "heads: 2", "cluster size: 1 sectors", "max available root directory slots: 224",
          "small size: 2880 sectors", "media descriptor byte: 0xf0", "sectors per fat: 9", "hidden sectors: 0",
          "physical drive id: 0x0", "disk label=\"BOOTDISK   \"", "disk type=\"FAT12   \""})
        EXPECT_NE(std::string::npos, info.output.find(expected)) << expected << "\n" << info.output;
    // minfo takes the label from the boot sector while mlabel looks for the label entry in the
    // root directory, so both places are checked.
    FatTools::Result label = FatTools::run("mlabel -s -i " + FatTools::quote(path) + " ::");
    EXPECT_NE(std::string::npos, label.output.find("BOOTDISK")) << label.output;
    std::remove(path.c_str());
}

}  // namespace
