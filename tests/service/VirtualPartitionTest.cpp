// The virtual partition file: its size and tail on NT, its signature, and the export on machines
// whose drive C: is a host directory, where no cluster can be moved and the call fails cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/TraceStack.h"
#include "disk/EmulatedMachineTest.h"
#include "emulation/Machine.h"
#include "platform/RealModeRegisters.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartition9x.h"
#include "service/VirtualPartitionNT.h"
#include "varnovp.h"

using namespace Varno;
namespace Result = Varno::Service::Result;

namespace {

// Drives the virtual partition exports and the NT and 9x partition classes on emulated machines,
// and judges them by result code, process state, trace log and the bytes of VAVADURE.DAT. Drive C:
// is a host directory, so the tests read the file and the log straight from the host. A test first
// describes its machine, through the fixture's helper or by hand, and only then calls the code.
// Reading a file that does not exist gives an empty string, which the failure tests count on when
// they expect size 0.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class VirtualPartitionFile : public DiskTest::EmulatedMachineTest {
protected:
    void SetUp() override {
        EmulatedMachineTest::SetUp();
        // Other builds of the same tests may run at the same time: a directory of this process.
        std::filesystem::remove_all(dir_);
        // The suffix has to be in place before anything is created, since the drive directory and
        // the paths the tests read are all built from this name.
        dir_ += "-" + std::to_string(std::random_device()());
        std::filesystem::create_directories(dir_ + "/c");
        // The partition state belongs to the process, so values set by one test, such as a start
        // sector of 77, would otherwise reach the next.
        Service::resetProcessState();
    }
    void TearDown() override {
        std::string error;
        // The empty registry text is loaded before the trace settings are reset, so that settings
        // read again afterwards do not come from the test's own registry.
        Emulation::loadRegistryText("REGEDIT4\n", &error);
        Core::resetTraceSettings();
        traceMessage("settle");
        EmulatedMachineTest::TearDown();
    }
    // Drive C: a host directory whose volume lies on disk 0 (255 heads, 63 sectors); the trace
    // log goes to C:\trace.txt.
    void pc(const std::string& windows) {
        image("d0.img", 64 << 20);
        // The volume covers sectors 2048 to 102047, inside the 131072 sectors of the 64 MB image.
        machine(windows, "[disk 0]\nimage = d0.img\n[volume C]\ndisk = 0\nstart = 2048\ncount = 100000\n");
        std::string error;
        ASSERT_TRUE(Emulation::loadRegistryText(
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\Ostrel Varno]\n\"TraceMode\"=dword:00000001\n"
            "\"TraceFile\"=\"C:\\\\trace.txt\"\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n"
            "\"SystemPartition\"=\"\\\\Device\\\\HarddiskVolume1\"\n",
            &error))
            << error;
        // Comes after the registry is loaded, so that the trace settings are taken from the values
        // just set.
        Core::resetTraceSettings();
    }
    std::string file() const { return readAll(dir_ + "/c/VAVADURE.DAT"); }
    // Whether the trace log holds `lines`, in this order.
    ::testing::AssertionResult traced(const std::vector<std::string>& lines) const {
        const std::string log = readAll(dir_ + "/c/trace.txt");
        size_t at = 0;
        for (const std::string& line : lines) {
            // Each search starts behind the previous match, so other text may lie between entries
            // but their order counts. An entry may span several log lines, and a trailing newline
            // keeps "Creating" from matching "Creating NT instance".
            size_t found = log.find(line, at);
            if (found == std::string::npos) return ::testing::AssertionFailure() << "no \"" << line << "\" in\n" << log;
            at = found + line.size();
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

TEST_F(VirtualPartitionFile, OnNtTheFileEndsAtItsSizeWithOnesAndStartsWithTheSignature) {
    pc("XP");
    // The tests that construct partition objects themselves declare this manager first; those that
    // only call the exports do not.
    Core::AtExitManager atExit;
    VirtualPartitionNT partition("C:\\VAVADURE.DAT");
    EXPECT_EQ("C:\\", partition.root());
    // The order makes the file shrink from 3 MB to 1 and grow again to 2, so Create must set the
    // exact size and write the tail in both directions. The last round leaves the 2 MB file that
    // the signature check below expects.
    for (unsigned megabytes : {3u, 1u, 2u}) {
        ASSERT_TRUE(partition.Create(megabytes)) << megabytes;
        const std::string bytes = file();
        ASSERT_EQ(megabytes * 1048576u, bytes.size());
        EXPECT_EQ(std::string(1024, '\xFF'), bytes.substr(bytes.size() - 1024)) << megabytes;
    }
    ASSERT_TRUE(partition.writeSignature(0));
    std::string signature = "THIS IS A VARNO VIRTUAL PARTITION FILE";
    // The signature block is 1024 bytes: the text, then zeros. Writing it must leave the file's
    // size alone.
    signature.resize(1024, '\0');
    const std::string bytes = file();
    EXPECT_EQ(signature, bytes.substr(0, 1024));
    EXPECT_EQ(2u * 1048576, bytes.size());
    EXPECT_FALSE(partition.Create(0));
    // The directory does not exist, so both calls must report failure by returning false.
    VirtualPartitionNT elsewhere("C:\\NO\\SUCH\\DIR.DAT");
    EXPECT_FALSE(elsewhere.Create(1));
    EXPECT_FALSE(elsewhere.writeSignature(0));
}

TEST_F(VirtualPartitionFile, WithoutClusterMovesTheExportGivesFourAfterMakingTheFile) {
    pc("XP");
    // An arbitrary mark: the failing call must leave it in place, which is checked below.
    Service::virtualPartitionState().fileStartSector = 77;
    EXPECT_EQ(Result::notContiguous, defragDefaultVirtualPartition(6));
    // 6 MB in whole cylinders of 16,065 sectors is 8 MB, and two cylinders more make 24.
    const std::string bytes = file();
    ASSERT_EQ(24u * 1048576, bytes.size());
    EXPECT_EQ(std::string(1024, '\xFF'), bytes.substr(bytes.size() - 1024));
    // The export fails before the signature is written, so the file must not begin with its first
    // word.
    EXPECT_NE(0, bytes.compare(0, 4, "THIS"));
    const Service::VirtualPartitionState& state = Service::virtualPartitionState();
    EXPECT_EQ(255u, state.heads);
    EXPECT_EQ(63u, state.sectorsPerTrack);
    EXPECT_EQ(512u, state.bytesPerSector);
    // 255 heads times 63 sectors. At 512 bytes each that is about 7.84 MB, which counts as 8 in
    // the sizes traced below.
    EXPECT_EQ(16065u, state.sectorsPerCylinder);
    EXPECT_EQ(77u, state.fileStartSector);
    EXPECT_EQ(0u, state.requestedSizeMegabytes);
    EXPECT_TRUE(
        traced({"defragDefaultVirtualPartition", "Heads           : 255\nSectorsPerTrack : 63\nCylinderSize    : 16065",
                "Creating instance of VirtualPartition\n", "Creating NT instance of VirtualPartition\n", "Creating\n",
                "cylinderSizeInSectors = 16065\ncylinderSizeInMegs = 8\nrequestedsize = 8\nsize=24\n", "Defragging\n",
                "Failed! returning error"}));

    // The older export must end with the same result. In the log, its own line has to be followed
    // by another defragDefaultVirtualPartition entry; the one from the first call lies earlier and
    // cannot match.
    EXPECT_EQ(Result::notContiguous, defragVirtualPartition(12345, 6));
    EXPECT_TRUE(
        traced({"defragVirtualPartition - using Varno7.5 compatibilty function", "defragDefaultVirtualPartition"}));
}

TEST_F(VirtualPartitionFile, OnWindows98TheFileIsLookedForOnTheLockedVolume) {
    pc("98");
    // Drive C:'s volume holds a FAT filesystem, but the file went to the host directory.
    ASSERT_EQ(0, std::system(("mkfs.fat -F 16 --offset 2048 " + dir_ + "/d0.img 50000 >/dev/null 2>&1").c_str()));
    // The file is in the host directory but not in the image's FAT, so the defragmenter's "file
    // not found" comes back as this result.
    EXPECT_EQ(Result::notContiguous, defragDefaultVirtualPartition(6));
    EXPECT_EQ(24u * 1048576, file().size());
    EXPECT_TRUE(
        traced({"Creating 9x instance of VirtualPartition\n", "Creating\n", "Defragging\n",
                "defragging C:\\VAVADURE.DAT", "Constructing\n", "Mounted\n", "Have filename:VAVADURE.DAT\n",
                "Calling defragfile...\n", "Done\n", "Error DFG_ERROR_FILE_NOT_FOUND", "Failed! returning error"}));
}

TEST_F(VirtualPartitionFile, FirstPhaseFailuresKeepTheirCodes) {
    pc("XP");
    // A system partition that no drive letter leads to.
    std::string error;
    // Has to follow the machine setup, which loads a registry naming HarddiskVolume1.
    ASSERT_TRUE(
        Emulation::loadRegistryText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n"
                                    "\"SystemPartition\"=\"\\\\Device\\\\HarddiskVolume9\"\n",
                                    &error))
        << error;
    EXPECT_EQ(Result::bootPathUnknown, defragDefaultVirtualPartition(6));
    // The boot path is checked before the file is made, so nothing may be left on C:.
    EXPECT_EQ(0u, file().size());
}

TEST_F(VirtualPartitionFile, ACompressedBootDriveIsRefused) {
    image("d0.img", 64 << 20);
    // The machine below maps H: and D: to these directories; the one for C: already exists from
    // SetUp.
    std::system(("mkdir -p " + dir_ + "/h " + dir_ + "/d").c_str());
    std::string error;
    ASSERT_TRUE(
        Emulation::loadMachineText("[machine]\nwindows = 98\ndisk_compression = yes\n[drive C]\npath = c\n"
                                   "compressed_host = H\n[drive D]\npath = d\n[drive H]\npath = h\n"
                                   "[disk 0]\nimage = d0.img\n[volume C]\ndisk = 0\nstart = 2048\n",
                                   dir_, &error))
        << error;
    EXPECT_EQ(Result::compressedBootDrive, defragDefaultVirtualPartition(6));
    EXPECT_EQ(0u, file().size());
    Core::AtExitManager atExit;
    // Compression is installed for the whole machine but applies per drive. A path on compressed
    // C: is redirected to its host drive H:, while D: stays where it is and only has its letter
    // put in upper case.
    struct Case {
        const char* path;
        bool compressed;
        const char* reached;
    } cases[] = {{"C:\\VAVADURE.DAT", true, "H:\\VAVADURE.DAT"}, {"d:\\VAVADURE.DAT", false, "D:\\VAVADURE.DAT"}};
    for (const Case& c : cases) {
        VirtualPartition9x partition(c.path);
        EXPECT_TRUE(partition.isCompressionInstalled()) << c.path;
        EXPECT_EQ(c.compressed, partition.isCompressed()) << c.path;
        EXPECT_EQ(c.reached, partition.path()) << c.path;
    }
}

TEST_F(VirtualPartitionFile, WithoutTheInterruptServiceTheCompressionQueryFails) {
    machine("98", "");
    // The interrupt library cannot be bound, as on a PC where it is missing.
    const Hal::InterruptCarriers missing = {
        [] { return false; },
        [](DWORD, Hal::VWin32Registers&) -> BOOL { return FALSE; },
        [](uint32_t, Hal::RealModeRegisters&, uint32_t, uint32_t) {
            throw Core::XSharedLibraryException(VARNO_HERE, "Int86_32.dll", "");
        },
    };
    // The carriers are shared by the process, so the earlier ones are kept here and put back at
    // the end.
    const Hal::InterruptCarriers previous = Hal::setInterruptCarriers(&missing);
    Core::AtExitManager atExit;
    try {
        VirtualPartition9x partition("C:\\VAVADURE.DAT");
        // This records the failure without leaving the test, so the carriers are still restored
        // below.
        ADD_FAILURE() << "the query went through";
    } catch (const XVirtualPartition9xException& error) {
        EXPECT_EQ(0, error.code());
        EXPECT_EQ(100, error.location().line);
        EXPECT_STREQ("VirtualPartition9x", error.location().file);
    }
    Hal::setInterruptCarriers(&previous);
}

TEST_F(VirtualPartitionFile, AFailureCaughtInTheSecondPhaseIsTwelve) {
    // Windows 98 with BIOS disk 80h, but drive C: on no volume the DOS services know.
    image("d0.img", 64 << 20);
    // Unlike the fixture's usual machine, this one has no [volume C] section.
    machine("98", "[disk 0]\nimage = d0.img\n");
    EXPECT_EQ(Result::abortReported, defragDefaultVirtualPartition(6));
    // The file already has its full size, so the failure comes after the creation step.
    EXPECT_EQ(24u * 1048576, file().size());
}
