// The Windows 9x cluster mover on drive C: of an emulated Windows 98 PC whose volume is a FAT
// partition of a disk image; mtools and fsck.fat judge the image afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/XFilesystemDefraggerError.h"
#include "disk/EmulatedMachineTest.h"
#include "filesystem/FatFilesystemDefragger9x.h"
#include "integration/fat_tools.h"

using namespace Varno;
using Varno::Filesystem::FatFilesystemDefragger9x;
typedef FatFilesystemDefragger9x::ClusterRun ClusterRun;

namespace {

const uint64_t kStart = 2048;  // first sector of drive C: on the disk

class FatDefragger9x : public DiskTest::EmulatedMachineTest {
protected:
    // A disk with a FAT volume of `sectors` formatted by mkfs.fat with `options`, drive C: on it.
    void volume(const std::string& options, uint64_t sectors, const std::string& diskKeys = "") {
        sectors_ = sectors;
        image("d0.img", (kStart + sectors + 2048) * 512);
        ASSERT_EQ(0, FatTools::run("mkfs.fat -C " + options + " " + part() + " " + std::to_string(sectors / 2)).status);
        splice(true);
        machine("98", "[disk 0]\nimage = d0.img\n" + diskKeys +
                          "[volume C]\ndisk = 0\nstart = 2048\ncount = " + std::to_string(sectors) + "\n");
    }
    std::string disk() const { return dir_ + "/d0.img"; }
    std::string part() const { return dir_ + "/p.img"; }
    // The volume between its own image (for the tools) and the disk (for the emulated PC).
    void splice(bool intoDisk) {
        std::string from = intoDisk ? part() : disk(), to = intoDisk ? disk() : part();
        std::string skip = intoDisk ? "" : " skip=" + std::to_string(kStart);
        std::string seek = intoDisk ? " seek=" + std::to_string(kStart) : "";
        ASSERT_EQ(0, FatTools::run("dd status=none conv=notrunc bs=512 count=" + std::to_string(sectors_) +
                                   " if=" + from + " of=" + to + skip + seek)
                         .status);
    }
    std::string mtools(const std::string& command) { return FatTools::run(command).output; }
    void put(const std::string& name, const std::string& bytes) {
        std::string host = dir_ + "/put.bin";
        std::ofstream(host, std::ios::binary) << bytes;
        ASSERT_EQ(0, FatTools::run("mcopy -o -i " + part() + " " + host + " ::" + name).status);
    }
    // Small files with holes between them, then `name` of `kilobytes` KB (less 100 bytes) over the holes.
    void fragmented(const std::string& name, unsigned kilobytes) {
        for (int i = 0; i < 10; ++i) put("F" + std::to_string(i), FatTools::content(1024, i));
        ASSERT_EQ(0, FatTools::run("mdel -i " + part() + " ::F1 ::F3 ::F5 ::F7").status);
        // On FAT32 the tools go on from the next-free hint: send them back to the holes.
        std::fstream p(part(), std::ios::in | std::ios::out | std::ios::binary);
        char boot[512];
        p.read(boot, 512);
        if (std::string(boot + 82, 5) == "FAT32") {
            p.seekp(static_cast<std::streamoff>((uint8_t(boot[48]) | uint8_t(boot[49]) << 8) * 512 + 492));
            p.write("\xFF\xFF\xFF\xFF", 4);
        }
        p.close();
        put(name, FatTools::content(kilobytes * 1024 - 100, 42));
    }
    // What mdir reports free on the volume.
    uint64_t freeBytes() {
        std::string text = mtools("mdir -i " + part() + " ::");
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(([\d ]+) bytes free)"))) return 0;
        std::string digits;
        for (char ch : std::string(m[1]))
            if (ch != ' ') digits += ch;
        return std::stoull(digits);
    }
    // mshowfat's runs of a file: "<3> <5-6>" as {3,1},{5,2}.
    std::vector<ClusterRun> runsOf(const std::string& name) {
        std::string text = mtools("mshowfat -i " + part() + " ::" + name);
        std::vector<ClusterRun> runs;
        static const std::regex run(R"(<(\d+)(?:-(\d+))?>)");
        for (std::sregex_iterator it(text.begin(), text.end(), run), end; it != end; ++it) {
            uint64_t first = std::stoull((*it)[1]);
            uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
            runs.push_back({first, last - first + 1});
        }
        return runs;
    }
    uint64_t sectors_ = 0;
};

}  // namespace

