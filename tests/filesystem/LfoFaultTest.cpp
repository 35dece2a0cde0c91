// The host adapter's failure paths, reached with real failures of the emulated system's calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LfoTestSupport.h"
#include "disk/XDiskError.h"
#include "emulation/Machine.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/LfoDirectoryIterator.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/ErrorWin32.h"
#include "platform/XFileError.h"

using namespace Varno;
using namespace Varno::Filesystem;
using Varno::FilesystemTest::HostDirectoryTest;

namespace {

// Tests start from a directory holding a.img (4096 bytes), b.txt and an empty sub. No fault may be
// armed while this is built, since make() itself calls into the system and would use up or trip
// over it.
class LfoFaultTest : public HostDirectoryTest {
public:
    void SetUp() override {
        HostDirectoryTest::SetUp();
        std::filesystem::create_directories(host_ / "sub");
        writeHostFile("a.img", std::string(4096, 'a'));
        writeHostFile("b.txt", "b");
        std::string rest;
        fs_ = Win32LfoFilesystem::make(windowsPath(), rest);
        ASSERT_TRUE(fs_);
        base_ = rest;
    }
    // fs_ is rooted at the drive, not at the test directory, so a name needs base_ in front of it
    // before it is parsed.
    LfoPath at(const std::string& name) const { return LfoPath::fromString(wide(base_ + "\\" + name)); }

    Core::CountedPtr<Win32LfoFilesystem> fs_;
    std::string base_;
};

struct FaultCase {
    const char* name;
    const char* function;
    unsigned nth;  // which call of the function fails
    uint32_t error;
    const char* file;  // expected source of the exception
    int line;
    // Takes the fixture by reference because the lambdas in the table capture nothing. The
    // fixture's members are public for the same reason: a derived test class may not reach
    // protected instance members through a reference to its base.
    std::function<void(LfoFaultTest&)> action;
};

TEST_F(LfoFaultTest, SystemFailuresBecomeFileErrorsWithTheirCodeAndLocation) {
    const FaultCase cases[] = {
        {"open refused", "CreateFileA", 1, 5, "Win32LfoStream", 154,
         [](LfoFaultTest& t) { t.fs_->openFileIfFound(t.at("a.img"), LfoStream::ReadWriteOpenExisting, 0, 0); }},
        {"lookup refused", "FindFirstFileA", 1, 5, "Win32LfoNonRootDirectoryEntry", 98,
         [](LfoFaultTest& t) { t.fs_->findDirectoryEntry(t.at("a.img")); }},
        // The first search looks the directory up, the second lists it.
        {"search refused", "FindFirstFileA", 2, 5, "Win32LfoDirectoryIterator", 77,
         [](LfoFaultTest& t) {
             t.fs_->getDirectoryEntry(LfoPath::fromString(t.wide(t.base_)))->getIterator(t.wide("*"));
         }},
        {"search breaks", "FindNextFileA", 1, 21, "Win32LfoDirectoryIterator", 125,
         [](LfoFaultTest& t) {
             auto it = t.fs_->getDirectoryEntry(LfoPath::fromString(t.wide(t.base_)))->getIterator(t.wide("*"));
             // The injected failure has to leave this loop as an exception. If the iterator took
             // it for the end of the listing, the loop would finish quietly and the case would be
             // reported as "no exception".
             while (it->positionAtNext()) {
             }
         }},
        {"attributes not written", "SetFileAttributesA", 1, 5, "Win32LfoDirectoryEntry", 327,
         [](LfoFaultTest& t) { t.fs_->getDirectoryEntry(t.at("b.txt"))->setHidden(true); }},
        {"time not written", "SetFileTime", 1, 5, "Win32LfoDirectoryEntry", 165,
         [](LfoFaultTest& t) { t.fs_->getDirectoryEntry(t.at("b.txt"))->setCreationDateTime(126256191060000000ull); }},
        {"rename refused", "MoveFileA", 1, 32, "Win32LfoDirectoryEntry", 507,
         [](LfoFaultTest& t) {
             t.fs_->getDirectoryEntry(LfoPath::fromString(t.wide(t.base_)))->renameChild(t.wide("b.txt"), t.wide("c.txt"));
         }},
        {"directory not removed", "RemoveDirectoryA", 1, 5, "Win32LfoFilesystem", 496,
         [](LfoFaultTest& t) { t.fs_->remove(t.at("sub")); }},
    };
    for (const FaultCase& c : cases) {
        // A fault that an earlier case armed but never reached would otherwise still be waiting
        // and could hit the wrong call in this one.
        Emulation::clearFaults();
        Emulation::failCall(c.function, c.nth, c.error);
        try {
            c.action(*this);
            // Not fatal, so the remaining cases still run; the ASSERT_NE below ends the whole
            // test, because the cause is dereferenced right after it.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ExtLib::XFileError& e) {
            EXPECT_EQ(std::string(e.location().file), c.file) << c.name;
            EXPECT_EQ(e.location().line, c.line) << c.name;
            auto* cause = dynamic_cast<Win32::ErrorWin32*>(e.error().get());
            ASSERT_NE(cause, nullptr) << c.name;
            EXPECT_EQ(cause->code(), c.error) << c.name;
        }
    }
    Emulation::clearFaults();
    // The refused rename and removal must have left the host's files as they were, which also lets
    // all cases share one tree.
    EXPECT_TRUE(std::filesystem::exists(host_ / "b.txt"));
    EXPECT_TRUE(std::filesystem::exists(host_ / "sub"));
}

TEST_F(LfoFaultTest, NoFullPathMeansNoFilesystem) {
    // Here the failure is reported as a null pointer and not as an exception, unlike the failures
    // in the table above.
    Emulation::failCall("GetFullPathNameA", 1, 87);
    std::string rest;
    EXPECT_FALSE(Win32LfoFilesystem::make(windowsPath(), rest));
}

TEST_F(LfoFaultTest, StreamFailuresPassThroughTheDeviceUnchanged) {
    LfoStreamPtr stream = fs_->openFile(at("a.img"), LfoStream::ReadWriteOpenExisting, 0, 0);
    BlockDeviceFile device(stream, 512, 18, 2, 0, 0, 0, 0);
    // 4096 bytes in blocks of 512 give 8.
    EXPECT_EQ(device.getBlockCount(), 8u);
    uint8_t block[512];
    // Armed only after the device is built and its size checked, so the first ReadFile counted is
    // the one behind read().
    Emulation::failCall("ReadFile", 1, 23);
    EXPECT_THROW(device.read(0, 1, block), ExtLib::XFileIoError);
    Emulation::failCall("WriteFile", 1, 112);
    try {
        device.write(0, 1, block);
        FAIL() << "a failed write went unnoticed";
    } catch (const ExtLib::XFileIoError& e) {
        // The system's code must survive the way up through the device: isVolumeFull() can
        // recognise 112 only if the original error object is still attached.
        EXPECT_TRUE(e.error()->isVolumeFull());
    }
    // Nothing clears the faults before this read, so it also relies on each fault hitting just the
    // call it was counted for. The 'a' written by SetUp shows that the failed write left the start
    // of the file alone.
    device.read(0, 1, block);  // the device is usable again
    EXPECT_EQ(block[0], 'a');
}

}  // namespace
