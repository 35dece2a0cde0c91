// The builder's copy over an existing file with a write failure at every position it writes:
// the old file stays whole or the new one is complete, and fsck.fat finds at worst lost
// clusters. Also the copies whose names only share an alias, and a copy that fills the volume.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "core/GeneralException.h"
#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "disk/PartitionNodeGeneric.h"
#include "integration/fat_tools.h"
#include "service/FloppyImageOnC.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"

using namespace Varno;
using Filesystem::DirectoryEntryPtr;
using Filesystem::FileBasedFilesystemPtr;

namespace {

class ReplacingCopy : public ServiceTest::FloppyImageOnC {
protected:
    // Reads the whole default stream in one call, sized by its reported length. The text for a
    // missing stream keeps that case distinct from an empty file.
    static std::string read(const DirectoryEntryPtr& entry) {
        Filesystem::FilesystemError error;
        Filesystem::StreamPtr stream = entry->getStream(error, Filesystem::StreamId(), false);
        if (!stream) return "(no stream)";
        std::string data(static_cast<size_t>(stream->getLength()), '\0');
        stream->readAt(error, 0, &data[0], data.size());
        return data;
    }
    // Lists the closed image with mdir, recursively and one full path per line, so callers can
    // look for a name together with its line end.
    std::string names() const {
        return FatTools::run("mdir -/ -b -i " + FatTools::quote(image()) + " ::").output;
    }
};

TEST_F(ReplacingCopy, AWriteFailureAnywhereLeavesTheOldFileOrTheNewOne) {
    const std::string oldData = FatTools::content(150000, 1);  // three 64 KiB pieces
    // 140,000 bytes also take three pieces (65,536 + 65,536 + 8,928), but the length and the seed
    // differ from the old data, so a mixture equals neither string.
    const std::string newData = FatTools::content(140000, 2);
    writeFile("old.bin", oldData);
    writeFile("new.bin", newData);
    writeFile("other.txt", "other");
    ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\old.bin", "DATA.BIN"));
    ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\other.txt", "OTHER.TXT"));
    // The snapshot is taken after closing. Each round restores it, so the nth write is counted
    // from the same starting state every time.
    close();
    const std::string before = readImage();

    unsigned oldKept = 0, newWhole = 0, positions = 0, quiet = 0;
    // The bound of 400 ends the sweep even if the quiet runs never come.
    for (unsigned nth = 1; nth < 400 && quiet < 3; ++nth) {
        SCOPED_TRACE("write " + std::to_string(nth));
        writeImage(before);
        mount();
        // Armed after mounting, so the count starts with the copy itself and goes on through
        // close().
        Emulation::failCall("WriteFile", nth, ERROR_IO_DEVICE, "part.img");
        // Stays -1 when the copy throws. If only close() throws, code is already 0, which is why a
        // run counts as quiet only when threw is false too.
        int code = -1;
        bool threw = false;
        try {
            code = Service::copyHostFileToPartition(dir_, "C:\\new.bin", "DATA.BIN");
            close();
        } catch (const Core::GeneralException&) {
            threw = true;
            // The copy may have thrown before close() was reached, so closing is tried here; a
            // second exception is expected and must not end the sweep.
            try {
                close();
            } catch (const Core::GeneralException&) {
            }
        }
        Emulation::clearFaults();
        // Past the last write the fault no longer fires: a few quiet runs in a row end the sweep.
        if (code == 0 && !threw) {
            // With writes 1 to 9 failing and the 10th run quiet, this gives 9. A later failure
            // resets the quiet count, and the next quiet run then overwrites the value.
            if (quiet++ == 0) positions = nth - 1;
        } else {
            quiet = 0;
        }
        std::string text = fileText("/DATA.BIN");
        EXPECT_TRUE(text == oldData || text == newData) << "DATA.BIN holds " << text.size() << " bytes of neither";
        if (code > 0) {
            // A positive code promises an unchanged file. After an exception or a 0, either
            // content is accepted.
            EXPECT_EQ(oldData, text) << "a copy that reported its failure changed the file";
        }
        EXPECT_EQ("other", fileText("/OTHER.TXT"));
        EXPECT_EQ("", damage());
        if (text == oldData) ++oldKept;
        if (text == newData) ++newWhole;
    }
    EXPECT_GT(positions, 3u);
    // Both outcomes have to occur, or the sweep did not reach both sides of the replacement. Runs
    // without a failure are counted in these totals as well.
    EXPECT_GT(oldKept, 0u);
    EXPECT_GT(newWhole, 0u);
    RecordProperty("write_positions", static_cast<int>(positions));
    std::printf("write positions %u: old kept %u, new whole %u\n", positions, oldKept, newWhole);
}

TEST_F(ReplacingCopy, NamesSharingAnAliasAreDifferentFiles) {
    // Without its space and in upper case, "ABC Def.TXT" becomes ABCDEF.TXT, the other file's real
    // name. The file copied second must then take a numbered alias. The last two cases swap the
    // order, so the long name comes second.
    struct Case {
        const char* first;
        const char* second;
        const char* secondAlias;
    } cases[] = {
        {"ABC Def.TXT", "ABCDEF.TXT", "ABCDEF~1.TXT"},
        {"AB .TXT", "AB.TXT", "AB~1.TXT"},
        {"Long file.txt", "LONGFILE.TXT", "LONGFI~1.TXT"},
        {"ABCDEF.TXT", "ABC Def.TXT", "ABCDEF~1.TXT"},
        {"AB.TXT", "AB .TXT", "AB~1.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        writeFile("a.txt", std::string("first ") + c.first);
        writeFile("b.txt", std::string("second ") + c.second);
        ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\a.txt", c.first));
        ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\b.txt", c.second));
        // Copying again replaces each by its own name.
        ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\a.txt", c.first));
        // If the lookup accepted an alias here, this copy could land in the first file, and the
        // content checks below would show it.
        ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\b.txt", c.second));
        Filesystem::FilesystemError error;
        DirectoryEntryPtr second = dir_->find(error, wide(c.second));
        ASSERT_TRUE(second);
        EXPECT_EQ(wide(c.second), second->getName());
        EXPECT_EQ(wide(c.secondAlias), second->getAlternateName());
        DirectoryEntryPtr first = dir_->find(error, wide(c.first));
        ASSERT_TRUE(first);
        EXPECT_EQ(wide(c.first), first->getName());
        EXPECT_EQ(std::string("first ") + c.first, read(first));
        EXPECT_EQ(std::string("second ") + c.second, read(second));
        // Both entries are released before the filesystem is closed, so neither outlives it.
        first.reset();
        second.reset();
        close();
        std::string listed = names();
        EXPECT_NE(std::string::npos, listed.find(std::string("::/") + c.first + "\n")) << listed;
        EXPECT_NE(std::string::npos, listed.find(std::string("::/") + c.second + "\n")) << listed;
        // Reading through the alias with mtools shows that the short name on disk leads to the
        // second file and not to the first.
        EXPECT_EQ("second " + std::string(c.second), fileText(std::string("/") + c.secondAlias));
        EXPECT_EQ("", damage());
        // The next case needs an empty volume, or names left from this one would change the
        // aliases. Mounting anew also means that the root directory has to be fetched again.
        writeImage(std::string(kFloppyBytes, '\0'));
        ASSERT_EQ(0, Service::createAndMountFileSystem("C:\\part.img", fs_, 0, "", true));
        dir_ = fs_->getRootDirectory();
    }
}

TEST_F(ReplacingCopy, ACopyThatFillsTheVolumeLeavesNoEntry) {
    writeFile("big.bin", std::string(1500000, 'x'));
    writeFile("small.txt", "small");
    ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\small.txt", "KEEP.TXT"));
    // The source is larger than the room on the volume, so the copy must report 42, both for a new
    // name and over an existing file.
    EXPECT_EQ(42, Service::copyHostFileToPartition(dir_, "C:\\big.bin", "BIG.BIN"));
    // Over an existing file, the old content stays.
    EXPECT_EQ(42, Service::copyHostFileToPartition(dir_, "C:\\big.bin", "KEEP.TXT"));
    close();
    // The exact listing shows that the failed copy left no BIG.BIN behind, not even an empty or
    // shortened one.
    EXPECT_EQ("::/KEEP.TXT\n", names());
    EXPECT_EQ("small", fileText("/KEEP.TXT"));
    EXPECT_EQ("", FatTools::fsckComplaints(image(), 1, 1));
}

}  // namespace
