// Log extraction from a partition file on an emulated PC: the FAT partition made by mkfs.fat at an
// odd offset inside a larger file and filled by mtools, the destination checked byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/LogExtraction.h"
#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno;

namespace {

// Straddles the scan's 10,000-byte chunks, and is no multiple of a sector.
constexpr size_t kPartitionOffset = 99800;
// The Backup section comes second, yet the state line expected from this script is "Backup 1", not
// one naming IntegrityCheck.
const char* const kScript = "[IntegrityCheck]\r\nExecutionStateParam=ExecutionComplete\r\n[Backup]\r\n"
                            "Source=C:\r\nExecutionStateParam=ExecutionComplete\r\n";

// The caller gives the number of dashes that fills the line to 79 characters: for VARNO\LOG.TXT, 3
// + 13 + 1 + 62.
std::string header(const std::string& name, size_t dashes) { return "-- " + name + " " + std::string(dashes, '-') + "\r\n\r\n"; }

// Each test builds C:\VAVADURE.DAT, runs the extraction into C:\out.log and then examines the log,
// the partition file and the scratch directory.
class LogExtraction : public DosenvTest::DosenvMachineTest {
protected:
    std::string host(const std::string& relative) const { return (root_ / relative).string(); }

    // A FAT16 partition holding `files` (partition path with "/", content), after `prefix` in
    // the file C:\VAVADURE.DAT.
    void partitionFile(const std::vector<std::pair<std::string, std::string>>& files, const std::string& prefix) {
        const std::string image = host("part.img");
        // mkfs.fat -C refuses to create a file that already exists.
        std::filesystem::remove(image);
        // 4096 blocks of 1024 bytes with one sector per cluster give roughly 8,000 clusters,
        // enough for a valid FAT16.
        ASSERT_EQ(0, FatTools::run("mkfs.fat -C -F 16 -s 1 -h 63 -n LOGS " + FatTools::quote(image) + " 4096").status);
        for (const auto& file : files) {
            // The stream has its own block so that it is closed, and its data written out, before
            // mcopy reads the file.
            const std::string source = host("source.bin");
            { std::ofstream(source, std::ios::binary) << file.second; }
            std::string path = file.first;
            // Makes each parent in turn: for A/B/C.TXT first A, then A/B. The result is not
            // checked, because an earlier file may have made the directory already; a directory
            // really missing shows up when mcopy fails.
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                FatTools::run("mmd -D s -i " + FatTools::quote(image) + " ::" + path.substr(0, slash));
            FatTools::Result r = FatTools::run("mcopy -i " + FatTools::quote(image) + " " + FatTools::quote(source) + " ::" + path);
            ASSERT_EQ(0, r.status) << r.output;
        }
        // The zero bytes behind the volume keep the end of the partition from coinciding with the
        // end of the file.
        writeFile("VAVADURE.DAT", prefix + readFile("part.img") + std::string(4096, '\0'));
        std::filesystem::remove(image);
    }
    // Non-zero bytes, with a near miss: a 55h AAh signature and jump over a bad parameter block.
    static std::string prefix() {
        std::string bytes = FatTools::content(kPartitionOffset, 7);
        for (char& c : bytes)
            if (c == 0) c = 1;
        // The decoy has the jump at its start and the signature at offsets 510 and 511, but filler
        // where the parameters belong. It ends at 20512, well before the real volume at 99800, so
        // a scan that accepted it would never reach the logs.
        const size_t decoy = 20000;
        bytes[decoy] = '\xEB', bytes[decoy + 2] = '\x90';
        bytes[decoy + 510] = 0x55, bytes[decoy + 511] = '\xAA';
        return bytes;
    }
    // The manager lives just for this call, so it is destroyed before the test looks at the
    // results.
    int extract(const std::string& partition = "C:\\VAVADURE.DAT") {
        Core::AtExitManager atExit;
        return Service::extractLogFiles(partition, "C:\\out.log");
    }
    bool extractionDirectoryExists() const {
        return std::filesystem::exists(root_ / "ProgramData/Brelco/Varno/VarnoStartTemp");
    }
};

// The files go into the partition in another order than the log must show them, so the order can
// only come from the extraction list. CONFIG.SYS, at 25,000 bytes, fills 49 clusters and has to be
// followed along its chain.
TEST_F(LogExtraction, AppendsStateAndFilesInListOrder) {
    partitionFile({{"AUTOEXEC.BAT", "@ECHO OFF\r\n"},
                   {"VARNO/LOG.TXT", "log line\r\n"},
                   {"VARNO/VSCRIPT.TXT", kScript},
                   {"CONFIG.SYS", std::string(25000, 'c')},
                   {"EXTRA/MORE.TXT", "more"},
                   {"SECOND.TXT", "second"}},
                  prefix());
    std::string error;
    // Of these names only EXTRA\MORE.TXT and SECOND.TXT reach the log: the empty one is dropped,
    // the one with .. is refused and NONE.TXT does not exist in the partition.
    ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Brelco\\Ostrel Varno\\VarnoStart]\n"
                                 "\"AdditionalFilesToExtract\"=\"EXTRA\\\\MORE.TXT;;..\\\\SECOND.TXT;SECOND.TXT;NONE.TXT\"\n",
                                 &error))
        << error;
    writeFile("out.log", "earlier\r\n");
    const std::string before = readFile("VAVADURE.DAT");
    ASSERT_EQ(0, extract());
    // The text already in the log stays in front. Then come the state line and, for each file
    // found, its header, its content and two line ends, with the registry's names last.
    EXPECT_EQ("earlier\r\n"
              "Backup 1\r\n\r\n" +
                  header("VARNO\\VSCRIPT.TXT", 58) + kScript + "\r\n\r\n" + header("VARNO\\LOG.TXT", 62) +
                  "log line\r\n\r\n\r\n" + header("AUTOEXEC.BAT", 63) + "@ECHO OFF\r\n\r\n\r\n" +
                  header("CONFIG.SYS", 65) + std::string(25000, 'c') + "\r\n\r\n" + header("EXTRA\\MORE.TXT", 61) +
                  "more\r\n\r\n" + header("SECOND.TXT", 65) + "second\r\n\r\n",
              readFile("out.log"));
    EXPECT_FALSE(extractionDirectoryExists());
    EXPECT_EQ(before, readFile("VAVADURE.DAT")) << "the partition was changed";
    EXPECT_FALSE(std::filesystem::exists(root_ / "SECOND.TXT"));
}

