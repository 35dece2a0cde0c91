// makeFloppyImage and the partition builder on an emulated PC, the results judged by mtools and
// fsck.fat: every failure path with its code and last-error text, and the builder's file rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

using namespace Varno;
using Filesystem::DirectoryEntryPtr;
using Filesystem::FileBasedFilesystemPtr;

namespace {

// Floppy images are built on the emulated PC and then read from the host side. FloppyImage drives
// makeFloppyImage from a configuration text to the finished file, while PartitionBuilder formats
// its own volume and calls the builder's functions on it directly. Volumes held open by a test
// have to be flushed and released before mtools or fsck.fat looks at the file. The last test
// places a partition inside a larger file, with its geometry taken from the process state. The
// size is that of 2880 sectors of 512 bytes.
constexpr uintmax_t kFloppyBytes = 1474560;

class FloppyImage : public DosenvTest::DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvTest::DosenvMachineTest::SetUp();
        Service::resetProcessState();
        // Each system file holds its own name as content. No bootsect.dat is written here, so
        // tests use the formatter's boot code unless they add that file themselves.
        for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) writeCommon(std::string("msdos/") + name, name);
        writeFile("data/small.txt", "small");
    }

    std::string host(const std::string& relative) const { return (root_ / relative).string(); }
    uintmax_t sizeOf(const std::string& relative) const { return std::filesystem::file_size(root_ / relative); }

    // makeFloppyImage of C:\floppy.img from a configuration text saved as C:\boot.cfg.
    int make(const std::string& configuration) {
        // Replaces boot.cfg on every call but leaves an existing floppy.img alone; a test that
        // cares whether the image was newly made has to remove it first.
        writeFile("boot.cfg", configuration);
        return makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg");
    }

    std::string listing(const std::string& image = "floppy.img") const {
        // With -/ and -b, mdir walks all directories and prints bare full paths, directories
        // ending in a slash. Entries come in directory order, so comparing a whole listing also
        // checks the order in which they were created.
        return FatTools::run("mdir -/ -b -i " + FatTools::quote(host(image)) + " ::").output;
    }
    std::string fileText(const std::string& name, const std::string& image = "floppy.img") const {
        return FatTools::run("mtype -i " + FatTools::quote(host(image)) + " ::" + name).output;
    }
};

const char* const kDos = "[DOS]\nFLOPPY = YES\n\n";

TEST_F(FloppyImage, BuildsTheConfiguredFloppy) {
    writeFile("data/deep.txt", "deep\n");
    ASSERT_EQ(0, make(std::string(kDos) +
                      "[MISC]\nFILESOURCE1 = C:\\data\\deep.txt\nFILEDEST1 = \\OUTER\\INNER\\DEEP.TXT\n"
                      "AUTOEXEC1 = ECHO one\n\n"
                      "[FILE_TO_WRITE]\nFILE_NAME = \\OUTER\\NOTE.TXT\nNUMBER_OF_LINES = 2\n"
                      "FILE_LINE_1 = first\nFILE_LINE_2 = second\n"));
    EXPECT_EQ(kFloppyBytes, sizeOf("floppy.img"));
    EXPECT_EQ("", FatTools::fsckComplaints(host("floppy.img")));
    const std::string list = listing();
    // The order shows the sequence of the build: system files, then the copied file with its
    // missing parent directories, then the startup files. NOTE.TXT follows INNER because the
    // [FILE_TO_WRITE] section is handled after the copies.
    EXPECT_EQ("::/IO.SYS\n::/MSDOS.SYS\n::/COMMAND.COM\n::/OUTER/\n::/AUTOEXEC.BAT\n::/CONFIG.SYS\n"
              "::/OUTER/INNER/\n::/OUTER/NOTE.TXT\n::/OUTER/INNER/DEEP.TXT\n",
              list);
    EXPECT_EQ("deep\n", fileText("/OUTER/INNER/DEEP.TXT"));  // copied as it is, line ends and all
    // Lines generated from the configuration end in CR LF, unlike the copied file above, which
    // keeps its single LF.
    EXPECT_EQ("first\r\nsecond\r\n", fileText("/OUTER/NOTE.TXT"));
    EXPECT_NE(std::string::npos, fileText("/AUTOEXEC.BAT").find("ECHO one\r\n"));
    EXPECT_NE(std::string::npos, FatTools::run("mlabel -s -i " + FatTools::quote(host("floppy.img")) + " ::").output.find("CDBOOT"));
}

