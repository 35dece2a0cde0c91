// Drive letters on FAT partitions of an emulated disk: files made through the Win32 calls are
// judged by mtools and fsck.fat, files put in by mtools are read through the calls, and the
// file-system controls agree with what mshowfat and the FAT itself say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "disk/BlockDeviceVolumeLetter9x.h"
#include "emulation/Machine.h"
#include "filesystem/FatType.h"
#include "integration/fat_tools.h"
#include "os/win32api.h"

namespace {

using FatTools::quote;
using FatTools::run;
using Varno::Filesystem::FatType;

// These are Windows control codes: the file-system device type 9 in the high word, the access bits
// from bit 14, the function number from bit 2 and the transfer method in the low two bits.
// 0x00090074 is function 29 with method 0.
const DWORD kGetRetrievalPointers = 0x00090073;
const DWORD kGetVolumeBitmap = 0x0009006F;
const DWORD kMoveFile = 0x00090074;
const DWORD kLockVolume = 0x00090018;
const DWORD kDismountVolume = 0x00090020;
const DWORD kGetCompression = 0x0009003C;
const DWORD kSetCompression = 0x0009C040;

// NtFsControlFile is looked up in ntdll at run time, so its signature has to be spelled out here.
// Its return value is the NTSTATUS itself, which DeviceIoControl would turn into a Win32 error.
typedef NTSTATUS(WINAPI* FsControl)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, ULONG, PVOID, ULONG, PVOID, ULONG);

// The partitions of the test disk: sectors, the type mkfs.fat gives, and the drive letter.
struct Part {
    const char* letter;
    // Both are in 512-byte sectors, and start counts from the beginning of the disk, not of the
    // partition.
    uint64_t start, count;
    FatType fat;
};
// The partitions follow each other without a gap: 2048 + 65536 = 67584 and 67584 + 98304 = 165888.
// The numbers are repeated in the sfdisk script, the mkfs.fat offsets and the machine text, so a
// change here must be made there too.
const Part kFat16 = {"C", 2048, 65536, FatType::Fat16};
const Part kFat32 = {"D", 67584, 98304, FatType::Fat32};
const Part kFat12 = {"E", 165888, 4096, FatType::Fat12};

// One run of a file's clusters. nextVcn is the file cluster just past the run, so a run's length
// is its nextVcn less that of the run before it. lcn counts data clusters from 0, which makes it
// the FAT cluster number less 2.
struct Extent {
    uint64_t nextVcn, lcn;
};

// Each test gets its own freshly formatted image. SetUp only builds the disk; a test calls load()
// itself, so that it can first change the image with host tools and choose the Windows version.
class FatDrive : public ::testing::Test {
protected:
    // A skip here leaves before dir_ is set. TearDown still runs then, which is why it checks for
    // an empty dir_ before removing anything.
    void SetUp() override {
        if (!FatTools::haveTool("sfdisk") || !FatTools::haveTool("mkfs.fat") || !FatTools::haveTool("mtype"))
            GTEST_SKIP() << "sfdisk, mkfs.fat or mtools missing";
        const char* tmp = std::getenv("TMPDIR");
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and a random number keep tests that run at the same time in separate
        // directories.
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-fatdrive-" + test->name() + "-" +
               std::to_string(std::random_device()());
        disk_ = dir_ + "/disk.img";
        // The doubled backslashes leave a literal \n in the shell command, which printf then turns
        // into line ends for sfdisk.
        std::string script = "label: dos\\nstart=2048, size=65536, type=6\\nstart=67584, size=98304, type=c\\n"
                             "start=165888, size=4096, type=1\\n";
 // mkfs.fat takes its offset in sectors but its size in 1 KiB blocks, so each size is half the
 // sector count: 65536 sectors are 32768 blocks. FAT32 needs at least 65525 clusters, and 98304
 // sectors reach that only with one sector per cluster, hence -s 1.
 FatTools::Result made =
            run("true && ( rm -rf " + quote(dir_) + " && mkdir -p " + quote(dir_) + " && truncate -s 96M " + quote(disk_) +
                " && printf '" + script + "' | sfdisk -q " + quote(disk_) +
                " && mkfs.fat -F 16 --offset 2048 -i 1234ABCD -n VARNOC " + quote(disk_) + " 32768" +
                " && mkfs.fat -F 32 -s 1 --offset 67584 -i 2222BBBB " + quote(disk_) + " 49152" +
                " && mkfs.fat -F 12 --offset 165888 " + quote(disk_) + " 2048 )");
        ASSERT_EQ(0, made.status) << made.output;
    }
    // The configuration and the machine are shared by the whole process, so they are reset after
    // each test, and before the directory holding the image goes away.
    void TearDown() override {
        Varno::Core::ConfigurationServer::instance().clear();
        Varno::Emulation::resetMachine();
        if (!dir_.empty()) std::system(("rm -rf " + quote(dir_)).c_str());
    }
    // C and D are found through the partition table, while E is given by its sector range. The
    // extra text goes last, so it can add whole sections of its own.
    void load(const std::string& windows, const std::string& extra = std::string()) {
        std::string error;
        std::string text = "[machine]\nwindows = " + windows +
                           "\n[disk 0]\nimage = disk.img\n[drive C]\ndisk = 0\npartition = 1\n"
                           "[drive D]\ndisk = 0\npartition = 2\n[drive E]\ndisk = 0\nstart = 165888\ncount = 4096\n" +
                           extra;
        ASSERT_TRUE(Varno::Emulation::loadMachineText(text, dir_, &error)) << error;
    }
    // mtools takes "image@@offset" with the offset in bytes; for C that is 2048 * 512 = 1048576.
    std::string at(const Part& p) const { return quote(disk_ + "@@" + std::to_string(p.start * 512)); }
    // In mtools "::" stands for the image named by -i, so path begins with a slash and uses
    // forward slashes.
    std::string mtype(const Part& p, const std::string& path) { return run("mtype -i " + at(p) + " " + quote("::" + path)).output; }
    // fsck.fat on a copy of the partition alone.
    std::string fsck(const Part& p) {
        // The copy is overwritten on each call, so it holds the partition as the image has it at
        // that moment. Callers expect an empty string when there is nothing to complain of.
        std::string part = dir_ + "/part.img";
        run("dd if=" + quote(disk_) + " of=" + quote(part) + " bs=512 skip=" + std::to_string(p.start) +
            " count=" + std::to_string(p.count) + " status=none");
        return FatTools::fsckComplaints(part);
    }
    // Reads the image file itself, past the emulated calls. It is opened anew each time and first
    // counts from the start of the disk, so callers add the partition's start.
    std::vector<uint8_t> sectors(uint64_t first, size_t count) {
        std::vector<uint8_t> bytes(count * 512);
        std::ifstream in(disk_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(first * 512));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    std::string dir_, disk_;
};

// The default share mode admits further readers but no second writer. Tests that open a file twice
// for writing, or want it to themselves, pass their own.
HANDLE openFile(const std::string& path, DWORD access, DWORD disposition, DWORD share = FILE_SHARE_READ) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A short write counts as failure even when the call succeeds. Data goes to the handle's current
// position, so successive calls append.
bool writeAll(HANDLE h, const std::string& data) {
    DWORD done = 0;
    return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) && done == data.size();
}

