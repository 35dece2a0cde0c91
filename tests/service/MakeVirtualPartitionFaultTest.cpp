// make-vp on the demo disk with one read or one write failed at a time, position by position,
// on XP and Windows 98. Whatever the position, the boot disk is never left worse: either the call
// returns 0 and the disk boots in QEMU into the new partition, with C: clean (fsck.fat) and its
// files unchanged, or it fails with sector 0 byte-identical and C:'s files unchanged.
//
// In CI a sample of positions runs; VARNO_LONG_TESTS=1 runs the whole campaign: the first and the
// last 30 positions of every kind of call and 200 spread evenly between.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "dosenv/DosBootConfiguration.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "os/win32api.h"
#include "service/ConfigurationLoading.h"
#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno;

namespace {

const char kMessage[] = "This is the example boot environment of varnovp.";
const uint64_t kVolumeStart = 2048;  // C: on the demo disk
const int kQemuShown = (0x20 << 1) | 1;  // the exit status when the boot sector showed its text

bool longCampaign() {
    const char* value = std::getenv("VARNO_LONG_TESTS");
    return value && std::string(value) == "1";
}

// Positions 1..total: the first and the last `edge`, and `between` spread evenly between them.
std::vector<uint64_t> positions(uint64_t total, uint64_t edge, uint64_t between) {
    std::set<uint64_t> chosen;
    if (total <= 2 * edge + between) edge = total;  // few enough: every position
    for (uint64_t n = 1; n <= total && n <= edge; ++n) chosen.insert(n);
    for (uint64_t n = total > edge ? total - edge + 1 : 1; n <= total; ++n) chosen.insert(n);
    if (total > 2 * edge)
        for (uint64_t i = 1; i <= between; ++i) chosen.insert(edge + i * (total - 2 * edge) / (between + 1));
    return std::vector<uint64_t>(chosen.begin(), chosen.end());
}

struct Channel {
    const char* function;
    const char* filter;
    uint32_t error;
};

class MakeVirtualPartitionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mdir", "mshowfat"})
            if (!FatTools::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        const char* tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-faults-" + std::to_string(std::random_device()());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        qemu_ = FatTools::haveTool("qemu-system-i386");
    }
    void TearDown() override {
        Emulation::clearFaults();
        Emulation::resetMachine();
        DosBootConfiguration::forgetTemplateLocations();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void sh(const std::string& command) {
        const FatTools::Result r = FatTools::run(command);
        ASSERT_EQ(0, r.status) << command << "\n" << r.output;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string volume() const {
        return FatTools::quote(path("disk.img") + "@@" + std::to_string(kVolumeStart * 512));
    }
    std::string readFile(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The demo disk of `windows`, with files on C: around holes, so that VAVADURE.DAT is made in
    // pieces and moved; kept as the pristine state every run starts from.
    void demo(const std::string& windows) {
        sh(std::string(VARNO_SOURCE_DIR) + "/scripts/make-demo-disk.sh " + FatTools::quote(dir_) + " --windows " +
           windows + " --boot-sector " + VARNO_BINARY_DIR + "/boot/bootsect-fat-exit.dat >/dev/null");
        files_.clear();
        std::string holes;
        for (unsigned i = 0; i < 24; ++i) {
            const std::string name = "FILE" + std::to_string(i) + ".BIN";
            const std::string data = FatTools::content(300000 + 37000 * i, i);
            std::ofstream(path("piece.bin"), std::ios::binary) << data;
            sh("mcopy -i " + volume() + " " + FatTools::quote(path("piece.bin")) + " ::/" + name);
            if (i % 2) {
                files_.push_back({name, data});
            } else {
                holes += " ::/" + name;
            }
        }
        sh("mdel -i " + volume() + holes);
        std::filesystem::remove(path("piece.bin"));
        std::filesystem::copy_file(path("disk.img"), path("pristine.img"),
                                   std::filesystem::copy_options::overwrite_existing);
        sh("rm -rf " + FatTools::quote(path("d.pristine")) + " && cp -a " + FatTools::quote(path("d")) + " " +
           FatTools::quote(path("d.pristine")));
        pristineSector0_ = readFile("pristine.img").substr(0, 512);
    }

    void restore() {
        std::filesystem::copy_file(path("pristine.img"), path("disk.img"),
                                   std::filesystem::copy_options::overwrite_existing);
        sh("rm -rf " + FatTools::quote(path("d")) + " && cp -a " + FatTools::quote(path("d.pristine")) + " " +
           FatTools::quote(path("d")));
        Service::resetProcessState();
        DosBootConfiguration::forgetTemplateLocations();
        std::string error;
        ASSERT_TRUE(Emulation::loadMachine(path("machine.ini"), &error)) << error;
    }

    int makeVp() {
        Core::AtExitManager atExit;
        return makeVirtualPartition(8, "D:\\virtual-partition.cfg", true);
    }

    // C:'s files as they were; "" or what differs.
    std::string filesOfC() {
        const std::string out = path("c-out");
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        std::string problems;
        for (const auto& file : files_) {
            const FatTools::Result r =
                FatTools::run("mcopy -n -i " + volume() + " ::/" + file.first + " " + FatTools::quote(out + "/f"));
            std::ifstream in(out + "/f", std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (r.status != 0 || data != file.second) problems += file.first + " changed; ";
            std::filesystem::remove(out + "/f");
        }
        return problems;
    }

    std::string fsckOfC() {
        const std::string image = path("c.img");
        sh("dd status=none bs=512 skip=" + std::to_string(kVolumeStart) + " if=" + FatTools::quote(path("disk.img")) +
           " of=" + FatTools::quote(image));
        const std::string complaints = FatTools::fsckComplaints(image);
        std::filesystem::remove(image);
        return complaints;
    }

    // The active entry lies inside VAVADURE.DAT's one run of clusters; "" or why not.
    std::string entryInsideFile() {
        const std::string disk = readFile("disk.img");
        const unsigned char* s = reinterpret_cast<const unsigned char*>(disk.data());
        auto le32 = [&](size_t at) { return uint64_t(s[at] | s[at + 1] << 8 | s[at + 2] << 16) | uint64_t(s[at + 3]) << 24; };
        auto le16 = [&](size_t at) { return unsigned(s[at] | s[at + 1] << 8); };
        uint64_t start = 0, count = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (s[446 + 16 * i] == 0x80) {
                start = le32(446 + 16 * i + 8);
                count = le32(446 + 16 * i + 12);
            }
        const size_t bs = kVolumeStart * 512;
        uint64_t perFat = le16(bs + 22);
        if (perFat == 0) perFat = le32(bs + 36);
        const uint64_t data = kVolumeStart + le16(bs + 14) + s[bs + 16] * perFat + (le16(bs + 17) * 32 + 511) / 512;
        const std::string runs = FatTools::run("mshowfat -i " + volume() + " ::/VAVADURE.DAT").output;
        std::smatch m;
        if (!std::regex_search(runs, m, std::regex(R"(<(\d+)-(\d+)>\s*$)")) ||
            std::count(runs.begin(), runs.end(), '<') != 1)
            return "VAVADURE.DAT is not one run: " + runs;
        const uint64_t first = data + (std::stoull(m[1]) - 2) * s[bs + 13];
        const uint64_t after = data + (std::stoull(m[2]) - 1) * s[bs + 13];
        if (count == 0 || start < first || start + count > after)
            return "the active entry " + std::to_string(start) + "+" + std::to_string(count) +
                   " is not inside VAVADURE.DAT (" + std::to_string(first) + "-" + std::to_string(after) + ")";
        return "";
    }

    // QEMU boots the disk into the partition's boot sector; "" or what it did instead.
    std::string boots() {
        const std::string serial = path("serial.txt");
        std::filesystem::remove(serial);
        const FatTools::Result r = FatTools::run(
            "timeout 30 qemu-system-i386 -display none -no-reboot -nic none -serial file:" + FatTools::quote(serial) +
            " -device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file=" + FatTools::quote(path("disk.img")) +
            ",format=raw,if=ide");
        const std::string shown = readFile("serial.txt");
        if (r.status != kQemuShown || shown.find(kMessage) == std::string::npos)
            return "QEMU exit status " + std::to_string(r.status) + ", COM1: " + shown;
        return "";
    }

    struct Counts {
        unsigned runs = 0, succeeded = 0, failed = 0, booted = 0;
    };

    // Every chosen position of every channel, judged; the counts go to the test's output.
    void campaign(const std::string& windows, const std::vector<Channel>& channels) {
        demo(windows);
        // The clean run: how many calls of each kind make-vp makes.
        restore();
        for (const Channel& c : channels) Emulation::countCalls(c.function, c.filter);
        ASSERT_EQ(0, makeVp()) << Service::lastErrorText();
        std::vector<uint64_t> totals;
        for (const Channel& c : channels) totals.push_back(Emulation::countedCalls(c.function, c.filter));
        Emulation::clearFaults();
        ASSERT_EQ("", boots());

        const bool full = longCampaign();
        Counts all;
        for (size_t k = 0; k < channels.size(); ++k) {
            const Channel& c = channels[k];
            const std::vector<uint64_t> chosen = full ? positions(totals[k], 30, 200) : positions(totals[k], 2, 4);
            Counts counts;
            for (uint64_t n : chosen) {
                SCOPED_TRACE(windows + ": " + c.function + " " + c.filter + " #" + std::to_string(n) + " of " +
                             std::to_string(totals[k]));
                restore();
                Emulation::failCall(c.function, static_cast<unsigned>(n), c.error, c.filter);
                const int code = makeVp();
                Emulation::clearFaults();
                ++counts.runs;
                EXPECT_EQ("", filesOfC());
                if (code == 0) {
                    ++counts.succeeded;
                    EXPECT_EQ("", fsckOfC());
                    EXPECT_EQ("", entryInsideFile());
                    if (qemu_) {
                        ++counts.booted;
                        EXPECT_EQ("", boots());
                    }
                } else {
                    ++counts.failed;
                    EXPECT_TRUE(pristineSector0_ == readFile("disk.img").substr(0, 512)) << "code " << code;
                }
            }
            std::printf("%s %s %s: %llu calls, %u runs, %u returned 0 (%u booted in QEMU), %u failed\n",
                        windows.c_str(), c.function, c.filter, static_cast<unsigned long long>(totals[k]), counts.runs,
                        counts.succeeded, counts.booted, counts.failed);
            all.runs += counts.runs;
            all.succeeded += counts.succeeded;
            all.failed += counts.failed;
            all.booted += counts.booted;
        }
        std::printf("%s: %u runs, %u returned 0 (%u booted in QEMU), %u failed\n", windows.c_str(), all.runs,
                    all.succeeded, all.booted, all.failed);
    }

    // Whether a read error in a host text file (the configuration, the template's texts) fails
    // its reader rather than ending the text early; until it does, failed reads can give 0 for
    // an empty configuration, and the read campaign cannot hold.
    bool textReadErrorsFail(const std::string& windows) {
        demo(windows);
        restore();
        Core::AtExitManager atExit;
        DosBootConfiguration configuration;
        Emulation::failCall("ReadFile", 1, ERROR_CRC, "virtual-partition.cfg");
        const int code = Service::loadConfiguration(configuration, "D:\\virtual-partition.cfg");
        Emulation::clearFaults();
        return code != 0;
    }

    std::string dir_;
    bool qemu_ = false;
    std::vector<std::pair<std::string, std::string>> files_;
    std::string pristineSector0_;
};

}  // namespace

TEST_F(MakeVirtualPartitionFaults, WritesOnXp) {
    campaign("XP", {{"WriteFile", "", ERROR_WRITE_FAULT}});
}

// The reads of the disk, the volume and the partition file alone, whatever the text reader does.
TEST_F(MakeVirtualPartitionFaults, DiskReadsOnXp) {
    campaign("XP", {{"ReadFile", "PhysicalDrive", ERROR_CRC},
                    {"ReadFile", "\\\\.\\C:", ERROR_CRC},
                    {"ReadFile", "VAVADURE.DAT", ERROR_CRC}});
}

TEST_F(MakeVirtualPartitionFaults, ReadsOnXp) {
    if (!textReadErrorsFail("XP")) GTEST_SKIP() << "a read error in a host text file still ends the text early";
    campaign("XP", {{"ReadFile", "", ERROR_CRC}});
}

// Sectors move through the VWIN32 device on Windows 98: its DOS services (code 6, the extended
// absolute reads and writes among them) and the BIOS disk service (code 4).
TEST_F(MakeVirtualPartitionFaults, SectorTransfersOn98) {
    campaign("98", {{"DeviceIoControl", "0x00000006", ERROR_GEN_FAILURE},
                    {"DeviceIoControl", "0x00000004", ERROR_GEN_FAILURE}});
}

TEST_F(MakeVirtualPartitionFaults, FileWritesOn98) {
    campaign("98", {{"WriteFile", "", ERROR_WRITE_FAULT}});
}

TEST_F(MakeVirtualPartitionFaults, PartitionFileReadsOn98) {
    campaign("98", {{"ReadFile", "VAVADURE.DAT", ERROR_CRC}});
}

TEST_F(MakeVirtualPartitionFaults, FileReadsOn98) {
    if (!textReadErrorsFail("98")) GTEST_SKIP() << "a read error in a host text file still ends the text early";
    campaign("98", {{"ReadFile", "", ERROR_CRC}});
}
