// makeVirtualPartition end to end on emulated PCs whose C: is a FAT partition of a disk image:
// the new table judged by sfdisk, the host volume and the virtual partition by mtools and fsck.fat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/ProgressHook.h"
#include "dosenv/DosenvMachine.h"
#include "filesystem/FatType.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/ConstructVirtualPartitionFromFile.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartitionPlacement.h"
#include "varnovp.h"

using namespace Varno;
using Filesystem::FatType;
using Filesystem::fatBits;
using Filesystem::fatTypeName;

namespace {

// The progress reports of a call, added up.
struct ProgressCount : Core::ProgressSink {
    void expect(uint64_t bytes) override { expected += bytes; }
    void done(uint64_t bytes) override { finished += bytes; }
    uint64_t expected = 0;
    uint64_t finished = 0;
};

// makeVirtualPartition on a PC whose boot volume C: is partition 1 of disk.img (made by sfdisk and
// mkfs.fat) and whose D: holds the product's template tree, the host program and the temporary
// directory.
constexpr unsigned kVolumeStart = 2048;
constexpr unsigned kDiskMegabytes = 64;
// Multi-boot disks: partition 1 (another system's, active) from 2048, C: partition 2 from here.
constexpr unsigned kSecondStart = 40960;

class MakeVirtualPartition : public DosenvTest::DosenvMachineTest {
protected:
    // `bootDisk` 1 puts an empty disk 0 in front of the disk that holds C:. `otherType` (83 or
    // 6, a FAT16 volume) makes a multi-boot disk: an active partition 1 of that type, and C:
    // partition 2, not active.
    void makeMachine(const std::string& windows, FatType type, int bootDisk = 0, const std::string& otherType = "") {
        Service::resetProcessState();
        const std::string disk = FatTools::quote(host("disk.img"));
        std::filesystem::remove(root_ / "disk.img");
        volumeStart_ = otherType.empty() ? kVolumeStart : kSecondStart;
        const unsigned count = kDiskMegabytes * 2048 - volumeStart_;
        ASSERT_EQ(0, FatTools::run("truncate -s " + std::to_string(kDiskMegabytes) + "M " + disk).status);
        const std::string other = otherType.empty() ? std::string()
                                                    : "start=" + std::to_string(kVolumeStart) + ", size=" +
                                                          std::to_string(kSecondStart - kVolumeStart) +
                                                          ", type=" + otherType + ", bootable\\n";
        FatTools::Result table = FatTools::run(
            "printf 'label: dos\\nlabel-id: 0x12345678\\n" + other + "start=" + std::to_string(volumeStart_) +
            ", size=" + std::to_string(count) + ", type=" + (type == FatType::Fat32 ? "c" : "6") +
            (otherType.empty() ? ", bootable" : "") + "\\n' | sfdisk -q --no-reread --no-tell-kernel " + disk);
        ASSERT_EQ(0, table.status) << table.output;
        FatTools::Result format = FatTools::run("mkfs.fat -F " + std::to_string(fatBits(type)) +
                                                (type == FatType::Fat32 ? " -s 1" : "") + " -g 16/63 -h " +
                                                std::to_string(volumeStart_) + " --offset " +
                                                std::to_string(volumeStart_) + " -n SYSTEM " + disk + " " +
                                                std::to_string(count / 2));
        ASSERT_EQ(0, format.status) << format.output;
        if (otherType == "6") {
            format = FatTools::run("mkfs.fat -F 16 -g 16/63 -h " + std::to_string(kVolumeStart) + " --offset " +
                                   std::to_string(kVolumeStart) + " -n OTHER " + disk + " " +
                                   std::to_string((kSecondStart - kVolumeStart) / 2));
            ASSERT_EQ(0, format.status) << format.output;
        }

        for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"})
            writeFile(std::string("d/ProgramData/Brelco/Varno/template/common/msdos/") + name, name);
        for (const char* name : {"E.EXE", "E.EX", "E.INI", "EHELP.HLP"})
            writeFile(std::string("d/ProgramData/Brelco/Varno/template/common/") + name, name);
        writeFile("d/App/VRREBOOT.EXE", "VRREBOOT.EXE");
        std::filesystem::create_directories(root_ / "d/temp");
        std::filesystem::remove(root_ / "ksv-calls.txt");
        if (bootDisk) {
            ASSERT_EQ(0, FatTools::run("truncate -s 8M " + FatTools::quote(host("blank.img"))).status);
        }

        const std::string disks = (bootDisk ? "[disk 0]\nimage = blank.img\n" : "") + std::string("[disk ") +
                                  std::to_string(bootDisk) + "]\nimage = disk.img\nheads = 16\nsectors = 63\n";
        std::string error;
        ASSERT_TRUE(loadMachineText("[machine]\nwindows = " + windows +
                                        "\ncommon_appdata = D:\\ProgramData\nmodule = D:\\App\\host.exe\n"
                                        "temp = D:\\temp\ncurrent_directory = D:\\\n" + disks +
                                        "[drive C]\ndisk = " + std::to_string(bootDisk) + "\npartition = " +
                                        (otherType.empty() ? "1" : "2") + "\n"
                                        "[drive D]\npath = " + (root_ / "d").string() + "\n"
                                        "[ksv]\nlog = ksv-calls.txt\n",
                                    &error))
            << error;
        ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Brelco\\InstalledApps]\n"
                                     "\"Ostrel Varno\"=\"D:\\\\App\"\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\InstalledApps]\n"
                                     "\"KSV\"=\"D:\\\\KSV\"\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n"
                                     "\"SystemPartition\"=\"\\\\Device\\\\HarddiskVolume1\"\n",
                                     &error))
            << error;
        DosBootConfiguration::forgetTemplateLocations();
        writeFile("d/vp.cfg",
                  "[DOS]\nINSTALL_MOUSE = NO\n\n[FILE_TO_WRITE]\nFILE_NAME = \\VARNO\\NOTE.TXT\nNUMBER_OF_LINES = 1\n"
                  "FILE_LINE_1 = inside\n");
    }

    // The partition table as sfdisk reads it.
    struct Entry {
        uint64_t start, size;
        std::string type;
        bool bootable;
        bool operator==(const Entry& o) const {
            return start == o.start && size == o.size && type == o.type && bootable == o.bootable;
        }
    };
    std::vector<Entry> entries() const {
        FatTools::Result dump = FatTools::run("sfdisk -d " + FatTools::quote(host("disk.img")));
        EXPECT_EQ(0, dump.status) << dump.output;
        static const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?)");
        std::vector<Entry> found;
        for (std::sregex_iterator m(dump.output.begin(), dump.output.end(), line), end; m != end; ++m)
            found.push_back({std::stoull((*m)[1]), std::stoull((*m)[2]), (*m)[3], (*m)[4].matched});
        return found;
    }

    std::string host(const std::string& relative) const { return (root_ / relative).string(); }
    std::string sector0() const { return readFile("disk.img").substr(0, 512); }
    std::string volume() const {
        return FatTools::quote(host("disk.img") + "@@" + std::to_string(uint64_t(volumeStart_) * 512));
    }
    unsigned volumeStart_ = kVolumeStart;

    // The absolute sectors [first, after) of VAVADURE.DAT's clusters when it is one run, from
    // C:'s boot sector and mshowfat; {0, 0} otherwise.
    std::pair<uint64_t, uint64_t> fileSectors() const {
        const std::string disk = readFile("disk.img");
        const unsigned char* bs = reinterpret_cast<const unsigned char*>(disk.data()) + uint64_t(volumeStart_) * 512;
        auto le16 = [&](unsigned at) { return unsigned(bs[at] | bs[at + 1] << 8); };
        uint64_t perFat = le16(22);
        if (perFat == 0) perFat = le16(36) | uint64_t(le16(38)) << 16;
        const uint64_t data = volumeStart_ + le16(14) + bs[16] * perFat + (le16(17) * 32 + 511) / 512;
        const std::string runs = FatTools::run("mshowfat -i " + volume() + " ::/VAVADURE.DAT").output;
        std::smatch m;
        if (!std::regex_search(runs, m, std::regex(R"(^[^<]*<(\d+)-(\d+)>\s*$)"))) return {0, 0};
        return {data + (std::stoull(m[1]) - 2) * bs[13], data + (std::stoull(m[2]) - 1) * bs[13]};
    }

    // VAVADURE.DAT copied out of C: by mtools; the virtual partition at its recorded offset.
    std::string partitionImage() {
        const std::string copy = host("vavadure.copy");
        std::filesystem::remove(copy);
        FatTools::Result out = FatTools::run("mcopy -n -i " + volume() + " ::/VAVADURE.DAT " + FatTools::quote(copy));
        EXPECT_EQ(0, out.status) << out.output;
        const uint64_t offset = Service::virtualPartitionState().fileOffset;
        std::ifstream in(copy, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string image = host("vp.img");
        std::ofstream(image, std::ios::binary) << (offset < all.size() ? all.substr(offset) : std::string());
        return image;
    }
};

