// A host file copied into an image kept in a host file: the system copies the whole sectors of
// each run of consecutive clusters. On a volume whose free space lies in holes, the image must be
// the one the copy through memory writes, wherever the system stops taking copies, and a copy
// that fails at any of its runs must leave the old file and nothing worse than lost clusters.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "core/GeneralException.h"
#include "disk/PartitionNodeGeneric.h"
#include "dosenv/DosenvMachine.h"
#include "emulation/Machine.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "integration/fat_tools.h"
#include "service/FloppyImageOnC.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"

using namespace Varno;
using Filesystem::DirectoryEntryPtr;
using Filesystem::FileBasedFilesystemPtr;

namespace {

class HostCopy : public ServiceTest::FloppyImageOnC {
protected:
    void SetUp() override {
        // The same clock for every image, so that two copies of the same input compare equal.
        setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        ServiceTest::FloppyImageOnC::SetUp();
        if (!setUpDone()) return;
        // Free space in holes: every other one of 60 small files goes again, so a large file
        // lands in many runs of two clusters before the free space behind them.
        for (int i = 0; i < 60; ++i) {
            std::string name = "F" + std::to_string(i) + ".TXT";
            writeFile("small.txt", FatTools::content(700 + i, static_cast<unsigned>(i)));
            ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\small.txt", name));
        }
        for (int i = 0; i < 60; i += 2) {
            Filesystem::FilesystemError error;
            dir_->deleteChild(error, wide("F" + std::to_string(i) + ".TXT"));
            ASSERT_FALSE(error.failed());
        }
    }
    void TearDown() override {
        unsetenv("SOURCE_DATE_EPOCH");
        ServiceTest::FloppyImageOnC::TearDown();
    }

    // One copy of C:\new.bin as BIG.DAT into the image as it was, with the faults the caller
    // arms; the code, or -1 when the copy or the closing flush threw.
    int copyInto(const std::string& before, void (*arm)(unsigned), unsigned nth) {
        writeImage(before);
        mount();
        arm(nth);
        int code = -1;
        try {
            code = Service::copyHostFileToPartition(dir_, "C:\\new.bin", "BIG.DAT");
            close();
        } catch (const Core::GeneralException& e) {
            code = -1;
            thrown_ = e.toString();
            try {
                close();
            } catch (const Core::GeneralException&) {
            }
        }
        Emulation::clearFaults();
        return code;
    }

    // How many system copies one copy of C:\new.bin into the image as it was takes, none of them
    // failing; 0 when the copy failed.
    uint64_t copiesOfACleanCopy(const std::string& before) {
        writeImage(before);
        mount();
        Emulation::countCalls("CopyFileRange", "part.img");
        int code = Service::copyHostFileToPartition(dir_, "C:\\new.bin", "BIG.DAT");
        const uint64_t runs = Emulation::countedCalls("CopyFileRange", "part.img");
        Emulation::clearFaults();
        close();
        EXPECT_EQ(0, code);
        return code == 0 ? runs : 0;
    }

    std::string thrown_;
};

TEST_F(HostCopy, WhereverTheSystemStopsCopyingTheImageIsTheOneMemoryWrites) {
    const std::string data = FatTools::content(150001, 7);  // ends in a part sector
    writeFile("new.bin", data);
    close();
    const std::string before = readImage();

    // The reference: the system declines the first copy, so every byte goes through memory.
    auto decline = [](unsigned nth) {
        Emulation::countCalls("CopyFileRange", "part.img");
        if (nth) Emulation::failCall("CopyFileRange", nth, ERROR_NOT_SUPPORTED, "part.img");
    };
    ASSERT_EQ(0, copyInto(before, decline, 1));
    const std::string reference = readImage();
    EXPECT_EQ(data, fileText("/BIG.DAT"));
    EXPECT_EQ("", FatTools::fsckComplaints(image()));

    // Every copy taken: one per run of the holes, and the same image.
    const uint64_t runs = copiesOfACleanCopy(before);
    EXPECT_GT(runs, 20u);
    EXPECT_TRUE(readImage() == reference) << "the copies wrote another image";

    for (unsigned nth = 2; nth <= runs; nth += 7) {
        SCOPED_TRACE("declined at copy " + std::to_string(nth));
        ASSERT_EQ(0, copyInto(before, decline, nth));
        EXPECT_TRUE(readImage() == reference) << "the image differs";
    }
}

TEST_F(HostCopy, ACopyThatFailsAtAnyRunLeavesTheOldFile) {
    const std::string oldData = FatTools::content(5000, 1);
    const std::string newData = FatTools::content(120000, 2);  // across the holes the old file leaves
    writeFile("new.bin", oldData);
    ASSERT_EQ(0, Service::copyHostFileToPartition(dir_, "C:\\new.bin", "BIG.DAT"));
    writeFile("new.bin", newData);
    close();
    const std::string before = readImage();

    // The runs of a clean copy.
    const uint64_t runs = copiesOfACleanCopy(before);
    ASSERT_GT(runs, 10u);
    EXPECT_EQ(newData, fileText("/BIG.DAT"));

    auto fail = [](unsigned nth) { Emulation::failCall("CopyFileRange", nth, ERROR_IO_DEVICE, "part.img"); };
    for (unsigned nth = 1; nth <= runs; nth += nth < 4 ? 1 : 5) {
        SCOPED_TRACE("copy " + std::to_string(nth) + " of " + std::to_string(runs) + " fails");
        thrown_.clear();
        int code = copyInto(before, fail, nth);
        // As a failed WriteFile of the image: the file error, for the export's frame to report.
        EXPECT_EQ(-1, code);
        EXPECT_EQ(0u, thrown_.rfind("File IO error on file C:\\part.img\nWin32 error: (0x0000045d)", 0)) << thrown_;
        EXPECT_EQ(oldData, fileText("/BIG.DAT"));
        EXPECT_EQ("", damage());
        for (int i = 1; i < 60; i += 2)
            ASSERT_EQ(FatTools::content(700 + i, static_cast<unsigned>(i)), fileText("/F" + std::to_string(i) + ".TXT"));
    }
}

}  // namespace