TEST_F(LogExtraction, WithoutScriptTheStateIsUnknown) {
    // A script left over from an earlier run in the extraction directory does not count.
    writeFile("ProgramData/Brelco/Varno/VarnoStartTemp/VARNO/VSCRIPT.TXT", kScript);
    // The volume starts after 63 zero sectors, on a sector boundary, unlike the one behind
    // prefix(). Had the leftover script counted, the first line would say "Backup 1".
    partitionFile({{"VARNO/LOG.TXT", "x"}}, std::string(512 * 63, '\0'));
    ASSERT_EQ(0, extract());
    EXPECT_EQ("Unknown 1\r\n\r\n" + header("VARNO\\LOG.TXT", 62) + "x\r\n\r\n", readFile("out.log"));
    EXPECT_FALSE(extractionDirectoryExists());
}

TEST_F(LogExtraction, GeometryOfTheBootSectorIsNotNeeded) {
    // A prefix of one byte puts the boot sector at offset 1, hence the 1 + field below.
    partitionFile({{"VARNO/LOG.TXT", "x"}}, std::string(1, '\x01'));
    std::string file = readFile("VAVADURE.DAT");
    for (size_t field = 24; field < 28; ++field) file[1 + field] = 0;   // sectors per track, heads
    for (size_t field = 28; field < 32; ++field) file[1 + field] = '\xFF';  // hidden sectors
    writeFile("VAVADURE.DAT", file);
    ASSERT_EQ(0, extract());
    EXPECT_EQ("Unknown 1\r\n\r\n" + header("VARNO\\LOG.TXT", 62) + "x\r\n\r\n", readFile("out.log"));
}