TEST_F(FloppyImage, FailuresGiveTheirCodeAndText) {
    // 1500000 bytes exceed the 1474560 of the whole image, so the copy runs out of space whatever
    // else is on the floppy.
    writeFile("big.bin", std::string(1500000, 'x'));
    writeFile("data/in/a.txt", "a");
    struct Case {
        const char* name;
        std::string configuration;
        int code;
        std::string text;
    };
    // The last two cases need two copies each, the first setting up the conflict for the second.
    // \D\X.TXT creates directory D with a file in it, so a copy onto \D fails with 14. \F becomes
    // a file, so the directory needed for \F\X.TXT cannot be made and the code is 18. The text
    // then names only the path component that failed, not the full destination.
    const Case cases[] = {
        {"generation reason 1: restore image missing", std::string(kDos) +
             "[RestoreOperation]\nWindowsPathParam = C:\\IMAGES\\NONE.IMG\n", 13, "C:\\IMAGES\\NONE.IMG"},
        {"generation reason 2: network template missing", std::string(kDos) + "[NETWORK-TCP]\nTEMPLATE = nocard\n", 22,
         "nocard"},
        {"generation reason 3: directory missing", std::string(kDos) + "[FROM_DIRECTORY]\nDIRECTORY = C:\\nowhere\n",
         34, "C:\\nowhere\\"},
        {"host file missing", std::string(kDos) + "[MISC]\nFILESOURCE1 = C:\\data\\gone.txt\nFILEDEST1 = \\GONE.TXT\n", 13,
         "C:\\data\\gone.txt"},
        {"floppy full", std::string(kDos) + "[MISC]\nFILESOURCE1 = C:\\big.bin\nFILEDEST1 = \\FULL\\BIG.BIN\n", 42,
         "BIG.BIN"},
        {"copy onto a directory with content", std::string(kDos) +
             "[MISC]\nFILESOURCE1 = C:\\data\\small.txt\nFILEDEST1 = \\D\\X.TXT\n"
             "FILESOURCE2 = C:\\data\\small.txt\nFILEDEST2 = \\D\n",
         14, "D"},
        {"directory under a file", std::string(kDos) +
             "[MISC]\nFILESOURCE1 = C:\\data\\small.txt\nFILEDEST1 = \\F\n"
             "FILESOURCE2 = C:\\data\\small.txt\nFILEDEST2 = \\F\\X.TXT\n",
         18, "F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_ / "floppy.img");
        DosBootConfiguration::forgetTemplateLocations();
        EXPECT_EQ(c.code, make(c.configuration));
        EXPECT_EQ(c.text, Service::lastErrorText());
        // Code 13 is shared by the missing restore image and the missing host file, so the text
        // has to tell them apart. For the restore image only the code and the text are checked.
        if (c.code == 13 && c.text.find("IMAGES") != std::string::npos) continue;
        // These two fail while the configuration is still being generated, before the image file
        // is created. The removal at the top of the loop is what makes its absence meaningful.
        if (c.code == 22 || c.code == 34) {
            EXPECT_FALSE(std::filesystem::exists(root_ / "floppy.img")) << "generation failed, yet the image was made";
            continue;
        }
        // A late failure leaves the whole image, and what was written before it stays.
        EXPECT_EQ(kFloppyBytes, sizeOf("floppy.img"));
        // This includes the full floppy: a copy that breaks off must not leave lost clusters or a
        // wrong file size behind.
        EXPECT_EQ("", FatTools::fsckComplaints(host("floppy.img")));
        EXPECT_NE(std::string::npos, listing().find("::/IO.SYS"));
    }
}

TEST_F(FloppyImage, MissingConfigurationTouchesNothing) {
    // Old content in place of an image shows that the configuration is read before the image file
    // is opened for writing.
    writeFile("floppy.img", "keep me");
    EXPECT_EQ(32, makeFloppyImage("C:\\floppy.img", "C:\\no-such.cfg"));
    EXPECT_EQ("C:\\no-such.cfg", Service::lastErrorText());
    EXPECT_EQ("keep me", readFile("floppy.img"));
    EXPECT_EQ(32, makeFloppyImage("C:\\floppy.img", nullptr));
    // Both arguments are unusable here, and 37 rather than 32 shows that the image path is checked
    // first.
    EXPECT_EQ(37, makeFloppyImage(nullptr, "C:\\no-such.cfg"));
}

TEST_F(FloppyImage, ImageFileFailures) {
    writeFile("boot.cfg", kDos);
    EXPECT_EQ(37, makeFloppyImage("C:\\no-dir\\floppy.img", "C:\\boot.cfg"));
    EXPECT_EQ("C:\\no-dir\\floppy.img", Service::lastErrorText());
    std::filesystem::create_directories(root_ / "a-directory.img");
    // A directory already standing at the image path gives the same code as a path whose parent is
    // missing.
    EXPECT_EQ(37, makeFloppyImage("C:\\a-directory.img", "C:\\boot.cfg"));

    // The disk fills while the zeros are written.
    Emulation::failCall("WriteFile", 100, ERROR_DISK_FULL, "floppy.img");
    EXPECT_EQ(37, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg"));
    EXPECT_EQ("C:\\floppy.img", Service::lastErrorText());
    Emulation::clearFaults();

    // A write failure once the filesystem is being made is an exception: the frame reports it,
    // and the last-error text says what was caught.
    Service::setLastErrorText("before");
    // The call number depends on the size of the writes in the zero fill: 1440 writes of 1024
    // bytes make 1474560, so number 1441 is the first one after it. If that chunk size changes,
    // this number has to change as well.
    Emulation::failCall("WriteFile", 1441, ERROR_DISK_FULL, "floppy.img");
    EXPECT_EQ(12, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg"));
    Emulation::clearFaults();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the message is left open. 0x70 is 112, the value of ERROR_DISK_FULL.
    EXPECT_EQ(0u, Service::lastErrorText().rfind(
                      "File IO error on file C:\\floppy.img; Win32 error: (0x00000070); There is not enough space", 0))
        << Service::lastErrorText();
    // The zero fill was finished before the fault, so the file already has its full length.
    EXPECT_EQ(kFloppyBytes, sizeOf("floppy.img"));
}

TEST_F(FloppyImage, BootSectorFile) {
    // Missing: the formatter's own boot code, and the image is complete.
    writeFile("boot.cfg", kDos);
    ASSERT_EQ(0, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg"));
    EXPECT_EQ("", FatTools::fsckComplaints(host("floppy.img")));

    // Present: its code lands in the boot sector, the parameter block stays ours.
    std::string code(512, '\0');
    // The parameter block of a FAT12 sector ends at byte 61 and boot code fills bytes 62 to 509,
    // which is 448 bytes. The counting pattern makes shifted code visible. Bytes 3 to 61 stay
    // zero, so copying the whole file over the sector would destroy the parameter block and
    // fsck.fat would complain.
    for (size_t i = 62; i < 510; ++i) code[i] = static_cast<char>(i);
    code[0] = '\xEB', code[1] = 0x3C, code[2] = '\x90';
    code[510] = 0x55, code[511] = '\xAA';
    writeCommon("msdos/bootsect.dat", code);
    ASSERT_EQ(0, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg"));
    std::ifstream image(root_ / "floppy.img", std::ios::binary);
    std::string sector(512, '\0');
    image.read(&sector[0], 512);
    EXPECT_EQ(code.substr(62, 448), sector.substr(62, 448));
    EXPECT_EQ(code.substr(0, 3), sector.substr(0, 3));
    EXPECT_EQ("", FatTools::fsckComplaints(host("floppy.img")));

    // Present but unreadable.
    Emulation::failCall("CreateFileA", 1, ERROR_ACCESS_DENIED, "bootsect.dat");
    // A boot sector file that exists but cannot be opened is an error, whereas a missing one is
    // simply done without.
    EXPECT_EQ(21, makeFloppyImage("C:\\floppy.img", "C:\\boot.cfg"));
    Emulation::clearFaults();
    EXPECT_EQ(std::string(DosenvTest::kCommon) + "msdos\\bootsect.dat", Service::lastErrorText());
}

// The builder's operations on a floppy it formats itself.
class PartitionBuilder : public FloppyImage {
protected:
    void SetUp() override {
        FloppyImage::SetUp();
        // The builder formats inside an existing file, so one of full floppy size has to be there
        // before the mount.
        writeFile("part.img", std::string(kFloppyBytes, '\0'));
        ASSERT_EQ(0, Service::createAndMountFileSystem("C:\\part.img", fs_, 0, "", true));
        root_entry_ = fs_->getRootDirectory();
    }
    // Writes everything out and lets go of the volume, so that the peers see it.
    void close() {
        // The flush has to come first, while the volume is still held. Afterwards fs_ and
        // root_entry_ are empty, so a test calls this once, after its last builder operation and
        // before reading part.img.
        fs_->flush();
        root_entry_.reset();
        fs_.reset();
    }
    FileBasedFilesystemPtr fs_;
    DirectoryEntryPtr root_entry_;
};

TEST_F(PartitionBuilder, CopiesReplaceAndKeepBytes) {
    std::string data(2 * 65536, '\0');
    // 65536 * 7 is a multiple of 256, so the first term repeats in the second chunk; adding i /
    // 65536 makes every byte there one higher. A chunk written twice or in the wrong order
    // therefore changes the content.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65536);
    writeFile("data/exact.bin", data);  // a whole number of chunks: the last read is empty
    EXPECT_EQ(0, Service::copyHostFileToPartition(root_entry_, "C:\\data\\exact.bin", "EXACT.BIN"));
    EXPECT_EQ(0, Service::copyHostFileToPartition(root_entry_, "C:\\data\\small.txt", "SMALL.TXT"));
    writeFile("data/small2.txt", "second");
    EXPECT_EQ(0, Service::copyHostFileToPartition(root_entry_, "C:\\data\\small2.txt", "SMALL.TXT"));
    // An empty directory of the name gives way to the file.
    EXPECT_EQ(0, Service::createPartitionDirectory(root_entry_, "EMPTY"));
    // Only an empty directory is replaced; the copy onto one with content gives 14 in the failure
    // table above.
    EXPECT_EQ(0, Service::copyHostFileToPartition(root_entry_, "C:\\data\\small.txt", "EMPTY"));
    EXPECT_EQ(13, Service::copyHostFileToPartition(root_entry_, "C:\\data\\none", "NONE"));
    EXPECT_EQ("C:\\data\\none", Service::lastErrorText());
    close();
    EXPECT_EQ(data, fileText("/EXACT.BIN", "part.img"));
    EXPECT_EQ("second", fileText("/SMALL.TXT", "part.img"));
    EXPECT_EQ("small", fileText("/EMPTY", "part.img"));
    EXPECT_EQ("", FatTools::fsckComplaints(host("part.img")));
}

TEST_F(PartitionBuilder, TextFilesLineEndsAndAppend) {
    // A lone LF gains a CR and an existing CR LF is kept. Appending creates the file when it is
    // missing, while writing without append refuses an existing file with 15 and leaves its text
    // alone, so "again" must not show up in the final content.
    EXPECT_EQ(0, Service::writeTextFileToPartition(root_entry_, "bare\nboth\r\n", "T.TXT", false));
    EXPECT_EQ(0, Service::writeTextFileToPartition(root_entry_, "more\n", "T.TXT", true));
    EXPECT_EQ(0, Service::writeTextFileToPartition(root_entry_, "new\n", "NEW.TXT", true));
    EXPECT_EQ(15, Service::writeTextFileToPartition(root_entry_, "again\n", "T.TXT", false));
    EXPECT_EQ("T.TXT", Service::lastErrorText());
    close();
    EXPECT_EQ("bare\r\nboth\r\nmore\r\n", fileText("/T.TXT", "part.img"));
    EXPECT_EQ("new\r\n", fileText("/NEW.TXT", "part.img"));
    // The first LF stands alone and gets its CR; the CR LF after it is already a pair, so two line
    // ends stay two.
    EXPECT_EQ("\r\n\r\n", Service::withCrLfLineEnds("\n\r\n"));
}

TEST_F(PartitionBuilder, Directories) {
    std::string path = "\\A\\B\\FILE.TXT";
    DirectoryEntryPtr parent;
    // Creates the missing directories A and B, hands back B as the parent and shortens path in
    // place to the last component. The string passed in must therefore be a variable the caller
    // can afford to lose.
    ASSERT_EQ(0, Service::getFilesParentDir(root_entry_, path, parent));
    EXPECT_EQ("FILE.TXT", path);
    EXPECT_EQ(0, Service::writeTextFileToPartition(parent, "x", path, false));
    DirectoryEntryPtr a, b;
    EXPECT_EQ(0, Service::openPartitionDirectory(root_entry_, "A", a));
    EXPECT_EQ(0, Service::openPartitionDirectory(a, "B", b));
    // Opening a file as a directory gives the same code 19 as a missing directory does in the boot
    // partition copy.
    EXPECT_EQ(19, Service::openPartitionDirectory(b, "FILE.TXT", parent));
    EXPECT_EQ("FILE.TXT", Service::lastErrorText());
    EXPECT_EQ(18, Service::createPartitionDirectory(a, "B"));
    EXPECT_EQ("B", Service::lastErrorText());
    std::string top = "TOP.TXT";
    // A path without separators leaves the name as it is. Only the parent is looked up, so TOP.TXT
    // does not appear in the listing below.
    ASSERT_EQ(0, Service::getFilesParentDir(root_entry_, top, parent));
    EXPECT_EQ("TOP.TXT", top);
    close();
    EXPECT_EQ("::/A/\n::/A/B/\n::/A/B/FILE.TXT\n",
              listing("part.img"));
}

// The virtual partition: FAT16 inside a file, some way into it, answering with the boot disk's
// numbers that the process state carries.
TEST_F(FloppyImage, VirtualPartitionInsideAFile) {
    // The partition starts 4096 bytes into the file and spans 20 cylinders of 16 * 63 = 1008
    // sectors, 20160 in all.
    const uint64_t offset = 8 * 512, sectors = 16 * 63 * 20;
    writeFile("VAVADURE.DAT", std::string(offset + sectors * 512, '\0'));
    // The mount takes its geometry from this shared state, so the fields have to be filled in
    // before createAndMountFileSystem is called.
    Service::VirtualPartitionState& state = Service::virtualPartitionState();
    state.bytesPerSector = 512;
    state.sectorsPerTrack = 63;
    state.heads = 16;
    state.partitionStartSector = 1008;
    state.partitionEndSector = 1008 + sectors;
    {
        // The inner scope ends the test's hold on the volume after the flush, before mtools opens
        // the same file.
        FileBasedFilesystemPtr fs;
        ASSERT_EQ(0, Service::createAndMountFileSystem("C:\\VAVADURE.DAT", fs, offset, "", false));
        EXPECT_EQ(0, Service::writeTextFileToPartition(fs->getRootDirectory(), "inside\n", "IN.TXT", false));
        fs->flush();
    }
    const std::string at = FatTools::quote(host("VAVADURE.DAT") + "@@" + std::to_string(offset));
    FatTools::Result info = FatTools::run("minfo -i " + at + " ::");
    // The hidden sector count has to be the partition start of 1008 from the process state, not
    // the 8 sectors by which the partition is offset inside the file.
    for (const char* expected : {"hidden sectors: 1008", "heads: 16", "sectors per track: 63", "disk type=\"FAT16"})
        EXPECT_NE(std::string::npos, info.output.find(expected)) << expected << "\n" << info.output;
    EXPECT_EQ("inside\r\n", FatTools::run("mtype -i " + at + " ::/IN.TXT").output);
    // The file must keep its exact length. The subtraction is unsigned, so a shortened file gives
    // a huge number rather than zero and fails as well.
    EXPECT_EQ(0u, std::filesystem::file_size(root_ / "VAVADURE.DAT") - offset - sectors * 512);

    FileBasedFilesystemPtr none;
    // A missing file and a drive letter the machine lacks give the same code, and the caller's
    // pointer stays empty.
    EXPECT_EQ(20, Service::createAndMountFileSystem("C:\\NO-SUCH.DAT", none, 0, "", false));
    EXPECT_EQ(20, Service::createAndMountFileSystem("Q:\\NO-DRIVE.DAT", none, 0, "", false));
    EXPECT_FALSE(none);
}

}  // namespace
