// The defrag export end to end on emulated PCs whose drive C: is the FAT partition of a disk
// image: the file, found spread over the volume, is sized in whole cylinders, moved into one run
// and marked; mtools and fsck.fat judge the partition afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulation/EmulatedFilesystemDriver.h"
#include "emulation/Machine.h"
#include "os/win32api.h"
#include "integration/fat_tools.h"
#include "core/AtExitManager.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartition9x.h"
#include "varnovp.h"

using namespace Varno;
namespace Result = Varno::Service::Result;

namespace {

const uint64_t kPartitionStart = 2048;

class VirtualPartitionDrive : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Other builds of this tree may run the same test at the same time.
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-" + test->test_suite_name() + "-" + test->name() + "-" +
               std::to_string(std::random_device()());
        run("rm -rf " + FatTools::quote(dir_) + " && mkdir -p " + FatTools::quote(dir_));
        Service::resetProcessState();
    }
    void TearDown() override {
        Emulation::clearFaults();
        Emulation::resetMachine();
        run("rm -rf " + FatTools::quote(dir_));
    }
    void run(const std::string& command) {
        FatTools::Result r = FatTools::run(command);
        ASSERT_EQ(0, r.status) << command << "\n" << r.output;
    }
    std::string disk() const { return dir_ + "/d0.img"; }
    std::string part() const { return dir_ + "/p.img"; }
    std::string mtools(const std::string& command) { return FatTools::run(command).output; }
    // Disk 0 (255 heads, 63 sectors) with one FAT partition formatted by mkfs.fat with `options`,
    // its free space cut into pieces smaller than the file will be.
    void pc(const std::string& windows, const std::string& options, uint64_t sectors = 200000) {
        sectors_ = sectors;
        run("rm -f " + disk() + " && truncate -s 128M " + disk());
        run("printf 'label: dos\\nstart=2048, size=" + std::to_string(sectors_) + ", type=6\\n' | sfdisk -q " + disk());
        run("rm -f " + part() + " && mkfs.fat -C " + options + " " + part() + " " + std::to_string(sectors_ / 2) +
            " >/dev/null");
        // 1 MB files with 1 MB holes between them: no hole holds the whole file.
        for (int i = 0; i < 40; ++i) {
            std::ofstream(dir_ + "/piece.bin", std::ios::binary) << FatTools::content(1 << 20, i);
            run("mcopy -i " + part() + " " + dir_ + "/piece.bin ::P" + std::to_string(i));
        }
        std::string holes;
        for (int i = 0; i < 40; i += 2) holes += " ::P" + std::to_string(i);
        run("mdel -i " + part() + holes);
        // The file is there already, spread over the holes (on FAT32 the tools start from the
        // next-free hint: it is cleared so that they fill the holes first).
        std::fstream image(part(), std::ios::in | std::ios::out | std::ios::binary);
        char boot[512];
        image.read(boot, 512);
        if (std::string(boot + 82, 5) == "FAT32") {
            image.seekp(static_cast<std::streamoff>((uint8_t(boot[48]) | uint8_t(boot[49]) << 8) * 512 + 492));
            image.write("\xFF\xFF\xFF\xFF", 4);
        }
        image.close();
        std::ofstream(dir_ + "/piece.bin", std::ios::binary) << FatTools::content(24 << 20, 99);
        run("mcopy -i " + part() + " " + dir_ + "/piece.bin ::VAVADURE.DAT");
        const std::string before = mtools("mshowfat -i " + part() + " ::VAVADURE.DAT");
        ASSERT_LT(5u, std::count(before.begin(), before.end(), '<')) << before;
        splice(true);
        std::ofstream(dir_ + "/pc.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n"
                                           "\"SystemPartition\"=\"\\\\Device\\\\HarddiskVolume1\"\n";
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText("[machine]\nwindows = " + windows +
                                                   "\nregistry = pc.reg\n[disk 0]\nimage = d0.img\n"
                                                   "[drive C]\ndisk = 0\npartition = 1\n",
                                               dir_, &error))
            << error;
    }
    void splice(bool intoDisk) {
        std::string from = intoDisk ? part() : disk(), to = intoDisk ? disk() : part();
        std::string where = intoDisk ? " seek=" : " skip=";
        run("dd status=none conv=notrunc bs=512 count=" + std::to_string(sectors_) + " if=" + from + " of=" + to +
            where + std::to_string(kPartitionStart));
    }
    // Runs the export and judges the partition.
    void check(const std::string& windows, const std::string& options, unsigned sectorsPerCluster) {
        if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("sfdisk"))
            GTEST_SKIP() << "mtools or sfdisk missing";
        pc(windows, options);
        ASSERT_EQ(Result::success, defragDefaultVirtualPartition(6));
        splice(false);
        EXPECT_EQ("", FatTools::fsckComplaints(part()));
        // 6 MB in whole cylinders of 16,065 sectors: 8 MB, and the file two cylinders more.
        const std::string bytes = mtools("mtype -i " + part() + " ::VAVADURE.DAT");
        ASSERT_EQ(24u << 20, bytes.size());
        std::string signature = "THIS IS A VARNO VIRTUAL PARTITION FILE";
        signature.resize(1024, '\0');
        EXPECT_EQ(signature, bytes.substr(0, 1024));
        if (windows == "XP") {
            EXPECT_EQ(std::string(1024, '\xFF'), bytes.substr(bytes.size() - 1024));
        }
        std::smatch m;
        const std::string fat = mtools("mshowfat -i " + part() + " ::VAVADURE.DAT");
        ASSERT_TRUE(std::regex_match(fat, m, std::regex(R"([^<]*<(\d+)-(\d+)>\s*)"))) << fat;
        const uint64_t first = std::stoull(m[1]), last = std::stoull(m[2]);
        EXPECT_EQ((24u << 20) / 512 / sectorsPerCluster, last - first + 1);
        const Service::VirtualPartitionState& state = Service::virtualPartitionState();
        EXPECT_EQ((first - 2) * sectorsPerCluster, state.fileStartSector);
        EXPECT_EQ(8u, state.requestedSizeMegabytes);
        EXPECT_EQ(16065u, state.sectorsPerCylinder);
        for (int i : {1, 21, 39})
            EXPECT_TRUE(FatTools::content(1 << 20, i) == mtools("mtype -i " + part() + " ::P" + std::to_string(i)))
                << i;
    }
    std::string dir_;
    uint64_t sectors_ = 0;
};

}  // namespace