// Finding no partition is a success, not an error: the call returns 0 and does not even create the
// log.
TEST_F(LogExtraction, NoPartitionAppendsNothing) {
    struct Case {
        const char* name;
        std::string content;  // none: no file at all
        bool exists;
    };
    std::string nearMiss = prefix();
    const Case cases[] = {
        {"missing file", "", false},
        {"empty file", "", true},
        {"no boot sector", nearMiss, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_ / "VAVADURE.DAT");
        if (c.exists) writeFile("VAVADURE.DAT", c.content);
        EXPECT_EQ(0, extract());
        // The log is not removed between the cases, so a file made by any of them would be noticed
        // here.
        EXPECT_FALSE(std::filesystem::exists(root_ / "out.log"));
    }
    // A boot sector cut short by the end of the file; a whole one whose filesystem is not there.
    partitionFile({}, prefix());
    const std::string whole = readFile("VAVADURE.DAT");
    // 511 bytes lose the second signature byte; 512 leave a complete boot sector with neither FAT
    // nor directory behind it.
    for (size_t keep : {511, 512}) {
        SCOPED_TRACE(keep);
        writeFile("VAVADURE.DAT", whole.substr(0, kPartitionOffset + keep));
        EXPECT_EQ(0, extract());
        EXPECT_FALSE(std::filesystem::exists(root_ / "out.log"));
    }
}

TEST_F(LogExtraction, RemovingTheExtractionDirectoryFollowsNoLink) {
    writeFile("keep/inside.txt", "keep");
    std::filesystem::create_directories(root_ / "ProgramData/Brelco/Varno/VarnoStartTemp");
    // The link sits inside the directory to be removed and points outside it. The link itself has
    // to go while its target keeps its content; a removal that descended into it would delete
    // inside.txt.
    std::filesystem::create_directory_symlink(root_ / "keep", root_ / "ProgramData/Brelco/Varno/VarnoStartTemp/link");
    partitionFile({{"VARNO/LOG.TXT", "x"}}, "\x01");
    ASSERT_EQ(0, extract());
    EXPECT_EQ("keep", readFile("keep/inside.txt"));
    EXPECT_FALSE(extractionDirectoryExists());
}

TEST(ExtractionList, RegistryNamesFollowTheFixedList) {
    const std::vector<std::string> fixed = Service::buildExtractionList("");
    ASSERT_EQ(18u, fixed.size());
    EXPECT_EQ("VARNO\\VARNOERR.TXT", fixed.front());
    EXPECT_EQ("CONFIG.SYS", fixed.back());
    // Registry names begin at index 18, behind the fixed ones; the empty names between two
    // semicolons and after the last are dropped.
    std::vector<std::string> list = Service::buildExtractionList("A\\ONE.TXT;;TWO.TXT;");
    EXPECT_EQ((std::vector<std::string>{"A\\ONE.TXT", "TWO.TXT"}), std::vector<std::string>(list.begin() + 18, list.end()));
}