TEST_F(MakeVirtualPartition, PreparesTheBootDisk) {
    struct Case {
        const char* windows;
        FatType type;
        unsigned size;
        bool writeMbr;
    };
    const Case cases[] = {
        {"XP", FatType::Fat32, 0, true},
        {"XP", FatType::Fat16, 5, false},
        {"98", FatType::Fat32, 8, true},
        {"98", FatType::Fat16, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.windows) + " " + fatTypeName(c.type) + " size " + std::to_string(c.size));
        makeMachine(c.windows, c.type);
        const std::string before = sector0();
        ProgressCount progress;
        Core::setProgressSink(&progress);
        const int code = makeVirtualPartition(c.size, "D:\\vp.cfg", c.writeMbr);
        Core::setProgressSink(nullptr);
        ASSERT_EQ(0, code) << Service::lastErrorText();
        // A front end's bar ends exactly at its total: the partition file's bytes, each counted
        // once, the volume built inside the file and its template included.
        EXPECT_NE(0u, progress.expected);
        EXPECT_EQ(progress.expected, progress.finished);
        const Service::VirtualPartitionState& state = Service::virtualPartitionState();
        // 0 and 5 ask for the smallest partition, 6 MB.
        EXPECT_EQ(c.size < 6 ? 6u : c.size, state.requestedSizeMegabytes);
        const uint64_t sectors = uint64_t(state.partitionEndSector) - state.partitionStartSector;
        EXPECT_EQ(0u, sectors % (16 * 63));
        EXPECT_EQ(0u, state.partitionStartSector % (16 * 63));

        EXPECT_EQ("_gretz4@0\n_gretz3@0\n", readFile("ksv-calls.txt"));
        EXPECT_FALSE(std::filesystem::exists(root_ / "d/temp/MBR.BIN"));

        const std::string image = partitionImage();
        EXPECT_EQ("", FatTools::fsckComplaints(image));
        const std::string at = FatTools::quote(image);
        const std::string list = FatTools::run("mdir -/ -b -i " + at + " ::").output;
        for (const char* name : {"::/IO.SYS\n", "::/AUTOEXEC.BAT\n", "::/CONFIG.SYS\n", "::/MBR.BIN\n", "::/VARNO/NOTE.TXT\n"})
            EXPECT_NE(std::string::npos, list.find(name)) << name << "\n" << list;
        EXPECT_EQ(before, FatTools::run("mtype -i " + at + " ::/MBR.BIN").output);
        EXPECT_EQ("inside\r\n", FatTools::run("mtype -i " + at + " ::/VARNO/NOTE.TXT").output);
        EXPECT_NE(std::string::npos, FatTools::run("mlabel -s -i " + at + " ::").output.find("-VPSVRBOOT-"));
        // The host volume around the file is sound too.
        EXPECT_NE(std::string::npos, FatTools::run("mdir -b -i " + volume() + " ::").output.find("VAVADURE.DAT"));

        if (!c.writeMbr) {
            EXPECT_EQ(before, sector0());
            continue;
        }
        // The new table: the old volume inactive, the virtual partition's entry active over
        // exactly the partition's sectors.
        const std::vector<Entry> table = entries();
        ASSERT_EQ(2u, table.size());
        EXPECT_EQ((Entry{kVolumeStart, kDiskMegabytes * 2048 - kVolumeStart, c.type == FatType::Fat32 ? "c" : "6", false}),
                  table[0]);
        EXPECT_EQ(state.partitionStartSector, table[1].start);
        EXPECT_EQ(sectors, table[1].size);
        EXPECT_TRUE(table[1].type == "4" || table[1].type == "e") << table[1].type;
        EXPECT_TRUE(table[1].bootable);
        EXPECT_EQ(before.substr(440, 4), sector0().substr(440, 4));  // the disk signature stays
    }
}