TEST_F(FatDefragger9x, AFragmentedRootFileEndsInOneRunWithItsBytes) {
    if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("fsck.fat"))
        GTEST_SKIP() << "mtools or fsck.fat missing";
    // The large files take a table whose walk runs over many table sectors (FAT12: entries that
    // straddle two sectors; FAT32: past the first 192 table sectors) and a move of many spans.
    struct Case {
        const char* options;
        uint64_t sectors;
        unsigned perCluster;
        unsigned kilobytes;
    } cases[] = {{"-F 16 -s 2", 16384, 2, 6},      {"-F 12 -s 2", 8000, 2, 6},   {"-F 32 -s 2", 140000, 2, 6},
                 {"-F 12 -s 4", 16000, 4, 3000}, {"-F 32 -s 1", 200000, 1, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + std::string(", ") + std::to_string(c.kilobytes) + " KB");
        const uint64_t clusters = uint64_t(c.kilobytes) * 2 / c.perCluster;
        std::remove(part().c_str());
        volume(c.options, c.sectors);
        fragmented("BIG.DAT", c.kilobytes);
        ASSERT_EQ(5u, runsOf("BIG.DAT").size());
        splice(true);
        {
            Core::AtExitManager atExit;
            FatFilesystemDefragger9x defragger(3);
            ASSERT_EQ(0, defragger.defragFile("big.dat", 0));
            splice(false);
            std::vector<ClusterRun> runs = runsOf("BIG.DAT");
            ASSERT_EQ(1u, runs.size());
            EXPECT_EQ(clusters, runs[0].count);
            EXPECT_EQ((runs[0].first - 2) * c.perCluster, defragger.getStartSector());
            EXPECT_EQ(defragger.getStartSector() + c.perCluster * (clusters - 1), defragger.getEndSector());
            // A second run finds it in place.
            ASSERT_EQ(0, defragger.defragFile("BIG.DAT", 0));
            EXPECT_EQ((runs[0].first - 2) * c.perCluster, defragger.getStartSector());
        }
        EXPECT_EQ("", FatTools::fsckComplaints(part(), 7));
        EXPECT_TRUE(FatTools::content(c.kilobytes * 1024 - 100, 42) == mtools("mtype -i " + part() + " ::BIG.DAT"));
        for (int i : {0, 2, 9})
            EXPECT_EQ(FatTools::content(1024, i), mtools("mtype -i " + part() + " ::F" + std::to_string(i)));
    }
}

TEST_F(FatDefragger9x, ADiskErrorWhileCopyingLeavesTheFileAsItWas) {
    if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("fsck.fat"))
        GTEST_SKIP() << "mtools or fsck.fat missing";
    volume("-F 16 -s 2", 16384);
    fragmented("BIG.DAT", 6);
    const std::vector<ClusterRun> before = runsOf("BIG.DAT");
    // The free run after the last piece is where the file would go: its third cluster is bad.
    std::vector<uint8_t> boot(512);
    std::ifstream(part(), std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    const uint64_t dataStart =
        (boot[14] | boot[15] << 8) + boot[16] * (boot[22] | boot[23] << 8) + (boot[17] | boot[18] << 8) * 32 / 512;
    const uint64_t third = before.back().first + before.back().count + 2;
    const uint64_t bad = kStart + dataStart + (third - 2) * 2;
    std::remove(part().c_str());
    volume("-F 16 -s 2", 16384, "bad sectors = " + std::to_string(bad) + "\n");
    fragmented("BIG.DAT", 6);
    splice(true);
    {
        Core::AtExitManager atExit;
        FatFilesystemDefragger9x defragger(3);
        EXPECT_EQ(FatFilesystemDefragger9x::diskError, defragger.defragFile("BIG.DAT", 0));
    }
    splice(false);
    EXPECT_EQ(before.size(), runsOf("BIG.DAT").size());
    EXPECT_EQ("", FatTools::fsckComplaints(part(), 7));
    EXPECT_EQ(FatTools::content(6 * 1024 - 100, 42), mtools("mtype -i " + part() + " ::BIG.DAT"));
}

