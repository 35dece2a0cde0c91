// Asynchronous SCSI transfers through the ASPI manager of an emulated Windows 98 PC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatedMachineTest.h"
#include "core/AtExitManager.h"
#include "disk/AspiAdapterWin32.h"
#include "disk/DiskDriveAccessAspi.h"
#include "disk/ErrorScsi.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

class AspiAsync : public DiskTest::EmulatedMachineTest {
protected:
    // Creates the 8 MiB image before the machine that refers to it. The text passed in follows the
    // lines of disk 0, and the base version must be named in full because this overload hides it.
    void machine(const std::string& disk) {
        image("d0.img", 8 << 20);
        EmulatedMachineTest::machine("98", "[disk 0]\nimage = d0.img\nbus = scsi\n" + disk);
    }
};

}  // namespace

TEST_F(AspiAsync, TransfersCompleteThroughTheRequestEvent) {
    machine("");
    Core::AtExitManager atExit;
    ASSERT_EQ(1u, getAspiServer().getAdapters().size());
    auto method = DiskDriveAccessAspi::make(getAspiServer().getAdapters()[0], 0, 0, 0);
    ASSERT_TRUE(method);
    EXPECT_TRUE(method->supportsAsyncIo());
    EXPECT_TRUE(method->isAsyncIoUnsafe());

    std::vector<uint8_t> data(16 * 512), back(data.size());
    // The product i * 13 repeats every 256 bytes, so i / 512 is added to make the 16 sectors
    // differ: sector 0 starts with 0, sector 1 with 1. A transfer to the wrong sector then shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 512);
    auto write = method->asyncWrite(100, 16, data.data());
    ASSERT_TRUE(write);
    uint64_t bytes = 0;
    // The result is an error pointer, so false means success.
    EXPECT_FALSE(write->waitForResult(&bytes));
    EXPECT_EQ(data.size(), bytes);
    auto read = method->asyncRead(100, 16, back.data());
    ASSERT_TRUE(read);
    read->wait(1000);
    EXPECT_TRUE(read->isComplete());
    EXPECT_FALSE(read->getResult(&bytes));
    EXPECT_EQ(data, back);
    method->completeUnsafeAsyncIos();

    EXPECT_EQ(data, imageAt("d0.img", 100, 16));

    // Past the end: the request completes with the unit's check condition.
    auto beyond = method->asyncRead(method->getBlockCount() - 1, 2, back.data());
    // The transfer starts at the last block and asks for two. It is still accepted, and the
    // failure arrives through the result with a byte count of 0.
    ASSERT_TRUE(beyond);
    Core::ErrorPtr error = beyond->waitForResult(&bytes);
    ASSERT_TRUE(error);
    EXPECT_TRUE(dynamic_cast<ErrorScsi*>(error.get()));
    EXPECT_EQ(0u, bytes);
    // Longer than one request can carry: the caller moves it synchronously.
    EXPECT_FALSE(method->asyncRead(0, method->getMaxAsyncBlocks() + 1, back.data()));
}