TEST_F(MakeVirtualPartition, MissingConfigurationAfterThePreparation) {
    makeMachine("XP", FatType::Fat32);
    const std::string before = sector0();
    EXPECT_EQ(32, makeVirtualPartition(6, "D:\\missing.cfg", true));
    EXPECT_EQ("D:\\missing.cfg", Service::lastErrorText());
    // The file and the slot were prepared already, and sector 0 saved; the disk is untouched.
    EXPECT_NE(std::string::npos, FatTools::run("mdir -b -i " + volume() + " ::").output.find("VAVADURE.DAT"));
    EXPECT_NE(Service::noSlot, Service::virtualPartitionState().slot);
    EXPECT_EQ(before, readFile("d/temp/MBR.BIN"));
    EXPECT_EQ(before, sector0());
    EXPECT_EQ("_gretz4@0\n_gretz3@0\n", readFile("ksv-calls.txt"));
}

TEST_F(MakeVirtualPartition, FailedStepsGiveTheirCode) {
    struct Case {
        const char* name;
        const char* function;
        uint32_t error;
        const char* filter;
        int code;
        bool savedSectorLeft;  // MBR.BIN still in the temporary directory
    };
    const Case cases[] = {
        {"sector 0 unreadable", "ReadFile", ERROR_CRC, "PhysicalDrive0", 5, false},
        {"partition file not created", "CreateFileA", ERROR_ACCESS_DENIED, "VAVADURE.DAT", 11, false},
        {"sector 0 not written", "WriteFile", ERROR_WRITE_PROTECT, "PhysicalDrive0", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeMachine("XP", FatType::Fat32);
        const std::string before = sector0();
        // The disk layer tries again, and through other access methods: every try fails.
        for (unsigned nth = 1; nth <= 16; ++nth) Emulation::failCall(c.function, nth, c.error, c.filter);
        EXPECT_EQ(c.code, makeVirtualPartition(6, "D:\\vp.cfg", true));
        Emulation::clearFaults();
        EXPECT_EQ(before, sector0());
        EXPECT_EQ(c.savedSectorLeft, std::filesystem::exists(root_ / "d/temp/MBR.BIN"));
        EXPECT_EQ("_gretz4@0\n_gretz3@0\n", readFile("ksv-calls.txt"));
    }
}

TEST_F(MakeVirtualPartition, Windows98BootsFromTheFirstBiosDiskOnly) {
    makeMachine("98", FatType::Fat16, 1);
    const std::string before = sector0();
    EXPECT_EQ(43, makeVirtualPartition(6, "D:\\vp.cfg", true));
    EXPECT_EQ(before, sector0());
    EXPECT_EQ(std::string::npos, FatTools::run("mdir -b -i " + volume() + " ::").output.find("VAVADURE.DAT"));
    EXPECT_EQ("_gretz4@0\n_gretz3@0\n", readFile("ksv-calls.txt"));
}

// The same preparation step by step, filled from the template tree beside the host program.
TEST_F(MakeVirtualPartition, StepByStepWithTheTemplate) {
    makeMachine("XP", FatType::Fat16);
    writeFile("d/App/incoming/template/mcassist.cfg", "DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\n");
    writeFile("d/App/incoming/template/PKT.COM", "PKT.COM");
    for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) writeFile(std::string("d/App/incoming/dos/") + name, name);
    for (const char* name : {"VARNO.EXE", "VDISK.EXE", "VRCTDOS.EXE", "VRNOWALK.EXE", "VRREBOOT.BAT", "PUBKEY.CRT", "MOUSE.COM"})
        writeFile(std::string("d/App/") + name, name);
    writeFile("d/update.reg", "REGEDIT4\r\n");
    const std::string before = sector0();

    unsigned char mbr[512];
    int slot = -1;
    ASSERT_EQ(0, readBootDriveMBR(mbr));
    ASSERT_EQ(0, defragDefaultVirtualPartition(6));
    ASSERT_EQ(0, findFreeSlot(mbr, &slot));
    ASSERT_EQ(0, modifyMBR(mbr, "D:\\saved.bin"));
    ASSERT_EQ(0, constructVirtualPartition1("C:\\VAVADURE.DAT", "D:\\update.reg", "D:\\saved.bin", "STEPS$g"))
        << Service::lastErrorText();
    EXPECT_EQ(before, sector0());  // nothing written to the disk until the host says so

    const std::string image = partitionImage();
    EXPECT_EQ("", FatTools::fsckComplaints(image));
    const std::string at = FatTools::quote(image);
    FatTools::Result info = FatTools::run("minfo -i " + at + " ::");
    EXPECT_NE(std::string::npos,
              info.output.find("hidden sectors: " + std::to_string(Service::virtualPartitionState().partitionStartSector)))
        << info.output;
    EXPECT_EQ("REGEDIT4\r\n", FatTools::run("mtype -i " + at + " ::/VRREGUPD.REG").output);
    EXPECT_EQ(readFile("d/saved.bin"), FatTools::run("mtype -i " + at + " ::/MBR.BIN").output);
    EXPECT_EQ("PKT.COM", FatTools::run("mtype -i " + at + " ::/NET/PKT.COM").output);
    EXPECT_NE(std::string::npos, FatTools::run("mtype -i " + at + " ::/AUTOEXEC.BAT").output.find("prompt STEPS$g\r\n"));
    Service::setPromptText("");
}

