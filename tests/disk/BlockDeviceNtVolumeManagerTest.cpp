// NT volumes listed by their volume names (Windows 2000 and later) or by drive letter (NT 4),
// on an emulated PC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "EmulatedMachineTest.h"
#include "core/AtExitManager.h"
#include "disk/BlockDeviceNtVolume.h"
#include "emulation/Machine.h"
#include "os/win32api.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

// Lays two neighbouring volumes on one emulated disk and checks that the volume manager finds
// both, whether Windows can list volume names or has to be asked letter by letter. Each test first
// loads a machine for a chosen Windows, then makes the Win32 calls or builds the manager, since
// both answer from the loaded machine. The volume name functions are also tested directly, because
// the manager's listing depends on them.
class NtVolumeNames : public DiskTest::EmulatedMachineTest {
protected:
    void machine(const std::string& windows) {
        image("d0.img", 16 << 20);
        std::system(("mkdir -p '" + dir_ + "/e'").c_str());
        // C covers blocks 2048 to 10239 and E starts right behind it at 10240, so a start block is
        // enough to tell them apart.
        EmulatedMachineTest::machine(windows, "[drive E]\npath = e\n[disk 0]\nimage = d0.img\n"
                                              "[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n"
                                              "[volume E]\ndisk = 0\nstart = 10240\ncount = 4096\n");
    }
};

// Keeps the low byte of each unit, which is lossless only for ASCII text such as volume names.
std::string narrow(const WCHAR* w) {
    std::string s;
    for (; *w; ++w) s += static_cast<char>(*w);
    return s;
}

}  // namespace

TEST_F(NtVolumeNames, EveryWindowsFamilyMemberFindsTheSameVolumes) {
    for (const char* windows : {"XP", "2000", "NT4"}) {
        SCOPED_TRACE(windows);
        machine(windows);
        Core::AtExitManager atExit;
        // Looked up at run time because NT 4 does not export the function.
        bool listsNames = GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "FindFirstVolumeW") != nullptr;
        EXPECT_EQ(std::string(windows) != "NT4", listsNames);
        BlockDeviceNtVolumeManager volumes;
        ASSERT_EQ(2u, volumes.getBlockDeviceNtVolumeCount());
        EXPECT_EQ("C:\\", volumes.getBlockDeviceNtVolume(0)->getVolumePath());
        EXPECT_EQ("E:\\", volumes.getBlockDeviceNtVolume(1)->getVolumePath());
        // Lower case on purpose: the lookup must ignore the case of the letter.
        BlockDeviceNtVolumePtr e = volumes.findBlockDevice("e:\\");
        ASSERT_TRUE(e);
        EXPECT_EQ(10240u, e->getVolumeExtents()[0].start);
        EXPECT_EQ(4096u, e->getBlockCount());
    }
}

TEST_F(NtVolumeNames, NamesAndMountPointsAgree) {
    machine("XP");
    WCHAR first[64], second[64], mounted[64];
    HANDLE search = FindFirstVolumeW(first, 64);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    ASSERT_TRUE(FindNextVolumeW(search, second, 64));
    // The failed call must leave the buffer alone, as second is still compared and opened below.
    EXPECT_FALSE(FindNextVolumeW(search, second, 64));
    EXPECT_EQ(DWORD(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_TRUE(FindVolumeClose(search));
    EXPECT_FALSE(FindVolumeClose(search));
    EXPECT_EQ(0u, narrow(first).find("\\\\?\\Volume{"));
    EXPECT_EQ('\\', narrow(first).back());
    // D: has no volume on this machine, and bare lacks the trailing backslash that a mount point
    // needs.
    const WCHAR e[] = {'e', ':', '\\', 0}, d[] = {'D', ':', '\\', 0}, bare[] = {'E', ':', 0};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(e, mounted, 64));
    EXPECT_NE(narrow(first), narrow(second));
    EXPECT_EQ(narrow(second), narrow(mounted));
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(d, mounted, 64));
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(bare, mounted, 64));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // Too small a buffer for the name.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstVolumeW(first, 20));
    EXPECT_EQ(DWORD(ERROR_FILENAME_EXCED_RANGE), GetLastError());
    // The name opens the volume it stands for.
    std::string device = "\\\\.\\" + narrow(second).substr(4);
    // A trailing backslash would name the root directory instead of the volume device.
    device.pop_back();
    BlockDeviceNtVolumePtr volume = BlockDeviceNtVolume::make(device);
    ASSERT_TRUE(volume);
    EXPECT_EQ(10240u, volume->getVolumeExtents()[0].start);
}

TEST_F(NtVolumeNames, ASystemThatCannotListItsVolumesIsAskedByLetter) {
    machine("XP");
    // XP does export the function, so this covers a listing that fails when called, not one that
    // is absent. The fault has to be set before the manager is built.
    Emulation::failCall("FindFirstVolumeW", 1, ERROR_ACCESS_DENIED);
    Core::AtExitManager atExit;
    BlockDeviceNtVolumeManager volumes;
    EXPECT_EQ(2u, volumes.getBlockDeviceNtVolumeCount());
    EXPECT_TRUE(volumes.findBlockDevice("C:\\"));
}