TEST_F(FatDefragger9x, FilesThatCannotBeMovedGiveTheirCodes) {
    if (!FatTools::haveTool("mshowfat")) GTEST_SKIP() << "mtools missing";
    volume("-F 16 -s 2", 16384);
    fragmented("BIG.DAT", 6);
    ASSERT_EQ(0, FatTools::run("mmd -i " + part() + " ::SUB").status);
    put("SUB/DEEP.DAT", FatTools::content(3000, 7));
    put("EMPTY.DAT", "");
    splice(true);
    const std::vector<uint8_t> before = imageAt("d0.img", kStart, sectors_);
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"NOSUCH.DAT", FatFilesystemDefragger9x::fileNotFound},
        {"DEEP.DAT", FatFilesystemDefragger9x::fileNotFound},  // only in a subdirectory
        {"SUB\\DEEP.DAT", FatFilesystemDefragger9x::fileNotFound},
        {"SUB", FatFilesystemDefragger9x::fileNotFound},  // a directory
        {"EMPTY.DAT", FatFilesystemDefragger9x::empty},
    };
    Core::AtExitManager atExit;
    FatFilesystemDefragger9x defragger(3);
    for (const Case& c : cases) EXPECT_EQ(c.code, defragger.defragFile(c.name, 0)) << c.name;
    EXPECT_TRUE(before == imageAt("d0.img", kStart, sectors_)) << "the volume was changed";
}

TEST_F(FatDefragger9x, WithoutAFreeRunLongEnoughNothingMoves) {
    if (!FatTools::haveTool("mshowfat")) GTEST_SKIP() << "mtools missing";
    volume("-F 16 -s 2", 16384);
    fragmented("BIG.DAT", 6);
    // The rest of the volume filled, then three single clusters freed apart from each other.
    put("FILL.DAT", std::string(freeBytes(), 'x'));
    ASSERT_EQ(0, FatTools::run("mdel -i " + part() + " ::F0 ::F4 ::F8").status);
    std::vector<ClusterRun> runs = runsOf("BIG.DAT");
    splice(true);
    {
        Core::AtExitManager atExit;
        FatFilesystemDefragger9x defragger(3);
        EXPECT_EQ(FatFilesystemDefragger9x::noRoom, defragger.defragFile("BIG.DAT", 0));
    }
    splice(false);
    EXPECT_EQ(runs.size(), runsOf("BIG.DAT").size());
    EXPECT_EQ("", FatTools::fsckComplaints(part()));
}

TEST_F(FatDefragger9x, AFreeRunSplitByTheScanStartIsOneRun) {
    if (!FatTools::haveTool("mdir")) GTEST_SKIP() << "mtools missing";
    // FAT32: the scan starts at the next-free hint of the FSInfo sector.
    volume("-F 32 -s 1", 140000);
    put("A.DAT", FatTools::content(10 * 512, 1));
    put("HOLE.DAT", FatTools::content(40 * 512, 2));
    put("B.DAT", FatTools::content(10 * 512, 3));
    std::vector<ClusterRun> hole = runsOf("HOLE.DAT");
    ASSERT_EQ(1u, hole.size());
    put("FILL.DAT", std::string(freeBytes(), 'x'));
    ASSERT_EQ(0, FatTools::run("mdel -i " + part() + " ::HOLE.DAT").status);
    splice(true);
    // Next free = 15 clusters into the hole.
    std::vector<uint8_t> boot = imageAt("d0.img", kStart, 1);
    const uint64_t fsInfo = boot[48] | boot[49] << 8;
    std::fstream d(disk(), std::ios::in | std::ios::out | std::ios::binary);
    d.seekp(static_cast<std::streamoff>((kStart + fsInfo) * 512 + 492));
    const uint32_t hint = static_cast<uint32_t>(hole[0].first + 15);
    for (int i = 0; i < 4; ++i) d.put(static_cast<char>(hint >> (8 * i)));
    d.close();

    Core::AtExitManager atExit;
    FatFilesystemDefragger9x defragger(3);
    struct Case {
        uint64_t needed;
        std::vector<ClusterRun> runs;
    } cases[] = {
        {30, {{hole[0].first, 40}}},  // only the joined run is long enough
        {20, {{hint, 20}}},           // the part from the hint is: the scan stops there
        {41, {{hole[0].first, 40}}},  // nothing long enough: every run, joined where split
    };
    for (const Case& c : cases) {
        std::vector<ClusterRun> runs;
        ASSERT_EQ(0, defragger.getFreeClusterList(c.needed, runs));
        ASSERT_EQ(c.runs.size(), runs.size()) << c.needed;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(c.runs[i].first, runs[i].first) << c.needed;
            EXPECT_EQ(c.runs[i].count, runs[i].count) << c.needed;
        }
    }
}

TEST_F(FatDefragger9x, ADriveWithoutFatIsAMountError) {
    image("d0.img", 8 << 20);
    machine("98", "[disk 0]\nimage = d0.img\n[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n");
    Core::AtExitManager atExit;
    try {
        FatFilesystemDefragger9x defragger(3);
        FAIL() << "an empty volume was mounted";
    } catch (const Core::XFilesystemDefraggerMountError& error) {
        EXPECT_EQ(95, error.location().line);
        EXPECT_EQ(0u, error.toString().find("Failed to mount FAT filesystem \nNo supported filesystem found\n"));
    }
}

