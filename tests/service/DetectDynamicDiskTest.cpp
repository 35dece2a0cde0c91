// detectDynamicDisk on emulated PCs: a dynamic-disk entry on any disk, none, and a disk that
// cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "emulation/Machine.h"
#include "os/win32api.h"
#include "service/MbrTestMachine.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

using namespace Varno;
namespace Result = Service::Result;

namespace {

class DetectDynamicDisk : public ServiceTest::MbrTestMachine {};

TEST_F(DetectDynamicDisk, ADynamicDiskEntryOnAnyDiskIsFound) {
    struct Case {
        const char* name;
        const char* windows;
        const char* secondTable;  // sfdisk lines of disk 1
        int code;
    } cases[] = {
        {"type 42h in entry 3 of disk 1", "XP", "start=2048, size=2048, type=6\\nstart=4096, size=2048, type=83\\n"
                                                "start=6144, size=2048, type=7\\nstart=8192, type=42\\n",
         Result::dynamicDiskFound},
        {"type 42h alone on disk 1", "2000", "start=2048, type=42\\n", Result::dynamicDiskFound},
        {"the same on Windows 98", "98", "start=2048, type=42\\n", Result::dynamicDiskFound},
        {"basic disks only", "XP", "start=2048, size=2048, type=6\\nstart=4096, type=7\\n", Result::success},
        {"hidden NTFS is not dynamic", "XP", "start=2048, type=17\\n", Result::success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        partitionedImage("first.img", 8, "start=2048, type=7\\n");
        partitionedImage("second.img", 8, c.secondTable);
        machine(c.windows, "[disk 0]\nimage = first.img\n[disk 1]\nimage = second.img\n");
        EXPECT_EQ(c.code, detectDynamicDisk());
    }
    // A disk without any table, and a machine without disks.
    image("blank.img", 1 << 20);
    machine("XP", "[disk 0]\nimage = blank.img\n");
    EXPECT_EQ(Result::success, detectDynamicDisk());
    machine("XP", "");
    EXPECT_EQ(Result::success, detectDynamicDisk());
}

TEST_F(DetectDynamicDisk, AnUnreadableDiskIsReportedOnce) {
    partitionedImage("first.img", 8, "start=2048, type=7\\n");
    partitionedImage("second.img", 8, "start=2048, type=42\\n");
    machine("XP", "[disk 0]\nimage = first.img\n[disk 1]\nimage = second.img\n");
    const char* const marker = "Data error (cyclic redundancy check).";
    const size_t before = reports(marker);
    // The drive's test read of sector 0 when it is set up goes through; every read after it
    // fails, however often the drive tries.
    for (int i = 0; i < 8; ++i) Emulation::failCall("ReadFile", 2, ERROR_CRC, "PhysicalDrive1");
    EXPECT_EQ(Result::lowLevelAbortReported, detectDynamicDisk());
    EXPECT_EQ(before + 1, reports(marker));
    Emulation::clearFaults();
    EXPECT_EQ(Result::dynamicDiskFound, detectDynamicDisk());
}

}  // namespace