// C: is not the active partition: the file's sectors still count from C:'s own start, so the new
// entry lies inside VAVADURE.DAT, never inside the partition that was active.
TEST_F(MakeVirtualPartition, MultiBootDiskWhoseBootVolumeIsNotActive) {
    struct Case {
        const char* windows;
        const char* otherType;
    } cases[] = {{"XP", "83"}, {"98", "83"}, {"XP", "6"}, {"98", "6"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.windows) + " with an active partition of type " + c.otherType);
        makeMachine(c.windows, FatType::Fat16, 0, c.otherType);
        const std::vector<Entry> before = entries();
        ASSERT_EQ(0, makeVirtualPartition(8, "D:\\vp.cfg", true)) << Service::lastErrorText();
        const Service::VirtualPartitionState& state = Service::virtualPartitionState();
        const std::vector<Entry> table = entries();
        ASSERT_EQ(3u, table.size());
        EXPECT_EQ((Entry{before[0].start, before[0].size, before[0].type, false}), table[0]);
        EXPECT_EQ(before[1], table[1]);
        EXPECT_EQ(state.partitionStartSector, table[2].start);
        EXPECT_TRUE(table[2].bootable);
        const std::pair<uint64_t, uint64_t> file = fileSectors();
        EXPECT_LE(file.first, table[2].start);
        EXPECT_LE(table[2].start + table[2].size, file.second);
        EXPECT_LE(uint64_t(kSecondStart), file.first);
        // The partition the entry names is the one that was built.
        const std::string disk = readFile("disk.img");
        const std::string image = partitionImage();
        EXPECT_EQ(readFile("vp.img").substr(0, 512), disk.substr(uint64_t(table[2].start) * 512, 512));
        EXPECT_EQ("", FatTools::fsckComplaints(image));
        EXPECT_NE(std::string::npos,
                  FatTools::run("mlabel -s -i " + FatTools::quote(image) + " ::").output.find("-VPSVRBOOT-"));
    }
}