// Enough free clusters in all, but no run long enough: the mover must not spread the file over
// the short runs and call that contiguous.
TEST_F(FatDefragger9x, ShortFreeRunsThatAddUpAreNoRoom) {
    if (!FatTools::haveTool("mshowfat")) GTEST_SKIP() << "mtools missing";
    volume("-F 16 -s 2", 16384);
    fragmented("BIG.DAT", 6);
    put("FILL.DAT", std::string(freeBytes(), 'x'));
    // Six free clusters in runs of one and two.
    ASSERT_EQ(0, FatTools::run("mdel -i " + part() + " ::F0 ::F2 ::F4 ::F6 ::F8 ::F9").status);
    std::vector<ClusterRun> runs = runsOf("BIG.DAT");
    ASSERT_GT(runs.size(), 1u);
    splice(true);
    {
        Core::AtExitManager atExit;
        FatFilesystemDefragger9x defragger(3);
        EXPECT_EQ(FatFilesystemDefragger9x::noRoom, defragger.defragFile("BIG.DAT", 0));
    }
    splice(false);
    std::vector<ClusterRun> after = runsOf("BIG.DAT");
    ASSERT_EQ(runs.size(), after.size());
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].first, after[i].first);
    EXPECT_EQ("", FatTools::fsckComplaints(part()));
}

// The last data cluster is not next to cluster 2: free runs at both ends of the data area stay
// two runs, however the scan from the next-free hint wraps round.
TEST_F(FatDefragger9x, AFreeRunNeverGoesOnAcrossTheEndOfTheDataArea) {
    if (!FatTools::haveTool("mdir")) GTEST_SKIP() << "mtools missing";
    volume("-F 32 -s 1", 140000);
    put("A.DAT", FatTools::content(3 * 512, 1));  // clusters 3 to 5, after the root at 2
    put("FILL.DAT", std::string(freeBytes() - 5 * 512, 'x'));
    ASSERT_EQ(0, FatTools::run("mdel -i " + part() + " ::A.DAT").status);
    // The root directory moves to cluster 5, so that the data area starts with free clusters.
    std::fstream p(part(), std::ios::in | std::ios::out | std::ios::binary);
    std::string boot(512, '\0');
    p.read(&boot[0], 512);
    auto le = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(boot[at + i]);
        return v;
    };
    const uint64_t reserved = le(14, 2), fats = le(16, 1), fatSectors = le(36, 4), fsInfo = le(48, 2);
    const uint64_t dataStart = reserved + fats * fatSectors;
    const uint64_t last = (le(32, 4) - dataStart) + 1;  // one sector a cluster
    ASSERT_EQ(2u, le(44, 4));
    std::string root(512, '\0');
    p.seekg(static_cast<std::streamoff>(dataStart * 512));
    p.read(&root[0], 512);
    p.seekp(static_cast<std::streamoff>((dataStart + 3) * 512));
    p.write(root.data(), 512);
    auto setFat = [&](uint64_t cluster, uint32_t value) {
        for (uint64_t copy = 0; copy < fats; ++copy) {
            p.seekp(static_cast<std::streamoff>((reserved + copy * fatSectors) * 512 + 4 * cluster));
            for (int i = 0; i < 4; ++i) p.put(static_cast<char>(value >> (8 * i)));
        }
    };
    setFat(5, 0x0FFFFFFF);
    setFat(2, 0);
    for (uint64_t copy : {uint64_t(0), le(50, 2)}) {  // the boot sector and its backup
        p.seekp(static_cast<std::streamoff>(copy * 512 + 44));
        p.write("\x05\x00\x00\x00", 4);
    }
    // The next-free hint inside FILL.DAT: the scan starts there and wraps round at the end.
    p.seekp(static_cast<std::streamoff>(fsInfo * 512 + 492));
    p.write("\x64\x00\x00\x00", 4);
    p.close();
    ASSERT_EQ("", FatTools::fsckComplaints(part()));
    splice(true);

    Core::AtExitManager atExit;
    FatFilesystemDefragger9x defragger(3);
    std::vector<ClusterRun> runs;
    ASSERT_EQ(0, defragger.getFreeClusterList(8, runs));
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(last, runs[0].first + runs[0].count - 1);
    EXPECT_EQ(2u, runs[1].first);
    EXPECT_EQ(3u, runs[1].count);
}