TEST_F(VirtualPartitionDrive, Fat16OnXp) {
    check("XP", "-F 16 -s 8", 8);
}
TEST_F(VirtualPartitionDrive, Fat32OnXp) {
    check("XP", "-F 32 -s 1", 1);
}
TEST_F(VirtualPartitionDrive, Fat16On98) {
    check("98", "-F 16 -s 8", 8);
}
TEST_F(VirtualPartitionDrive, Fat32On98) {
    check("98", "-F 32 -s 1", 1);
}

TEST_F(VirtualPartitionDrive, WithoutARunLongEnoughTheFileStaysWhereItIs) {
    if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("sfdisk")) GTEST_SKIP() << "mtools or sfdisk missing";
    // 60 MB: after the 24 MB file over the holes, 16 MB are free in one piece.
    for (const char* windows : {"XP", "98"}) {
        SCOPED_TRACE(windows);
        pc(windows, "-F 16 -s 8", 120000);
        const std::string runs = mtools("mshowfat -i " + part() + " ::VAVADURE.DAT");
        EXPECT_EQ(Result::notContiguous, defragDefaultVirtualPartition(6));
        splice(false);
        EXPECT_EQ("", FatTools::fsckComplaints(part()));
        EXPECT_EQ(runs, mtools("mshowfat -i " + part() + " ::VAVADURE.DAT"));
        EXPECT_EQ(0u, Service::virtualPartitionState().requestedSizeMegabytes);
        for (int i : {1, 21, 39})
            EXPECT_TRUE(FatTools::content(1 << 20, i) == mtools("mtype -i " + part() + " ::P" + std::to_string(i)))
                << i;
    }
}

