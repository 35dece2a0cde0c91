// A disk's image as the emulated physical drive sees it across requests: what one handle writes
// the next read returns, and an image replaced or removed on the host is never answered from
// the file it replaced.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EmulationTestSupport.h"

using namespace EmulationTest;

namespace {

class DiskImageTest : public EmulationTestBase {
protected:
    void loadMachineWithDisk() {
        scratch.write("disk.img", std::string(64 * 512, 'a'));
        loadMachineWithC("[disk 0]\nimage = disk.img\n", "windows = XP\n");
    }

    static HANDLE openDisk(DWORD access) {
        return CreateFileA("\\\\.\\PhysicalDrive0", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    }

    // The first byte of sector `sector`, or an error text.
    static std::string sectorStart(HANDLE disk, LONG sector) {
        char buffer[512];
        DWORD done = 0;
        if (SetFilePointer(disk, sector * 512, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            return "seek error " + std::to_string(GetLastError());
        if (!ReadFile(disk, buffer, sizeof buffer, &done, nullptr) || done != sizeof buffer)
            return "read error " + std::to_string(GetLastError());
        return std::string(1, buffer[0]);
    }

    static bool writeSector(HANDLE disk, LONG sector, char fill) {
        std::string data(512, fill);
        DWORD done = 0;
        return SetFilePointer(disk, sector * 512, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               WriteFile(disk, data.data(), 512, &done, nullptr) && done == 512;
    }
};

TEST_F(DiskImageTest, RequestsFollowTheImageOnTheHost) {
    loadMachineWithDisk();
    HANDLE writer = openDisk(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    HANDLE reader = openDisk(GENERIC_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    EXPECT_EQ("a", sectorStart(reader, 3));
    ASSERT_TRUE(writeSector(writer, 3, 'b'));
    EXPECT_EQ("b", sectorStart(reader, 3));
    EXPECT_EQ('b', scratch.read("disk.img")[3 * 512]);

    // Put in place of the image by a rename: both handles now reach the new file.
    scratch.write("new.img", std::string(64 * 512, 'c'));
    ASSERT_EQ(0, std::rename(scratch.sub("new.img").c_str(), scratch.sub("disk.img").c_str()));
    EXPECT_EQ("c", sectorStart(reader, 3));
    ASSERT_TRUE(writeSector(writer, 5, 'd'));
    EXPECT_EQ('d', scratch.read("disk.img")[5 * 512]);
    EXPECT_EQ("d", sectorStart(reader, 5));

    // Renamed away and another file made under its name.
    ASSERT_EQ(0, std::rename(scratch.sub("disk.img").c_str(), scratch.sub("old.img").c_str()));
    scratch.write("disk.img", std::string(64 * 512, 'e'));
    EXPECT_EQ("e", sectorStart(reader, 5));
    ASSERT_TRUE(writeSector(writer, 6, 'f'));
    EXPECT_EQ('f', scratch.read("disk.img")[6 * 512]);
    EXPECT_EQ('c', scratch.read("old.img")[6 * 512]);

    // Gone: an error, not the bytes of the file that was there.
    ASSERT_EQ(0, std::remove(scratch.sub("disk.img").c_str()));
    EXPECT_NE("e", sectorStart(reader, 5));
    char data[512] = {0};
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(writer, data, sizeof data, &done, nullptr));
    CloseHandle(reader);
    CloseHandle(writer);
}

// The image below a directory that is renamed away and made anew, or reached through a
// symbolic link whose target's directory is: requests reach the file the path names now.
TEST_F(DiskImageTest, RequestsFollowDirectoriesAndLinksOnTheImagePath) {
    scratch.makeDirectory("a");
    scratch.makeDirectory("a/b");
    scratch.write("a/b/disk.img", std::string(64 * 512, 'a'));
    scratch.makeDirectory("t");
    scratch.makeDirectory("t/x");
    scratch.write("t/x/disk.img", std::string(64 * 512, 'x'));
    ASSERT_EQ(0, symlink("t/x", scratch.sub("link").c_str()));
    loadMachineWithC("[disk 0]\nimage = a/b/disk.img\n[disk 1]\nimage = link/disk.img\n", "windows = XP\n");
    HANDLE first = openDisk(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    HANDLE second = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ("a", sectorStart(first, 3));
    EXPECT_EQ("x", sectorStart(second, 3));

    ASSERT_EQ(0, std::rename(scratch.sub("a").c_str(), scratch.sub("a-old").c_str()));
    scratch.makeDirectory("a");
    scratch.makeDirectory("a/b");
    scratch.write("a/b/disk.img", std::string(64 * 512, 'c'));
    EXPECT_EQ("c", sectorStart(first, 3));
    ASSERT_TRUE(writeSector(first, 4, 'd'));
    EXPECT_EQ('d', scratch.read("a/b/disk.img")[4 * 512]);
    EXPECT_EQ('a', scratch.read("a-old/b/disk.img")[4 * 512]);
    // The inner directory alone.
    ASSERT_EQ(0, std::rename(scratch.sub("a/b").c_str(), scratch.sub("a/b-old").c_str()));
    scratch.makeDirectory("a/b");
    scratch.write("a/b/disk.img", std::string(64 * 512, 'e'));
    EXPECT_EQ("e", sectorStart(first, 4));

    EXPECT_EQ("x", sectorStart(second, 3));
    ASSERT_EQ(0, std::rename(scratch.sub("t").c_str(), scratch.sub("t-old").c_str()));
    scratch.makeDirectory("t");
    scratch.makeDirectory("t/x");
    scratch.write("t/x/disk.img", std::string(64 * 512, 'y'));
    EXPECT_EQ("y", sectorStart(second, 3));
    CloseHandle(second);
    CloseHandle(first);
}

// Runs of zeros written over data read back as zeros, on the disk and in the image, and the
// data beside them stays.
TEST_F(DiskImageTest, ZerosWrittenOverDataReadBackAsZeros) {
    const size_t sectors = 2048;
    scratch.write("disk.img", std::string(sectors * 512, 'a'));
    loadMachineWithC("[disk 0]\nimage = disk.img\n", "windows = XP\n");
    HANDLE disk = openDisk(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, disk);
    // From sector 7 to 1607, not aligned to any page.
    std::string zeros(1600 * 512, '\0');
    DWORD done = 0;
    ASSERT_NE(INVALID_SET_FILE_POINTER, SetFilePointer(disk, 7 * 512, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(disk, zeros.data(), static_cast<DWORD>(zeros.size()), &done, nullptr));
    EXPECT_EQ(zeros.size(), done);
    std::string back(sectors * 512, 'z');
    ASSERT_NE(INVALID_SET_FILE_POINTER, SetFilePointer(disk, 0, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(disk, &back[0], static_cast<DWORD>(back.size()), &done, nullptr));
    std::string expected = std::string(7 * 512, 'a') + zeros + std::string((sectors - 1607) * 512, 'a');
    EXPECT_TRUE(back == expected);
    EXPECT_TRUE(scratch.read("disk.img") == expected);
    CloseHandle(disk);
}

}  // namespace