TEST_F(LogExtraction, RegistryListOfTheUserElseOfTheMachine) {
    // A null for names still creates the key, but with a different value in it, which separates a
    // missing value from a missing key. Names are written as in a registry file, with backslashes
    // doubled.
    auto value = [](const char* root, const char* names) {
        return std::string("[") + root + "\\SOFTWARE\\Brelco\\Ostrel Varno\\VarnoStart]\n" +
               (names ? std::string("\"AdditionalFilesToExtract\"=\"") + names + "\"\n" : "\"Other\"=\"x\"\n");
    };
    struct Case {
        const char* name;
        std::string registry;
        std::vector<std::string> extra;
    };
    // The two lists are never merged: a value found under the user key hides the machine's, and
    // only its absence lets the machine's through.
    const Case cases[] = {
        {"user only", value("HKEY_CURRENT_USER", "U.TXT"), {"U.TXT"}},
        {"user before machine", value("HKEY_CURRENT_USER", "U.TXT") + value("HKEY_LOCAL_MACHINE", "M.TXT"), {"U.TXT"}},
        {"user key without the value", value("HKEY_CURRENT_USER", nullptr) + value("HKEY_LOCAL_MACHINE", "M.TXT"),
         {"M.TXT"}},
        {"an empty user value is a list", value("HKEY_CURRENT_USER", "") + value("HKEY_LOCAL_MACHINE", "M.TXT"), {}},
        {"machine only", value("HKEY_LOCAL_MACHINE", "M\\\\A.TXT;B.TXT"), {"M\\A.TXT", "B.TXT"}},
        {"neither", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Each load must replace the registry of the case before; "neither" comes last, after a
        // case that left two names.
        ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n" + c.registry, &error)) << error;
        std::vector<std::string> list = Service::extractionList();
        // Guards the iterator arithmetic below, which would run past the end of a shorter list.
        ASSERT_LE(18u, list.size());
        EXPECT_EQ(c.extra, std::vector<std::string>(list.begin() + 18, list.end()));
    }
}

TEST(ExtractionList, NamesThatLeaveTheDirectoryAreRefused) {
    struct Case {
        const char* name;
        bool contained;
    };
    // The check goes component by component. A .. is refused even where the path would stay
    // inside, as in A/../B, and so are components of only dots and spaces. Device names count in
    // any case and with an extension, but COM10 is an ordinary name, as is ..X.
    const Case cases[] = {
        {"LOG.TXT", true},         {"VARNO\\SUB\\LOG.TXT", true}, {"..\\LOG.TXT", false},   {"A\\..\\..\\B", false},
        {"A/../B", false},         {"\\WINDOWS\\X", false},       {"/etc/x", false},        {"C:\\X", false},
        {"C:X", false},            {"A\\\\B", false},              {"A\\", false},           {"...\\X", false},
        {". .\\X", false},         {"A\\.\\B", false},             {"", false},              {"..X\\Y", true},
        {"VARNO\\CON", false},     {"aux.txt", false},             {"LOG\x01.TXT", false},   {"COM10.TXT", true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.contained, Service::isContainedPartitionPath(c.name)) << c.name;
}

}  // namespace

namespace {

TEST_F(LogExtraction, TheExportReadsThePartitionFileOfTheBootVolume) {
    // The section has no execution state line, so the log must say "Restore 0", where a completed
    // script gives 1.
    partitionFile({{"VARNO/VSCRIPT.TXT", "[Restore]\r\n"}}, prefix());
    // This NT machine's registry names no system partition.
    std::string error;
    ASSERT_TRUE(loadRegistryText("REGEDIT4\n", &error)) << error;
    EXPECT_EQ(28, extractLogFilesFromVirtualPartition("C:\\out.log"));
    // The new machine maps C: to the same root_, so the partition file made above is still found,
    // while the application data folder moves to C:\Data\All.
    ASSERT_TRUE(loadMachineText("[machine]\nwindows = 98\ncommon_appdata = C:\\Data\\All\n[drive C]\npath = " +
                                    root_.string() + "\n",
                                &error))
        << error;
    ASSERT_EQ(0, extractLogFilesFromVirtualPartition("C:\\out.log"));
    EXPECT_EQ("Restore 0\r\n\r\n" + header("VARNO\\VSCRIPT.TXT", 58) + "[Restore]\r\n\r\n\r\n", readFile("out.log"));
    // Its folders were made on the way; only the extraction directory itself goes.
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "Data/All/Brelco/Varno"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "Data/All/Brelco/Varno/VarnoStartTemp"));
    // A destination that cannot be written is a reported failure; the scratch copies still go.
    std::filesystem::create_directories(root_ / "out.dir");
    // A directory cannot be opened as the log file; a null destination gives the same code.
    EXPECT_EQ(12, extractLogFilesFromVirtualPartition("C:\\out.dir"));
    EXPECT_EQ(12, extractLogFilesFromVirtualPartition(nullptr));
    EXPECT_FALSE(std::filesystem::exists(root_ / "Data/All/Brelco/Varno/VarnoStartTemp"));
}

}  // namespace