// A failed open comes back as text with the error code, so a comparison with the expected content
// fails and shows the reason.
std::string readAll(const std::string& path) {
    HANDLE h = openFile(path, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

// Asks for the extents from file cluster 0 on. The result has the extent count at offset 0, the
// starting cluster at 8, and from 16 on pairs of 8-byte nextVcn and lcn. A call that fails gives
// an empty list.
std::vector<Extent> retrievalPointers(HANDLE file) {
    std::vector<Extent> out;
    uint8_t in[8] = {0};
    // 4112 bytes are the 16-byte header and room for 256 extents.
    std::vector<uint8_t> buffer(4112);
    DWORD returned = 0;
    if (!DeviceIoControl(file, kGetRetrievalPointers, in, sizeof in, buffer.data(), static_cast<DWORD>(buffer.size()),
                         &returned, nullptr))
        return out;
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    for (uint32_t i = 0; i < count; ++i) {
        Extent e;
        std::memcpy(&e.nextVcn, buffer.data() + 16 + 16 * i, 8);
        std::memcpy(&e.lcn, buffer.data() + 24 + 16 * i, 8);
        out.push_back(e);
    }
    return out;
}

// mshowfat's "<a-b><c>" runs of FAT cluster numbers, as retrieval pointers would give them.
std::vector<Extent> showfatExtents(const std::string& output) {
    std::vector<Extent> out;
    // The second number is optional, because a run of a single cluster is printed as "<5>".
    std::regex run(R"(<(\d+)(?:-(\d+))?>)");
    // Run lengths are summed into file cluster numbers. For "<4002-4007>" the length is 6, giving
    // nextVcn 6 and lcn 4000.
    uint64_t vcn = 0;
    for (std::sregex_iterator it(output.begin(), output.end(), run), end; it != end; ++it) {
        uint64_t first = std::stoull((*it)[1]);
        uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
        vcn += last - first + 1;
        out.push_back(Extent{vcn, first - 2});
    }
    return out;
}

// Comparing two vectors of Extent with == needs this.
bool operator==(const Extent& a, const Extent& b) { return a.nextVcn == b.nextVcn && a.lcn == b.lcn; }

}  // namespace

// The calls and the tools work on the same image in turn while the machine stays loaded, so what
// the calls wrote must already have reached the image when mtools reads it.
TEST_F(FatDrive, FilesMadeThroughTheApiAreWhatMtoolsAndFsckSee) {
    load("XP");
    for (const Part& p : {kFat16, kFat32}) {
        std::string root = std::string(p.letter) + ":\\";
        SCOPED_TRACE(root);
        ASSERT_TRUE(CreateDirectoryA((root + "Logs").c_str(), nullptr)) << GetLastError();
        HANDLE h = openFile(root + "Logs\\Long File Name.txt", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
        std::string body = FatTools::content(20000, 3);
        ASSERT_TRUE(writeAll(h, body));
        // Overwrite inside, grow past the end with SetEndOfFile, then shrink again.
        EXPECT_EQ(100u, SetFilePointer(h, 100, nullptr, FILE_BEGIN));
        ASSERT_TRUE(writeAll(h, "middle"));
        // body is kept in step with the file by hand, as it is what mtype's output is compared
        // with at the end.
        body.replace(100, 6, "middle");
        EXPECT_EQ(30000u, SetFilePointer(h, 30000, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        EXPECT_EQ(30000u, GetFileSize(h, nullptr));
        // The cut at 15000 lies inside the 20000 bytes first written, so nothing of the grown part
        // remains. On C, with 2048-byte clusters, the file goes from 15 clusters at 30000 bytes
        // down to 8.
        EXPECT_EQ(15000u, SetFilePointer(h, 15000, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        body.resize(15000);
        ASSERT_TRUE(CloseHandle(h));
        HANDLE small = openFile(root + "SMALL.TXT", GENERIC_WRITE, CREATE_ALWAYS);
        ASSERT_TRUE(writeAll(small, "small file\r\n"));
        CloseHandle(small);
        // The first move only changes the name, from a short one to one in mixed case; the second
        // changes the directory too. Neither old name may remain in the listing below.
        ASSERT_TRUE(MoveFileA((root + "SMALL.TXT").c_str(), (root + "Renamed.txt").c_str()));
        ASSERT_TRUE(MoveFileA((root + "Renamed.txt").c_str(), (root + "Logs\\moved.txt").c_str()));
        ASSERT_TRUE(CreateDirectoryA((root + "Gone").c_str(), nullptr));
        ASSERT_TRUE(RemoveDirectoryA((root + "Gone").c_str()));
        ASSERT_TRUE(SetFileAttributesA((root + "Logs\\moved.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

        EXPECT_EQ(body, mtype(p, "/Logs/Long File Name.txt"));
        EXPECT_EQ("small file\r\n", mtype(p, "/Logs/moved.txt"));
        // The listing is recursive and gives full paths, so one search covers the root and Logs.
        std::string listing = run("mdir -/ -b -i " + at(p) + " ::").output;
        EXPECT_NE(std::string::npos, listing.find("::/Logs/Long File Name.txt")) << listing;
        EXPECT_EQ(std::string::npos, listing.find("Gone")) << listing;
        EXPECT_EQ(std::string::npos, listing.find("Renamed")) << listing;
        std::string attributes = run("mattrib -i " + at(p) + " ::/Logs/moved.txt").output;
        // The path asked for has no capital R or H, so these letters can only come from the
        // attribute flags.
        EXPECT_NE(std::string::npos, attributes.find("R")) << attributes;
        EXPECT_NE(std::string::npos, attributes.find("H")) << attributes;
        EXPECT_EQ("", fsck(p));
    }
}

// Files are put in before load(), so the driver meets directory entries and short names that it
// did not make itself.
TEST_F(FatDrive, FilesPutInByMtoolsAreReadThroughTheApi) {
    std::string local = dir_ + "/report.txt";
    std::ofstream(local) << "made by mtools\n";
    for (const Part& p : {kFat16, kFat32})
        ASSERT_EQ(0, run("mmd -i " + at(p) + " ::/Tool\\ Output && mcopy -i " + at(p) + " " + quote(local) +
                         " '::/Tool Output/A Long Report.txt' && mcopy -i " + at(p) + " " + quote(local) + " ::/SHORT.TXT")
                         .status);
    load("XP");
    for (const Part& p : {kFat16, kFat32}) {
        std::string root = std::string(p.letter) + ":\\";
        SCOPED_TRACE(root);
        // The names are asked for in lower case although the entries hold other cases: lookup must
        // ignore case for long and short names alike.
        EXPECT_EQ("made by mtools\n", readAll(root + "tool output\\a long report.txt"));
        EXPECT_EQ("made by mtools\n", readAll(root + "short.txt"));
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((root + "Tool Output\\*").c_str(), &data);
        ASSERT_NE(INVALID_HANDLE_VALUE, find) << GetLastError();
        std::vector<std::string> names;
        std::string alias;
        do {
            names.push_back(data.cFileName);
            if (std::string(data.cFileName) == "A Long Report.txt") {
                alias = data.cAlternateFileName;
                // "made by mtools" and its line end are 15 bytes.
                EXPECT_EQ(15u, data.nFileSizeLow);
            }
        } while (FindNextFileA(find, &data));
        // The loop ends with the failed FindNextFileA, so its error has to be read before any
        // other call.
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
        FindClose(find);
        EXPECT_EQ((std::vector<std::string>{".", "..", "A Long Report.txt"}), names);
        // The short name drops the spaces, takes the first six letters in capitals and adds a
        // number: "A Long Report.txt" gives ALONGR~1.TXT.
        EXPECT_EQ("ALONGR~1.TXT", alias);
        char shortPath[MAX_PATH];
        ASSERT_GT(GetShortPathNameA((root + "Tool Output\\A Long Report.txt").c_str(), shortPath, sizeof shortPath), 0u);
        // Each component of the path is replaced by its alias, the directory as well as the file.
        EXPECT_EQ(root + "TOOLOU~1\\ALONGR~1.TXT", shortPath);
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA((root + "tool output").c_str()));
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesA((root + "SHORT.TXT").c_str()));
    }
}

// The expected figures come from the mkfs.fat options in SetUp and from fsck.fat's own count of
// the clusters.
TEST_F(FatDrive, VolumeFiguresAreTheBootSectorsAndTheFats) {
    load("XP");
    struct Case {
        const Part& part;
        const char* fs;
        const char* label;
        // A serial of 0 means that it is not checked: the FAT12 volume was made without -i, so its
        // number is not known beforehand.
        DWORD serial;
    } cases[] = {{kFat16, "FAT", "VARNOC", 0x1234ABCDu}, {kFat32, "FAT32", "", 0x2222BBBBu}, {kFat12, "FAT", "", 0}};
    for (const Case& c : cases) {
        std::string root = std::string(c.part.letter) + ":\\";
        SCOPED_TRACE(root);
        char label[64], fs[16];
        DWORD serial = 0;
        ASSERT_TRUE(GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, nullptr, nullptr, fs, sizeof fs));
        EXPECT_STREQ(c.fs, fs);
        EXPECT_STREQ(c.label, label);
        if (c.serial) {
            EXPECT_EQ(c.serial, serial);
        }
        DWORD perCluster = 0, bytes = 0, freeClusters = 0, total = 0;
        ASSERT_TRUE(GetDiskFreeSpaceA(root.c_str(), &perCluster, &bytes, &freeClusters, &total));
        EXPECT_EQ(512u, bytes);
        // fsck.fat's summary gives used/total clusters.
        std::string part = dir_ + "/part.img";
        run("dd if=" + quote(disk_) + " of=" + quote(part) + " bs=512 skip=" + std::to_string(c.part.start) +
            " count=" + std::to_string(c.part.count) + " status=none");
        // With -n fsck.fat only reports, and it works on the copy, so the image stays as the
        // driver has it.
        std::string summary = run("fsck.fat -n " + quote(part)).output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+)/(\d+) clusters)"))) << summary;
        EXPECT_EQ(std::stoul(m[2]), total);
        // fsck.fat prints used clusters before the slash and the total after it, so the difference
        // is the free count.
        EXPECT_EQ(std::stoul(m[2]) - std::stoul(m[1]), freeClusters);
        ULARGE_INTEGER callerFree, all, allFree;
        ASSERT_TRUE(GetDiskFreeSpaceExA(root.c_str(), &callerFree, &all, &allFree));
        EXPECT_EQ(uint64_t(total) * perCluster * 512, all.QuadPart);
        EXPECT_EQ(DRIVE_FIXED, GetDriveTypeA(root.c_str()));
        // The label is no file: an empty root lists nothing.
        WIN32_FIND_DATAA data;
        // A FAT root has no "." and ".." entries, so an empty root matches nothing at all. On C
        // the label VARNOC takes a directory slot, which must be passed over.
        EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA((root + "*").c_str(), &data)) << data.cFileName;
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}

// Each case makes a single failing call and checks its error code. The files set up first must
// stay as they are through the whole table, as later cases use them again.
TEST_F(FatDrive, ErrorsAreThoseOfWindows) {
    load("XP");
    HANDLE h = openFile("C:\\EXISTS.TXT", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    ASSERT_TRUE(writeAll(h, "x"));
    CloseHandle(h);
    ASSERT_TRUE(CreateDirectoryA("C:\\Full", nullptr));
    CloseHandle(openFile("C:\\Full\\in.txt", GENERIC_WRITE, CREATE_NEW));
    // Share mode 0 keeps everybody else out. The sharing and delete cases depend on this handle
    // staying open until the table is done.
    HANDLE held = openFile("C:\\EXISTS.TXT", GENERIC_READ, OPEN_EXISTING, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    struct Case {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    } cases[] = {
        {"open missing", [] { return openFile("C:\\missing.txt", GENERIC_READ, OPEN_EXISTING) != INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"open in missing dir",
         [] { return openFile("C:\\nodir\\a.txt", GENERIC_READ, OPEN_ALWAYS) != INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"create new over existing",
         [] { return openFile("C:\\Full\\in.txt", GENERIC_WRITE, CREATE_NEW) != INVALID_HANDLE_VALUE; }, ERROR_FILE_EXISTS},
        {"open shared-out file",
         [] { return openFile("C:\\exists.txt", GENERIC_READ, OPEN_EXISTING) != INVALID_HANDLE_VALUE; },
         ERROR_SHARING_VIOLATION},
        {"delete open file", [] { return DeleteFileA("C:\\EXISTS.TXT") != FALSE; }, ERROR_SHARING_VIOLATION},
        {"remove full dir", [] { return RemoveDirectoryA("C:\\Full") != FALSE; }, ERROR_DIR_NOT_EMPTY},
        {"make existing dir", [] { return CreateDirectoryA("C:\\Full", nullptr) != FALSE; }, ERROR_ALREADY_EXISTS},
        {"delete a directory", [] { return DeleteFileA("C:\\Full") != FALSE; }, ERROR_ACCESS_DENIED},
        {"attributes of missing", [] { return GetFileAttributesA("C:\\Full\\none") != INVALID_FILE_ATTRIBUTES; },
         ERROR_FILE_NOT_FOUND},
        {"move onto existing", [] { return MoveFileA("C:\\Full\\in.txt", "C:\\EXISTS.TXT") != FALSE; },
         ERROR_ALREADY_EXISTS},
        {"open the root", [] { return openFile("C:\\", GENERIC_READ, OPEN_EXISTING) != INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
    };
    // The error is read right after the call, as another Win32 call in between could replace it.
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
    }
    // The handle must go before the read-only check: with it still open, that open could fail for
    // sharing and not for the attribute.
    CloseHandle(held);
    ASSERT_TRUE(SetFileAttributesA("C:\\EXISTS.TXT", 0));
    // No attribute bits at all are reported as FILE_ATTRIBUTE_NORMAL, never as 0.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA("C:\\EXISTS.TXT"));
    ASSERT_TRUE(SetFileAttributesA("C:\\EXISTS.TXT", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(INVALID_HANDLE_VALUE, openFile("C:\\EXISTS.TXT", GENERIC_WRITE, OPEN_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // The 1 MiB FAT12 volume fills up: the write stops short with ERROR_DISK_FULL.
    HANDLE big = openFile("E:\\BIG.BIN", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, big);
    // 3 MiB cannot fit: the partition is 4096 sectors, 2 MiB in all, so the disk fills up within
    // this single write.
    std::string chunk(3u << 20, 'x');
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(big, chunk.data(), static_cast<DWORD>(chunk.size()), &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
    CloseHandle(big);
    // A write that ran out of space must still leave a cluster chain and a file size that agree.
    EXPECT_EQ("", fsck(kFat12));
    EXPECT_EQ("", fsck(kFat16));
}

// Times are set and read back through the open handle, then checked with mdir after the handle is
// closed.
TEST_F(FatDrive, FileTimesAndInformationComeFromTheEntry) {
    load("XP");
    HANDLE h = openFile("D:\\TIMES.TXT", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Times set after a write stay when the handle closes.
    ASSERT_TRUE(writeAll(h, "written first"));
    // The fields are year, month, day of the week, day, hour, minute, second and milliseconds. The
    // day of the week is ignored by the conversion. FAT keeps write times in steps of two seconds,
    // so the even 20 comes back unchanged.
    SYSTEMTIME when = {2021, 6, 0, 15, 10, 30, 20, 0};
    FILETIME set;
    ASSERT_TRUE(SystemTimeToFileTime(&when, &set));
    // The null pointer leaves the access time alone.
    ASSERT_TRUE(SetFileTime(h, &set, nullptr, &set));
    FILETIME creation, write;
    ASSERT_TRUE(GetFileTime(h, &creation, nullptr, &write));
    EXPECT_EQ(set.dwLowDateTime, write.dwLowDateTime);
    EXPECT_EQ(set.dwHighDateTime, write.dwHighDateTime);
    EXPECT_EQ(set.dwLowDateTime, creation.dwLowDateTime);
    EXPECT_EQ(set.dwHighDateTime, creation.dwHighDateTime);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(0x2222BBBBu, info.dwVolumeSerialNumber);
    // A new file gets the archive bit although openFile asks for FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), info.dwFileAttributes);
    CloseHandle(h);
    // mdir prints the write time as the FAT keeps it (local time; the emulated zone is UTC).
    std::string listing = run("mdir -i " + at(kFat32) + " ::/TIMES.TXT").output;
    EXPECT_NE(std::string::npos, listing.find("2021-06-15  10:30")) << listing;
}

// The extents, the bitmap and the moves are each checked against the FAT, either as mshowfat
// prints it or as read from the image. The handles to A.BIN and B.BIN stay open through the moves,
// because a move request names its file by handle.
TEST_F(FatDrive, RetrievalPointersBitmapAndMovesAgreeWithTheFat) {
    load("XP");
    // Two files written a cluster at a time in turn: both end up fragmented.
    HANDLE a = openFile("C:\\A.BIN", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    HANDLE b = openFile("C:\\B.BIN", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, a);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);
    std::string contentA, contentB;
    for (unsigned i = 0; i < 6; ++i) {
        // 2048 bytes are exactly one cluster of 4 sectors on C, so each write takes one new
        // cluster.
        std::string ca = FatTools::content(2048, 10 + i), cb = FatTools::content(2048, 20 + i);
        ASSERT_TRUE(writeAll(a, ca));
        ASSERT_TRUE(writeAll(b, cb));
        contentA += ca;
        contentB += cb;
    }
    std::vector<Extent> extents = retrievalPointers(a);
    // Every cluster of A is followed by one of B, so none of A's six clusters join.
    EXPECT_EQ(6u, extents.size());
    EXPECT_TRUE(extents == showfatExtents(run("mshowfat -i " + at(kFat16) + " ::/A.BIN").output));
    EXPECT_EQ(showfatExtents(run("mshowfat -i " + at(kFat16) + " ::/B.BIN").output).size(), retrievalPointers(b).size());

    // The bitmap: one bit per cluster, set where the FAT entry is not 0.
    HANDLE volume = CreateFileA("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, volume) << GetLastError();
    uint8_t start[8] = {0};
    // Holds the 16-byte header and 4104 bytes of bits, more than the 2043 bytes that the volume's
    // clusters need.
    std::vector<uint8_t> bitmap(4120);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(volume, kGetVolumeBitmap, start, 8, bitmap.data(), 4120, &returned, nullptr));
    uint64_t bits = 0;
    // The result begins with the first cluster covered, then the number of bits at offset 8, then
    // the bits at 16.
    std::memcpy(&bits, bitmap.data() + 8, 8);
    // 65536 sectors of FAT16 with 4-sector clusters, as mkfs.fat laid them out (4 reserved, 2 FATs
    // of 64 sectors, 32 root sectors): 16343 data clusters.
    EXPECT_EQ(16343u, bits);
    // The first FAT comes after the 4 reserved sectors. Its 64 sectors hold 16384 two-byte
    // entries, enough for 16343 clusters and the two reserved entries.
    std::vector<uint8_t> fat = sectors(kFat16.start + 4, 64);
    for (uint64_t c = 0; c < bits; ++c) {
        // Bit c belongs to FAT entry c + 2, as the first two entries stand for no cluster: bit 0
        // is checked against bytes 4 and 5.
        bool used = (fat[(c + 2) * 2] | fat[(c + 2) * 2 + 1]) != 0;
        // Bits run from the lowest upwards in each byte, so cluster 13 is bit 5 of byte 1.
        ASSERT_EQ(used, (bitmap[16 + c / 8] >> (c % 8)) & 1) << "cluster " << c;
    }
    // A small buffer gives part of the bitmap and says so; the start rounds down to a byte.
    start[0] = 13;
    // Four bytes after the header leave room for 32 clusters, far fewer than remain on the volume.
    std::vector<uint8_t> part(16 + 4);
    EXPECT_FALSE(DeviceIoControl(volume, kGetVolumeBitmap, start, 8, part.data(), 20, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    uint64_t firstBit = 0, count = 0;
    std::memcpy(&firstBit, part.data(), 8);
    std::memcpy(&count, part.data() + 8, 8);
    // The start of 13 goes down to 8, so that the first bit returned is bit 0 of a byte.
    EXPECT_EQ(8u, firstBit);
    EXPECT_EQ(32u, count);

    // A move through the native call onto a free run makes the file one extent.
    FsControl control = reinterpret_cast<FsControl>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtFsControlFile")));
    ASSERT_NE(nullptr, control);
    // Cluster 4000 is far beyond the dozen clusters that the two files take at this point.
    uint64_t target = 4000;
    // The request holds the file handle at 0, the first file cluster at 8, the target cluster at
    // 16 and the cluster count at 24, padded to 32 bytes.
    uint8_t move[32] = {0};
    std::memcpy(move, &a, sizeof a);
    uint64_t vcn = 0;
    uint32_t clusters = 6;
    std::memcpy(move + 8, &vcn, 8);
    std::memcpy(move + 16, &target, 8);
    std::memcpy(move + 24, &clusters, 4);
    IO_STATUS_BLOCK io;
    // The request goes to the volume handle; the file to be moved is named only inside the buffer.
    EXPECT_EQ(STATUS_SUCCESS, control(volume, nullptr, nullptr, nullptr, &io, kMoveFile, move, sizeof move, nullptr, 0));
    EXPECT_EQ(STATUS_SUCCESS, io.Status);
    extents = retrievalPointers(a);
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(6u, extents[0].nextVcn);
    EXPECT_EQ(target, extents[0].lcn);
    // Cluster 4000 is FAT cluster 4002, so six clusters end at 4007. The first 20 characters are
    // just this text, without the line end after it.
    EXPECT_EQ("::/A.BIN <4002-4007>", run("mshowfat -i " + at(kFat16) + " ::/A.BIN").output.substr(0, 20));

    // Onto used clusters (B's): refused, and nothing changes on the disk.
    std::vector<Extent> ofB = retrievalPointers(b);
    // The first 2048 sectors of the partition cover the boot sector, both FATs, the root directory
    // and the first 471 data clusters, (2048 - 164) / 4.
    std::vector<uint8_t> before = sectors(kFat16.start, 2048);
    // The target starts on a cluster that B owns, so the two-cluster request has to be refused as
    // a whole.
    std::memcpy(move + 16, &ofB[1].lcn, 8);
    clusters = 2;
    std::memcpy(move + 24, &clusters, 4);
    // This is STATUS_ALREADY_COMMITTED. The same request through DeviceIoControl below shows the
    // Win32 error it becomes.
    EXPECT_EQ(static_cast<NTSTATUS>(0xC0000021u),
              control(volume, nullptr, nullptr, nullptr, &io, kMoveFile, move, sizeof move, nullptr, 0));
    EXPECT_FALSE(DeviceIoControl(volume, kMoveFile, move, sizeof move, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(before == sectors(kFat16.start, 2048));

    // FAT compresses nothing.
    uint16_t format = 1;
    // format starts out as 1, so reading 0 shows that the call really wrote its answer.
    EXPECT_TRUE(DeviceIoControl(a, kGetCompression, nullptr, 0, &format, 2, &returned, nullptr));
    EXPECT_EQ(0u, format);
    // 2 asks for LZNT1 compression, which is refused; 0 asks for none, which a FAT file already
    // has, so that succeeds.
    format = 2;
    EXPECT_FALSE(DeviceIoControl(a, kSetCompression, &format, 2, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
    format = 0;
    EXPECT_TRUE(DeviceIoControl(a, kSetCompression, &format, 2, nullptr, 0, &returned, nullptr));

    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(volume);
    EXPECT_EQ(contentA, mtype(kFat16, "/A.BIN"));
    EXPECT_EQ(contentB, mtype(kFat16, "/B.BIN"));
    EXPECT_EQ("", fsck(kFat16));
}

// Follows one file through a raw disk write, a refused lock, a dismount and a lock. The order
// matters: the lock can be had only after the open file handle is gone.
TEST_F(FatDrive, RawWritesLocksAndDismountsKeepTheDriverCoherent) {
    load("XP");
    HANDLE h = openFile("C:\\RAW.TXT", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(writeAll(h, std::string(512, 'a')));
    std::vector<Extent> extents = retrievalPointers(h);
    ASSERT_EQ(1u, extents.size());
    // Sector of cluster 2 + lcn: after the 4 reserved, 128 FAT and 32 root sectors.
    uint64_t sector = kFat16.start + 4 + 128 + 32 + extents[0].lcn * 4;
    HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, disk) << GetLastError();
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(sector * 512);
    ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
    // A raw disk handle takes whole sectors at sector offsets, hence 512 bytes at sector * 512.
    ASSERT_TRUE(writeAll(disk, std::string(512, 'b')));
    CloseHandle(disk);
    // The open handle finds its entry again on the volume as the disk now has it.
    char back[4] = {0};
    DWORD got = 0;
    // The pointer stood at 512 after the first write, so it has to go back before the read.
    ASSERT_EQ(0u, SetFilePointer(h, 0, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, back, 3, &got, nullptr));
    EXPECT_STREQ("bbb", back);

    HANDLE volume = CreateFileA("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    DWORD returned = 0;
    // A lock is refused while a file of the volume is open; a dismount ends such handles.
    EXPECT_FALSE(DeviceIoControl(volume, kLockVolume, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(DeviceIoControl(volume, kDismountVolume, nullptr, 0, nullptr, 0, &returned, nullptr));
    // The handle still exists after the dismount but no longer reaches a file, so reads on it fail
    // until it is closed.
    EXPECT_FALSE(ReadFile(h, back, 3, &got, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    CloseHandle(h);
    EXPECT_TRUE(DeviceIoControl(volume, kLockVolume, nullptr, 0, nullptr, 0, &returned, nullptr));
    // While the volume is locked, opening a file on it fails as not ready, even in the process
    // that holds the lock.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openFile("C:\\RAW.TXT", GENERIC_READ, OPEN_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    // The lock goes with the handle that took it.
    CloseHandle(volume);
    // With the lock gone the file can be opened again, and it holds what the raw write put there.
    EXPECT_EQ(std::string(512, 'b'), readAll("C:\\RAW.TXT"));
    EXPECT_EQ("", fsck(kFat16));
}

// Takes the Windows 98 volume lock level by level through VWIN32, overwrites one sector below the
// file system, gives the lock back and then reads the file through the ordinary calls.
TEST_F(FatDrive, OnWindows98ARawWriteUnderTheVolumeLockReachesTheFileApi) {
    load("98");
    HANDLE h = openFile("C:\\LOCKED.TXT", GENERIC_WRITE, CREATE_NEW);
    // 600 bytes reach into a second sector, so the check at the end can tell the overwritten
    // sector from the untouched 88 bytes.
    ASSERT_TRUE(writeAll(h, std::string(600, 'a')));
    CloseHandle(h);
    HANDLE vwin32 = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, vwin32);
    // Sends a DOS generic IOCTL, AX = 440Dh, with the registers in a block of seven 32-bit values,
    // 28 bytes.
    auto ioctl = [&](uint16_t cx, uint32_t bx) {
        uint32_t block[7] = {bx, 0, cx, 0x440D, 0, 0, 1};  // EBX EDX ECX EAX EDI ESI flags
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(vwin32, 1, block, 28, block, 28, &returned, nullptr));
        // Bit 0 of the flags is the carry flag. It is set before the call, so success shows only
        // if the call clears it.
        EXPECT_EQ(0u, block[6] & 1) << std::hex << cx;
    };
    // Asks for the lock state of drive 3, which is C, and returns the AX part of the answer.
    auto flags = [&]() {
        uint32_t block[7] = {3, 0, 0x086C, 0x440D, 0, 0, 0};
        DWORD returned = 0;
        DeviceIoControl(vwin32, 1, block, 28, block, 28, &returned, nullptr);
        return block[3] & 0xFFFF;
    };
    ioctl(0x084A, 0x0103);  // level 1 on drive C (3)
    // Nothing has been written since the lock was taken; the file made next turns the answer from
    // 0 to 3.
    EXPECT_EQ(0u, flags());
    h = openFile("C:\\OTHER.TXT", GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(writeAll(h, "x"));
    CloseHandle(h);
    EXPECT_EQ(3u, flags());
    // The high byte of BX is the lock level and the low byte the drive. The levels are taken in
    // rising order, 1, 2 and 3, before the raw write.
    ioctl(0x084A, 0x0203);
    ioctl(0x084A, 0x0303);
    {
        // Declared before the drive object, so it is destroyed after it at the end of the block.
        Varno::Core::AtExitManager atExit;
        // Drives count from 0 here, so C is 2, while the lock calls count from 1 and use 3.
        Varno::Disk::BlockDeviceVolumeLetter9x drive(2);
        // The data sector of LOCKED.TXT: its first cluster from the root directory slot.
        std::vector<uint8_t> root = sectors(kFat16.start + 4 + 128, 32);
        uint32_t cluster = 0;
        // Directory slots are 32 bytes. The name is 8 + 3 characters padded with spaces and
        // without a dot, and the first cluster is a little-endian word at offset 26.
        for (size_t slot = 0; slot < root.size(); slot += 32)
            if (std::memcmp(root.data() + slot, "LOCKED  TXT", 11) == 0) cluster = root[slot + 26] | root[slot + 27] << 8;
        ASSERT_NE(0u, cluster);
        std::vector<uint8_t> data(512, 'z');
        // The sector counts from the start of the volume, so unlike sectors() it does not include
        // the partition's start.
        drive.write(4 + 128 + 32 + (cluster - 2) * 4, 1, data.data());
    }
    for (int i = 0; i < 4; ++i) ioctl(0x086A, 3);
    CloseHandle(vwin32);
    // The first sector has the new bytes and the 88 bytes after it are the old ones, so the file
    // kept its length and its cluster.
    EXPECT_EQ(std::string(512, 'z') + std::string(88, 'a'), readAll("C:\\LOCKED.TXT"));
    EXPECT_EQ("", fsck(kFat16));
}

// Two letters that exist but offer no files: E with its boot sector wiped, and F, which is
// declared as a volume only.
TEST_F(FatDrive, WithoutAFatVolumeOrWithOnlyAVolumeSectionTheFileApiRefuses) {
    // Done before load(), so the driver never sees the old boot sector. notrunc keeps dd from
    // cutting the image off after the cleared sectors.
    run("dd if=/dev/zero of=" + quote(disk_) + " bs=512 seek=165888 count=8 conv=notrunc status=none");
    // F covers the same sectors as the partition of C, so there is a valid FAT16 file system
    // beneath it. The refusals for F therefore come from the kind of section and not from what the
    // sectors hold.
    load("XP", "[volume F]\ndisk = 0\nstart = 2048\ncount = 65536\n");
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("E:\\X"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME), GetLastError());
    EXPECT_NE(0u, GetLogicalDrives() & (1u << ('F' - 'A')));
    char drives[64];
    DWORD n = GetLogicalDriveStringsA(sizeof drives, drives);
    // Each drive takes four characters, three and a null, so four drives make 16. The length is
    // given explicitly because the text has nulls inside.
    EXPECT_EQ(std::string("C:\\\0D:\\\0E:\\\0F:\\\0", 16), std::string(drives, n));
    EXPECT_FALSE(GetVolumeInformationA("F:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, openFile("F:\\A.TXT", GENERIC_READ, OPEN_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME), GetLastError());
}

// Free space is cut up before load(), so the large file starts in pieces. It is then moved to one
// free run and checked for content and structure on each FAT type.
TEST_F(FatDrive, ALargeFileMovedInRunsStaysIntactOnBothTypes) {
    for (const Part& p : {kFat16, kFat32}) {
        // Free space cut into holes smaller than the file: 64 KB files with 64 KB between them.
        std::string piece = dir_ + "/piece.bin";
        std::ofstream(piece, std::ios::binary) << FatTools::content(64 << 10, 1);
        std::string holes;
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(0, run("mcopy -i " + at(p) + " " + quote(piece) + " ::P" + std::to_string(i)).status);
            // Deleting the even ones of 40 files leaves 20 holes of 64 KB, each closed off by a
            // file that stays.
            if (i % 2 == 0) holes += " ::P" + std::to_string(i);
        }
        ASSERT_EQ(0, run("mdel -i " + at(p) + holes).status);
    }
    load("XP");
    for (const Part& p : {kFat16, kFat32}) {
        std::string name = std::string(p.letter) + ":\\BIG.DAT";
        SCOPED_TRACE(name);
        HANDLE h = openFile(name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        // 8 MB on C:, 16 MB on D:, well past the end of a FAT window of either type.
        const uint64_t size = (p.fat == FatType::Fat16 ? 8u : 16u) << 20;
        // The file grows to its last 1024 bytes without writing them; the pointer stays there, so
        // the write that follows completes the size and marks the tail.
        ASSERT_EQ(static_cast<DWORD>(size - 1024), SetFilePointer(h, static_cast<LONG>(size - 1024), nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        ASSERT_TRUE(writeAll(h, std::string(1024, '\xFF')));
        std::vector<Extent> extents = retrievalPointers(h);
        ASSERT_FALSE(extents.empty());
        EXPECT_EQ(std::string(1024, '\xFF'), mtype(p, "/BIG.DAT").substr(size - 1024));
        EXPECT_EQ("", fsck(p)) << "before the moves";
        // The end of the last extent is the file's length in clusters: 8 MB in 2048-byte clusters
        // is 4096 on C, and 16 MB in 512-byte clusters is 32768 on D.
        uint64_t total = extents.back().nextVcn;
        // The free run at the end of the volume, from the bitmap.
        HANDLE volume = CreateFileA(("\\\\.\\" + std::string(p.letter) + ":").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, volume);
        uint8_t start[8] = {0};
        // 65536 bytes of bits cover 524288 clusters, more than either volume has.
        std::vector<uint8_t> bitmap(16 + (1 << 16));
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(volume, kGetVolumeBitmap, start, 8, bitmap.data(), static_cast<DWORD>(bitmap.size()),
                                    &returned, nullptr));
        uint64_t bits = 0;
        std::memcpy(&bits, bitmap.data() + 8, 8);
        // The last free run that holds the file.
        uint64_t target = 0, run = 0;
        // Walks down from the last cluster. run counts the free clusters ending the walk so far
        // and falls back to 0 at a used one.
        for (uint64_t c = bits; c-- > 0;) {
            run = (bitmap[16 + c / 8] >> (c % 8)) & 1 ? 0 : run + 1;
            // Looks for one cluster more than the file needs and starts the target one above the
            // lowest. The target can thus never be 0, which leaves 0 to mean that nothing was
            // found.
            if (run == total + 1) {
                target = c + 1;
                break;
            }
        }
        ASSERT_NE(0u, target);
        // In two moves, a multiple of 16 clusters and the rest.
        uint64_t bulk = total / 16 * 16;
        for (uint64_t from : {uint64_t(0), bulk}) {
            // The rest goes right behind the first part, so that both moves together make one
            // extent.
            uint64_t n = from == 0 ? bulk : total - bulk, lcn = target + from;
            if (n == 0) continue;
            uint8_t move[32] = {0};
            std::memcpy(move, &h, sizeof h);
            std::memcpy(move + 8, &from, 8);
            std::memcpy(move + 16, &lcn, 8);
            uint32_t count = static_cast<uint32_t>(n);
            std::memcpy(move + 24, &count, 4);
            ASSERT_TRUE(DeviceIoControl(volume, kMoveFile, move, sizeof move, nullptr, 0, &returned, nullptr))
                << GetLastError();
        }
        extents = retrievalPointers(h);
        ASSERT_EQ(1u, extents.size());
        EXPECT_EQ(target, extents[0].lcn);
        CloseHandle(h);
        CloseHandle(volume);
        // The whole file is read by mtype, so every cluster of the new chain has to be reachable
        // in order.
        std::string bytes = mtype(p, "/BIG.DAT");
        ASSERT_EQ(size, bytes.size());
        EXPECT_EQ(std::string(1024, '\xFF'), bytes.substr(bytes.size() - 1024));
        EXPECT_EQ("", fsck(p));
    }
}

// A move request is one batched move in the engine's crash-safe order: a handful of device syncs
// for the whole request (not two per cluster), and a failed write at any point of it (the
// process gone at that moment: nothing after it reaches the image) leaves both files whole and
// fsck.fat finding at most lost clusters.
TEST_F(FatDrive, AMoveRequestIsOneBatchThatAnyFailedWriteLeavesWhole) {
    // A first, undisturbed move counts the writes and syncs. The same move is then repeated from
    // the same starting image once for each of those writes, with that write failing.
    load("XP");
    std::string contentA, contentB;
    {
        // Written a cluster at a time in turn: A.BIN in 24 pieces.
        HANDLE a = openFile("C:\\A.BIN", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        HANDLE b = openFile("C:\\B.BIN", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        ASSERT_NE(INVALID_HANDLE_VALUE, a);
        ASSERT_NE(INVALID_HANDLE_VALUE, b);
        for (unsigned i = 0; i < 24; ++i) {
            std::string ca = FatTools::content(2048, 30 + i), cb = FatTools::content(2048, 60 + i);
            ASSERT_TRUE(writeAll(a, ca));
            ASSERT_TRUE(writeAll(b, cb));
            contentA += ca;
            contentB += cb;
        }
        CloseHandle(a);
        CloseHandle(b);
    }
    // Taken after both handles are closed, so the snapshot has the finished files with A.BIN still
    // in pieces.
    const std::vector<uint8_t> partition = sectors(kFat16.start, static_cast<size_t>(kFat16.count));
    auto restore = [&] {
        // Writes straight to the image. Opening for reading as well as writing keeps the file from
        // being truncated.
        std::fstream out(disk_, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(kFat16.start * 512));
        out.write(reinterpret_cast<const char*>(partition.data()), static_cast<std::streamsize>(partition.size()));
    };
    // The whole of A.BIN onto the free run at cluster 4000, in one request.
    auto move = [&]() -> bool {
        HANDLE a = openFile("C:\\A.BIN", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
        HANDLE volume = CreateFileA("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, a);
        EXPECT_NE(INVALID_HANDLE_VALUE, volume);
        // Checked on each call, so after a restore it also shows that the driver sees the
        // scattered layout again and not the result of the last move.
        EXPECT_EQ(24u, retrievalPointers(a).size());
        uint8_t request[32] = {0};
        std::memcpy(request, &a, sizeof a);
        uint64_t vcn = 0, lcn = 4000;
        uint32_t count = 24;
        std::memcpy(request + 8, &vcn, 8);
        std::memcpy(request + 16, &lcn, 8);
        std::memcpy(request + 24, &count, 4);
        DWORD returned = 0;
        bool moved = DeviceIoControl(volume, kMoveFile, request, sizeof request, nullptr, 0, &returned, nullptr) != FALSE;
        CloseHandle(a);
        CloseHandle(volume);
        return moved;
    };
    // fsck.fat -n finds nothing but lost clusters (and the free count and FAT copies that follow).
    auto atMostLost = [&]() -> std::string {
        std::string part = dir_ + "/part.img";
        run("dd if=" + quote(disk_) + " of=" + quote(part) + " bs=512 skip=" + std::to_string(kFat16.start) +
            " count=" + std::to_string(kFat16.count) + " status=none");
        std::istringstream in(run("fsck.fat -n " + quote(part)).output);
        std::string line, rest;
        static const std::regex benign(R"(^(fsck\.fat |.*: \d+ files, \d+/\d+ clusters$|Reclaimed \d+ unused clusters? )"
                                       R"(|Free cluster summary wrong|  Auto-correcting\.|Leaving filesystem unchanged)"
                                       R"(|FATs differ but appear to be intact|  Using first FAT\.))");
        // Lines that match no harmless pattern are collected, so an empty result means lost
        // clusters at most and a failure shows the offending lines.
        while (std::getline(in, line))
            if (!line.empty() && !std::regex_search(line, benign)) rest += line + "\n";
        return rest;
    };

    Varno::Emulation::countCalls("FatDriveWrite", disk_);
    Varno::Emulation::countCalls("FatDriveSync", disk_);
    ASSERT_TRUE(move()) << GetLastError();
    // The counts are read before clearFaults() and give the loop below its upper bound.
    const uint64_t writes = Varno::Emulation::countedCalls("FatDriveWrite", disk_);
    const uint64_t syncs = Varno::Emulation::countedCalls("FatDriveSync", disk_);
    Varno::Emulation::clearFaults();
    // 24 clusters are to be copied, so fewer than 24 writes would mean that clusters went out
    // together.
    EXPECT_GE(writes, 24u);
    // The data and new chain, the switch, and the request's end: not one per cluster.
    EXPECT_GE(syncs, 2u);
    EXPECT_LE(syncs, 4u);
    EXPECT_EQ(contentA, mtype(kFat16, "/A.BIN"));
    // 24 clusters from FAT cluster 4002 on end at 4025.
    EXPECT_EQ("::/A.BIN <4002-4025>", run("mshowfat -i " + at(kFat16) + " ::/A.BIN").output.substr(0, 20));
    EXPECT_EQ("", fsck(kFat16));

    // Covers each write in turn, from the first to the last that the undisturbed move made.
    for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
        // The failed move before may have left new data or lost clusters behind, so every round
        // starts from the snapshot.
        restore();
        Varno::Emulation::failCall("FatDriveWrite", static_cast<unsigned>(n), ERROR_WRITE_FAULT, disk_);
        EXPECT_FALSE(move());
        // The fault is lifted before the checks, so it cannot reach beyond the move under test.
        Varno::Emulation::clearFaults();
        // The content must be whole whichever chain the entry points to, the old one or the new.
        // B.BIN is checked as well, since its clusters lie between those of A.BIN.
        EXPECT_EQ(contentA, mtype(kFat16, "/A.BIN"));
        EXPECT_EQ(contentB, mtype(kFat16, "/B.BIN"));
        EXPECT_EQ("", atMostLost());
    }
    // A sync that fails fails the request.
    restore();
    Varno::Emulation::failCall("FatDriveSync", 1, ERROR_WRITE_FAULT, disk_);
    EXPECT_FALSE(move());
    Varno::Emulation::clearFaults();
    EXPECT_EQ(contentA, mtype(kFat16, "/A.BIN"));
    EXPECT_EQ("", atMostLost());
}

TEST_F(FatDrive, DispositionsDeleteOnCloseAndOverlappedTransfers) {
    load("XP");
    HANDLE seed = openFile("D:\\HAVE.TXT", GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(writeAll(seed, "old content"));
    CloseHandle(seed);
    // The rows run in order and those for HAVE.TXT build on each other: once TRUNCATE_EXISTING has
    // emptied the file, the next row finds it empty too.
    struct Case {
        const char* name;
        DWORD disposition;
        DWORD error;        // of CreateFile: 0 success, ERROR_ALREADY_EXISTS success on an existing file
        const char* after;  // the content afterwards, null: no such file
    } cases[] = {
        {"HAVE.TXT", CREATE_NEW, ERROR_FILE_EXISTS, "old content"},
        {"HAVE.TXT", OPEN_EXISTING, 0, "old content"},
        {"HAVE.TXT", OPEN_ALWAYS, ERROR_ALREADY_EXISTS, "old content"},
        {"HAVE.TXT", TRUNCATE_EXISTING, 0, ""},
        {"HAVE.TXT", CREATE_ALWAYS, ERROR_ALREADY_EXISTS, ""},
        {"NEW1.TXT", OPEN_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
        {"NEW2.TXT", TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
        {"NEW3.TXT", OPEN_ALWAYS, 0, ""},
        {"NEW4.TXT", CREATE_ALWAYS, 0, ""},
        {"NEW5.TXT", 0, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        std::string path = std::string("D:\\") + c.name;
        SCOPED_TRACE(path + " " + std::to_string(c.disposition));
        HANDLE h = openFile(path, GENERIC_READ | GENERIC_WRITE, c.disposition);
        bool opened = h != INVALID_HANDLE_VALUE;
        // Checked on success as well: the call has to set the error to 0 or ERROR_ALREADY_EXISTS
        // and not leave an older value standing.
        EXPECT_EQ(c.error, GetLastError());
        EXPECT_EQ(c.error == 0 || c.error == ERROR_ALREADY_EXISTS, opened);
        if (opened) CloseHandle(h);
        if (c.after) {
            EXPECT_EQ(c.after, mtype(kFat32, std::string("/") + c.name));
        } else {
            // mdir fails for a missing name, which shows that a refused open did not create the
            // file.
            EXPECT_NE(0, run("mdir -i " + at(kFat32) + " ::/" + c.name).status);
        }
    }
    // A file that goes when its handle closes.
    HANDLE temp = CreateFileA("D:\\TEMP.TMP", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, temp);
    ASSERT_TRUE(writeAll(temp, "scratch"));
    // The file has its directory entry as long as the handle is open; closing that handle is what
    // removes it.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("D:\\TEMP.TMP"));
    CloseHandle(temp);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("D:\\TEMP.TMP"));
    // Overlapped transfers at their own offsets, completed at once.
    HANDLE over = CreateFileA("D:\\OVER.BIN", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, over);
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = 4096;
    DWORD done = 0;
    // The call reports a pending transfer even if the data is already written, so the count comes
    // from GetOverlappedResult.
    EXPECT_FALSE(WriteFile(over, "tail", 4, &done, &o));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(GetOverlappedResult(over, &o, &done, TRUE));
    EXPECT_EQ(4u, done);
    char back[5] = {0};
    o.Offset = 4096;
    EXPECT_FALSE(ReadFile(over, back, 4, &done, &o));
    ASSERT_TRUE(GetOverlappedResult(over, &o, &done, TRUE));
    EXPECT_STREQ("tail", back);
    // The file ends at 4100, so a read at 5000 fails at once with the end-of-file error and never
    // becomes pending.
    o.Offset = 5000;
    EXPECT_FALSE(ReadFile(over, back, 4, &done, &o));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    CloseHandle(over);
    // The first 4096 bytes were never written and must be zeros on the disk itself, as mtype reads
    // the clusters as they are.
    EXPECT_EQ(std::string(4096, '\0') + "tail", mtype(kFat32, "/OVER.BIN"));
    // Growing by SetEndOfFile reads as zeros too, whatever the clusters held.
    ASSERT_TRUE(DeleteFileA("D:\\OVER.BIN"));
    HANDLE grown = openFile("D:\\GROWN.BIN", GENERIC_WRITE, CREATE_NEW);
    // 8192 bytes can take in clusters that the deleted file has just given back, where old bytes
    // would show if they were not cleared.
    ASSERT_EQ(8192u, SetFilePointer(grown, 8192, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(grown));
    CloseHandle(grown);
    EXPECT_EQ(std::string(8192, '\0'), mtype(kFat32, "/GROWN.BIN"));
    EXPECT_EQ("", fsck(kFat32));
}

// Moves files and trees between directories, with and without open handles, and checks the results
// through the calls, mtools and fsck.fat.
TEST_F(FatDrive, MovesAcrossDirectoriesCarryFilesAndDirectories) {
    load("XP");
    for (const Part& p : {kFat16, kFat32}) {
        std::string root = std::string(p.letter) + ":\\";
        SCOPED_TRACE(root);
        for (const char* dir : {"From", "To", "From\\Tree", "From\\Tree\\Leaf"})
            ASSERT_TRUE(CreateDirectoryA((root + dir).c_str(), nullptr)) << dir;
        for (const char* file : {"From\\a file.txt", "From\\Tree\\inner.txt", "From\\Tree\\Leaf\\deep.txt"}) {
            HANDLE h = openFile(root + file, GENERIC_WRITE, CREATE_NEW);
            // Each file holds its original path, so its content tells later which file has arrived
            // under a new name.
            ASSERT_TRUE(writeAll(h, file));
            CloseHandle(h);
        }
        // A handle open across the move follows its file; a directory with an open file below
        // it stays, as on Windows.
        HANDLE open = openFile(root + "From\\a file.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_DELETE);
        HANDLE inner = openFile(root + "From\\Tree\\inner.txt", GENERIC_READ, OPEN_EXISTING);
        ASSERT_TRUE(MoveFileA((root + "From\\a file.txt").c_str(), (root + "To\\the file.txt").c_str()));
        EXPECT_FALSE(MoveFileA((root + "From\\Tree").c_str(), (root + "To\\Moved Tree").c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        CloseHandle(inner);
        ASSERT_TRUE(MoveFileA((root + "From\\Tree").c_str(), (root + "To\\Moved Tree").c_str())) << GetLastError();
        // A directory cannot go into its own subtree, as it would be cut off from the root.
        EXPECT_FALSE(MoveFileA((root + "To").c_str(), (root + "To\\Moved Tree\\Inside").c_str()));
        char back[32] = {0};
        DWORD got = 0;
        // The handle was opened under the old name and still reads the file after the move.
        EXPECT_TRUE(ReadFile(open, back, sizeof back - 1, &got, nullptr));
        EXPECT_STREQ("From\\a file.txt", back);
        CloseHandle(open);
        EXPECT_EQ("From\\a file.txt", mtype(p, "/To/the file.txt"));
        EXPECT_EQ("From\\Tree\\Leaf\\deep.txt", mtype(p, "/To/Moved Tree/Leaf/deep.txt"));
        EXPECT_EQ("From\\Tree\\Leaf\\deep.txt", readAll(root + "To\\Moved Tree\\Leaf\\..\\Leaf\\deep.txt"));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((root + "From\\Tree").c_str()));
        // Succeeds only if both moves took their old entries out of From, as a directory must be
        // empty to be removed.
        EXPECT_TRUE(RemoveDirectoryA((root + "From").c_str()));
        // A moved directory's ".." entry must point to its new parent, which fsck.fat also checks.
        EXPECT_EQ("", fsck(p));
    }
}

// Copies one file round from the host directory to C, on to D and back to the host, so each kind
// of drive serves as source and as target.
TEST_F(FatDrive, CopiesBetweenAHostDriveAndAPartitionDrive) {
    run("mkdir -p " + quote(dir_ + "/host"));
    std::ofstream(dir_ + "/host/source.txt") << "from the host";
    load("XP", "[drive H]\npath = host\n");
    ASSERT_TRUE(CopyFileA("H:\\source.txt", "C:\\Copied Here.txt", TRUE)) << GetLastError();
    // The third argument TRUE means fail if the target exists, so the same copy is refused the
    // second time.
    EXPECT_FALSE(CopyFileA("H:\\source.txt", "C:\\Copied Here.txt", TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    ASSERT_TRUE(CopyFileA("C:\\Copied Here.txt", "D:\\AGAIN.TXT", FALSE));
    ASSERT_TRUE(CopyFileA("D:\\AGAIN.TXT", "H:\\back.txt", FALSE));
    EXPECT_EQ("from the host", mtype(kFat16, "/Copied Here.txt"));
    EXPECT_EQ("from the host", mtype(kFat32, "/AGAIN.TXT"));
    std::ifstream back(dir_ + "/host/back.txt");
    EXPECT_EQ("from the host", std::string(std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()));
    EXPECT_FALSE(CopyFileA("C:\\none.txt", "D:\\X.TXT", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A copy whose source is missing must not leave an empty target behind.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("D:\\X.TXT"));
}
