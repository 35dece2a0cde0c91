// A FAT12 floppy image at C:\part.img of the emulated PC, mounted writable through the host
// filesystem as the builder mounts a partition file, with what the copy tests judge it by:
// its bytes, mtools' reading of a file, and fsck.fat's complaints.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "disk/PartitionNodeGeneric.h"
#include "dosenv/DosenvMachine.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "integration/fat_tools.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"

namespace ServiceTest {

class FloppyImageOnC : public Varno::DosenvTest::DosenvMachineTest {
protected:
    static constexpr size_t kFloppyBytes = 1474560;

    void SetUp() override {
        Varno::DosenvTest::DosenvMachineTest::SetUp();
        if (!FatTools::haveTool("fsck.fat") || !FatTools::haveTool("mtype")) GTEST_SKIP() << "needs dosfstools and mtools";
        Varno::Service::resetProcessState();
        writeFile("part.img", std::string(kFloppyBytes, '\0'));
        ASSERT_EQ(0, Varno::Service::createAndMountFileSystem("C:\\part.img", fs_, 0, "", true));
        dir_ = fs_->getRootDirectory();
    }
    void TearDown() override {
        dir_.reset();
        fs_.reset();
        Varno::DosenvTest::DosenvMachineTest::TearDown();
    }
    // Whether a derived SetUp may go on after this one.
    bool setUpDone() const { return !IsSkipped() && !HasFatalFailure(); }

    std::string image() const { return (root_ / "part.img").string(); }
    std::string readImage() const {
        std::ifstream in(image(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeImage(const std::string& bytes) const {
        std::ofstream out(image(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Flushes, then lets go of the volume and of the mounter's hold on the image file; a
    // failing flush still lets go.
    void close() {
        if (!fs_) return;
        Varno::Disk::PartitionNodePtr node = fs_->getPartitionNode();
        try {
            fs_->flush();
        } catch (...) {
            release(node);
            throw;
        }
        release(node);
    }
    void release(const Varno::Disk::PartitionNodePtr& node) {
        dir_.reset();
        fs_.reset();
        if (node) Varno::Filesystem::FilesystemManager::instance().prepareForFormat(node);
    }
    // Mounts the image as it is, without formatting it.
    void mount() {
        namespace Fs = Varno::Filesystem;
        std::string rest;
        auto hostFs = Fs::Win32LfoFilesystem::make("C:\\part.img", rest);
        ASSERT_TRUE(hostFs);
        auto stream = hostFs->openFileIfFound(Fs::LfoPath::fromString(wide(rest)), Fs::LfoStream::ReadWriteOpenExisting,
                                              Fs::LfoStream::ShareDefault, 0);
        ASSERT_TRUE(stream);
        Varno::Disk::BlockDevicePtr device(new Fs::BlockDeviceFile(stream, 512, 18, 2, 0, 0, 2880, 1));
        Varno::Disk::PartitionNodePtr node(new Varno::Disk::PartitionNodeGeneric(device, 2, 3, std::string()));
        Fs::FilesystemError error;
        fs_ = Fs::FilesystemMounter::instance().mount(error, node, false, Fs::MountMode::Writable, Fs::MountForce::None);
        ASSERT_TRUE(fs_);
        dir_ = fs_->getRootDirectory();
    }
    static WString wide(const std::string& s) { return WString(s.begin(), s.end()); }
    std::string fileText(const std::string& name) const {
        return FatTools::run("mtype -i " + FatTools::quote(image()) + " " + FatTools::quote("::" + name)).output;
    }
    // fsck.fat's complaints apart from clusters no file owns.
    std::string damage() const {
        std::istringstream in(FatTools::fsckComplaints(image()));
        std::string line, rest;
        static const std::regex lost(R"(^Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.$)");
        bool sawLost = false;
        while (std::getline(in, line)) {
            if (std::regex_match(line, lost)) {
                sawLost = true;
                continue;
            }
            if (sawLost && line == "exit status 1") continue;
            if (line == "Leaving filesystem unchanged.") continue;
            rest += line + "\n";
        }
        return rest;
    }

    Varno::Filesystem::FileBasedFilesystemPtr fs_;
    Varno::Filesystem::DirectoryEntryPtr dir_;
};

}  // namespace ServiceTest