TEST_F(VirtualPartitionDrive, OnWindows98ALockRefusedOnceIsTriedAgainAfterARemount) {
    if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("sfdisk")) GTEST_SKIP() << "mtools or sfdisk missing";
    // The drive's set-up makes three DOS IOCTL calls (media id, parameters, the mount's lock);
    // the 4th is the level-1 lock, the 10th the first of the three unlocks at the end.
    struct Case {
        unsigned failingCall;
        bool result;  // a refused lock is waited out; locks that cannot be given back end it
    } cases[] = {{4, true}, {10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCall);
        pc("98", "-F 16 -s 8");
        {
            Core::AtExitManager atExit;
            VirtualPartition9x partition("C:\\VAVADURE.DAT");
            Emulation::failCall("DeviceIoControl", c.failingCall, ERROR_ACCESS_DENIED, "0x00000001");
            EXPECT_EQ(c.result, partition.Defragment());
            Emulation::clearFaults();
        }
        splice(false);
        EXPECT_EQ("", FatTools::fsckComplaints(part()));
        const std::string runs = mtools("mshowfat -i " + part() + " ::VAVADURE.DAT");
        EXPECT_EQ(1, std::count(runs.begin(), runs.end(), '<')) << runs;
    }
}

TEST_F(VirtualPartitionDrive, ASignatureThatCannotBeWrittenIsAFailure) {
    if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("sfdisk")) GTEST_SKIP() << "mtools or sfdisk missing";
    pc("XP", "-F 16 -s 8");
    // The first write is the file's tail, the second its signature.
    Emulation::failCall("WriteFile", 2, ERROR_ACCESS_DENIED, "VAVADURE");
    EXPECT_EQ(Result::partitionFileNotCreated, defragDefaultVirtualPartition(6));
    splice(false);
    EXPECT_EQ("", FatTools::fsckComplaints(part()));
    // Made and moved into one run, but not marked.
    const std::string bytes = mtools("mtype -i " + part() + " ::VAVADURE.DAT");
    ASSERT_EQ(24u << 20, bytes.size());
    EXPECT_TRUE(std::string(1024, '\xFF') == bytes.substr(bytes.size() - 1024));
    EXPECT_NE(0, bytes.compare(0, 4, "THIS"));
    const std::string runs = mtools("mshowfat -i " + part() + " ::VAVADURE.DAT");
    EXPECT_EQ(1, std::count(runs.begin(), runs.end(), '<')) << runs;
}

// A driver that answers "moved" but puts part of a move elsewhere: the file must never be taken
// as one run from its first extent, also when an earlier move failed outright.
TEST_F(VirtualPartitionDrive, NtMovesPlacedElsewhereAreCaught) {
    if (!FatTools::haveTool("mshowfat") || !FatTools::haveTool("sfdisk")) GTEST_SKIP() << "mtools or sfdisk missing";
    const uint32_t kStatusAccessDenied = 0xC0000022;
    struct Case {
        const char* name;
        bool firstMoveRefused;
        unsigned displaced;  // which of the moves that reach the driver lands elsewhere
    } cases[] = {
        {"a move placed elsewhere", false, 1},
        {"a move placed elsewhere after a refused one", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc("XP", "-F 16 -s 8");
        Service::resetProcessState();
        if (c.firstMoveRefused) Emulation::failCall("NtFsControlFile", 1, kStatusAccessDenied, "0x00090074");
        Emulation::displaceMove(c.displaced, 5);
        const int code = defragDefaultVirtualPartition(6);
        Emulation::clearFaults();
        Emulation::clearMoveDisplacements();
        splice(false);
        EXPECT_EQ("", FatTools::fsckComplaints(part()));
        // Either the file was placed again, as one run where the state says, or the call fails.
        const std::string runs = mtools("mshowfat -i " + part() + " ::VAVADURE.DAT");
        std::smatch m;
        if (code == Result::success) {
            ASSERT_TRUE(std::regex_match(runs, m, std::regex(R"([^<]*<(\d+)-(\d+)>\s*)"))) << runs;
            EXPECT_EQ((std::stoull(m[1]) - 2) * 8, Service::virtualPartitionState().fileStartSector);
        } else {
            EXPECT_EQ(Result::notContiguous, code);
            EXPECT_EQ(0u, Service::virtualPartitionState().requestedSizeMegabytes);
        }
        // The data moved with it (only the tail is new), and nothing else was touched.
        const std::string bytes = mtools("mtype -i " + part() + " ::VAVADURE.DAT");
        const std::string data = FatTools::content(24 << 20, 99);
        ASSERT_EQ(data.size(), bytes.size());
        EXPECT_TRUE(0 == bytes.compare(1024, data.size() - 2048, data, 1024, data.size() - 2048));
        for (int i : {1, 21, 39})
            EXPECT_TRUE(FatTools::content(1 << 20, i) == mtools("mtype -i " + part() + " ::P" + std::to_string(i)))
                << i;
    }
}