// A disk whose table still names an earlier virtual partition: moving VAVADURE.DAT would leave
// that entry over freed clusters, so every step that would move it refuses, and nothing changes.
TEST_F(MakeVirtualPartition, AnAlreadyPreparedDiskIsRefusedUntouched) {
    for (const char* windows : {"XP", "98"}) {
        SCOPED_TRACE(windows);
        makeMachine(windows, FatType::Fat16);
        ASSERT_EQ(0, makeVirtualPartition(8, "D:\\vp.cfg", true)) << Service::lastErrorText();
        const std::string prepared = readFile("disk.img");
        const std::string saved = FatTools::run("mtype -i " + FatTools::quote(partitionImage()) + " ::/MBR.BIN").output;
        struct Step {
            const char* name;
            int (*run)();
        } steps[] = {
            {"make-vp", [] { return makeVirtualPartition(12, "D:\\vp.cfg", true); }},
            {"defrag-vp", [] { return defragDefaultVirtualPartition(12); }},
            {"defragVirtualPartition", [] { return defragVirtualPartition(0, 12); }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            Service::resetProcessState();
            Service::setLastErrorText("");
            EXPECT_EQ(Service::Result::noActiveEntry, step.run());
            const std::string text = Service::lastErrorText();
            EXPECT_NE(std::string::npos, text.find("already prepared")) << text;
            EXPECT_NE(std::string::npos, text.find("write-mbr")) << text;
            // Sector 0, VAVADURE.DAT and its clusters: the whole disk as it was.
            EXPECT_TRUE(prepared == readFile("disk.img"));
        }
        // Sector 0 put back from the copy inside the partition: the disk can be prepared again.
        ASSERT_EQ(512u, saved.size());
        ASSERT_EQ(0, writeBootDriveMBR(reinterpret_cast<unsigned char*>(const_cast<char*>(saved.data()))));
        Service::resetProcessState();
        EXPECT_EQ(0, makeVirtualPartition(12, "D:\\vp.cfg", true)) << Service::lastErrorText();
    }
}

// The saved copy of sector 0 is what the DOS side restores the disk from: when it cannot be
// written, the call fails before sector 0 changes.
TEST_F(MakeVirtualPartition, ASavedSectorThatCannotBeWrittenFailsTheCall) {
    struct Case {
        const char* name;
        unsigned nth;  // of the writes to MBR.BIN: modifyMBR's, then the sector as read
        int code;
    } cases[] = {
        {"modifyMBR's copy", 1, Service::Result::lowLevelAbortReported},
        {"the sector as read", 2, Service::Result::bootSectorIoFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeMachine("XP", FatType::Fat16);
        const std::string before = sector0();
        Emulation::failCall("WriteFile", c.nth, ERROR_DISK_FULL, "MBR.BIN");
        EXPECT_EQ(c.code, makeVirtualPartition(8, "D:\\vp.cfg", true));
        Emulation::clearFaults();
        EXPECT_EQ(before, sector0());
        EXPECT_EQ("_gretz4@0\n_gretz3@0\n", readFile("ksv-calls.txt"));
    }
}

// What is checked before sector 0 is written: the file where the state says, and the boot
// sector at the entry's first sector as it was written into the file.
TEST_F(MakeVirtualPartition, ThePartitionIsCheckedOnTheDiskBeforeSectorZero) {
    struct Case {
        const char* name;
        int fileStartShift;     // sectors added to the recorded file start
        bool bootSectorChanged; // the partition's boot sector is one made for another place
        int code;
    } cases[] = {
        {"as prepared", 0, false, 0},
        {"file start recorded elsewhere", 8, false, Service::Result::notContiguous},
        {"boot sector of another place", 0, true, Service::Result::filesystemNotCreated},
    };
    for (const char* windows : {"XP", "98"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(windows) + ": " + c.name);
            makeMachine(windows, FatType::Fat16);
            unsigned char mbr[512];
            int slot = -1;
            ASSERT_EQ(0, readBootDriveMBR(mbr));
            ASSERT_EQ(0, defragDefaultVirtualPartition(8));
            ASSERT_EQ(0, findFreeSlot(mbr, &slot));
            ASSERT_EQ(0, modifyMBR(mbr, Service::savedMbrPath().c_str()));
            ASSERT_EQ(0, Service::constructVirtualPartitionFromFile("D:\\vp.cfg")) << Service::lastErrorText();
            Service::VirtualPartitionState& state = Service::virtualPartitionState();
            state.fileStartSector += c.fileStartShift;
            if (c.bootSectorChanged) {
                // Its hidden sectors (offset 28) name another first sector.
                std::fstream disk(host("disk.img"), std::ios::binary | std::ios::in | std::ios::out);
                disk.seekp(static_cast<std::streamoff>(uint64_t(state.partitionStartSector) * 512 + 28));
                disk.put('\x01');
            }
            Service::setLastErrorText("");
            EXPECT_EQ(c.code, Service::verifyPartitionOnDiskInFrame()) << Service::lastErrorText();
            if (c.code) {
                EXPECT_NE("", Service::lastErrorText());
            }
        }
    }
}

}  // namespace
