// ASPI requests that are still pending when the manager's entry point returns: waits on the
// request event, time-outs that abort the request, and retries after unit attention.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatedMachineTest.h"
#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "disk/AspiAdapterWin32.h"
#include "disk/DiskManager.h"
#include "disk/DiskDriveAccessAspi.h"
#include "disk/ErrorScsi.h"
#include "disk/XDiskError.h"
#include "platform/ProcAddress.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

const uint32_t kNever = 0xFFFFFFFFu;
const uint8_t kAborted = 2;

class AspiPending : public DiskTest::EmulatedMachineTest {
protected:
    void SetUp() override {
        EmulatedMachineTest::SetUp();
        image("d0.img", 8 << 20);
        machine("98", "[disk 0]\nimage = d0.img\nbus = scsi\n");
    }
    void TearDown() override {
        Emulation::holdAspiRequests(false);
        EmulatedMachineTest::TearDown();
    }
    Core::CountedPtr<DiskDriveAccessAspi> method() {
        return DiskDriveAccessAspi::make(getAspiServer().getAdapters()[0], 0, 0, 0);
    }
    static std::vector<uint8_t> pattern(size_t bytes, int seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed + i / 512);
        return data;
    }
};

uint8_t aspiStatusOf(const Core::ErrorPtr& error) {
    const ErrorAspi* aspi = dynamic_cast<const ErrorAspi*>(error.get());
    return aspi ? aspi->status() : 0xFF;
}

}  // namespace

// Synchronous commands wait on the request event for their own time-out: a request that takes
// longer is aborted and reported, never taken as done.
TEST_F(AspiPending, SynchronousCommandsWaitForTheirTimeOutThenAbort) {
    Core::AtExitManager atExit;
    auto aspi = method();
    ASSERT_TRUE(aspi);
    const std::vector<uint8_t> data = pattern(8 * 512, 3);
    enum Op { Write, Read, ReadTest, Verify };
    struct Case {
        Op op;
        uint32_t duration;
        bool done;
    } cases[] = {
        {Write, 14999, true},   {Write, 15001, false},   {Read, 15000, true}, {Read, 20000, false},
        {ReadTest, 499, true}, {ReadTest, 501, false}, {Verify, kNever, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << c.op << ", " << c.duration << " ms");
        std::vector<uint8_t> back(data.size(), 0xEE), before = imageAt("d0.img", 40, 8);
        Emulation::holdAspiRequests(true, c.duration);
        Core::ErrorPtr error;
        try {
            if (c.op == Write) aspi->write(40, 8, data.data());
            if (c.op == Read) aspi->read(40, 8, back.data());
            if (c.op == ReadTest) error = aspi->testReadAccess();
            if (c.op == Verify) aspi->verify(40, 8);
        } catch (const XDiskError& e) {
            error = e.cause();
        }
        Emulation::holdAspiRequests(false);
        EXPECT_EQ(0u, Emulation::heldAspiRequestCount());
        if (c.done) {
            EXPECT_FALSE(error);
        } else {
            // Aborted on the first attempt: no retry for a request the manager gave up.
            EXPECT_EQ(kAborted, aspiStatusOf(error));
        }
        if (c.op == Write) {
            EXPECT_EQ(c.done ? data : before, imageAt("d0.img", 40, 8));
        }
        if (c.op == Read) {
            EXPECT_EQ(c.done ? imageAt("d0.img", 40, 8) : std::vector<uint8_t>(data.size(), 0xEE), back);
        }
    }
}

// Identity commands allow 100 ms: a manager that slow makes no method; a fast one does.
TEST_F(AspiPending, CreationNeedsTheInquiryWithinItsTimeOut) {
    Core::AtExitManager atExit;
    Emulation::holdAspiRequests(true, 101);
    EXPECT_FALSE(method());
    EXPECT_EQ(0u, Emulation::heldAspiRequestCount());
    Emulation::holdAspiRequests(true, 100);
    auto aspi = method();
    ASSERT_TRUE(aspi);
    EXPECT_EQ(16384u, aspi->getBlockCount());
}

// A device reset that completes late leaves unit attention behind; the next transfer, also
// pending, is answered with it and retried.
TEST_F(AspiPending, ResetThenUnitAttentionIsRetriedWhilePending) {
    Core::AtExitManager atExit;
    auto aspi = method();
    ASSERT_TRUE(aspi);
    const std::vector<uint8_t> data = pattern(4 * 512, 9);
    Emulation::holdAspiRequests(true, 5000);
    aspi->reset();
    aspi->reset();
    EXPECT_EQ(0u, Emulation::heldAspiRequestCount());
    EXPECT_NO_THROW(aspi->write(300, 4, data.data()));
    EXPECT_EQ(data, imageAt("d0.img", 300, 4));
    // Three resets leave more unit attention than the retries take.
    for (int i = 0; i < 3; ++i) aspi->reset();
    try {
        aspi->write(300, 4, data.data());
        ADD_FAILURE() << "three unit attentions taken as success";
    } catch (const XDiskError& e) {
        const ErrorScsi* scsi = dynamic_cast<const ErrorScsi*>(e.cause().get());
        ASSERT_TRUE(scsi);
        EXPECT_EQ(6, scsi->senseKey());
    }
}

TEST_F(AspiPending, AsynchronousTransfersFinishWhenTheManagerDoes) {
    Core::AtExitManager atExit;
    auto aspi = method();
    ASSERT_TRUE(aspi);
    const std::vector<uint8_t> data = pattern(16 * 512, 5);
    std::vector<uint8_t> back(data.size(), 0);
    uint64_t bytes = 1;

    // Held until released: short waits time out, the caller's buffer is untouched meanwhile.
    Emulation::holdAspiRequests(true);
    auto write = aspi->asyncWrite(200, 16, data.data());
    ASSERT_TRUE(write);
    EXPECT_FALSE(write->isComplete());
    write->wait(1000);
    EXPECT_FALSE(write->isComplete());
    EXPECT_EQ(0, aspiStatusOf(write->getResult(&bytes)));
    EXPECT_EQ(0u, bytes);
    EXPECT_EQ(std::vector<uint8_t>(data.size(), 0), imageAt("d0.img", 200, 16));
    Emulation::releaseAspiRequests();
    EXPECT_TRUE(write->isComplete());
    EXPECT_FALSE(write->getResult(&bytes));
    EXPECT_EQ(data.size(), bytes);
    EXPECT_EQ(data, imageAt("d0.img", 200, 16));

    // Waiting without a limit finishes it.
    auto read = aspi->asyncRead(200, 16, back.data());
    ASSERT_TRUE(read);
    EXPECT_EQ(std::vector<uint8_t>(data.size(), 0), back);
    EXPECT_FALSE(read->waitForResult(&bytes));
    EXPECT_EQ(data, back);

    // The next transfer first waits up to 15 s for the outstanding one, then aborts it.
    struct Case {
        uint32_t duration;
        bool done;
    } cases[] = {{15000, true}, {15001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        std::fill(back.begin(), back.end(), 0);
        Emulation::holdAspiRequests(true, c.duration);
        auto first = aspi->asyncRead(200, 16, back.data());
        ASSERT_TRUE(first);
        aspi->completeUnsafeAsyncIos();
        EXPECT_TRUE(first->isComplete());
        Core::ErrorPtr error = first->getResult(&bytes);
        if (c.done) {
            EXPECT_FALSE(error);
            EXPECT_EQ(data, back);
        } else {
            EXPECT_EQ(kAborted, aspiStatusOf(error));
            EXPECT_EQ(0u, bytes);
            EXPECT_EQ(std::vector<uint8_t>(data.size(), 0), back);
        }
        EXPECT_EQ(0u, Emulation::heldAspiRequestCount());
    }

    // A method dropped with a transfer outstanding aborts it, so the manager keeps no stale request.
    Emulation::holdAspiRequests(true);
    aspi->asyncRead(200, 16, back.data());
    EXPECT_EQ(1u, Emulation::heldAspiRequestCount());
    aspi = Core::CountedPtr<DiskDriveAccessAspi>();
    EXPECT_EQ(0u, Emulation::heldAspiRequestCount());
}

// A manager that cannot abort a request still owns its block: the block outlives the call and
// the transfer object, and the late completion lands in memory that is still there.
TEST_F(AspiPending, ARequestTheManagerCannotAbortKeepsItsBlock) {
    Core::AtExitManager atExit;
    auto aspi = method();
    ASSERT_TRUE(aspi);
    const std::vector<uint8_t> data = pattern(4 * 512, 11);
    aspi->write(500, 4, data.data());
    std::vector<uint8_t> back(data.size(), 0);
    Emulation::holdAspiRequests(true, kNever, false);
    try {
        aspi->read(500, 4, back.data());
        ADD_FAILURE() << "a request still running taken as done";
    } catch (const XDiskError& e) {
        EXPECT_EQ(0, aspiStatusOf(e.cause()));  // still in progress
    }
    EXPECT_EQ(1u, Emulation::heldAspiRequestCount());
    Emulation::releaseAspiRequests();
    EXPECT_EQ(data, back);

    std::vector<uint8_t> late(data.size(), 0);
    aspi->asyncRead(500, 4, late.data());
    aspi = Core::CountedPtr<DiskDriveAccessAspi>();
    EXPECT_EQ(1u, Emulation::heldAspiRequestCount());
    Emulation::holdAspiRequests(false);
    EXPECT_EQ(data, late);
}

// A transfer on any drive first finishes the pending SCSI transfers, whose buffers the manager
// may still write: one that ends within 15 s lands first, a longer one is aborted and done again
// synchronously when its owner completes it.
TEST_F(AspiPending, DriveTransfersFinishPendingScsiTransfersFirst) {
    image("d1.img", 4 << 20);
    machine("98", "[disk 0]\nimage = d0.img\nbus = scsi\n[disk 1]\nimage = d1.img\n");
    Core::ConfigurationServer::instance().set("DiskDriveAccessAspi::favour", "1");
    Core::AtExitManager atExit;
    DiskManager& manager = getDiskManager();
    ASSERT_EQ(2u, manager.getDriveCount());
    DiskDrivePtr scsi = manager.getDrive(0), other = manager.getDrive(1);
    const std::vector<uint8_t> data = pattern(16 * 512, 13);
    scsi->write(100, 16, data.data(), false);
    struct Case {
        uint32_t duration;
        bool landsFirst;
    } cases[] = {{1000, true}, {15001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        std::vector<uint8_t> back(data.size(), 0), sector(512);
        Emulation::holdAspiRequests(true, c.duration);
        DiskAsyncIoPtr io = scsi->asyncRead(100, 16, back.data(), false);
        ASSERT_TRUE(io);
        EXPECT_FALSE(io->isComplete());
        other->read(0, 1, sector.data(), false);
        EXPECT_TRUE(io->isComplete());
        EXPECT_EQ(0u, Emulation::heldAspiRequestCount());
        EXPECT_EQ(c.landsFirst ? data : std::vector<uint8_t>(data.size(), 0), back);
        Emulation::holdAspiRequests(false);
        io->complete(1000);
        EXPECT_EQ(data, back);
    }
}

// Requests that ask for a post routine instead of an event get it called on completion.
namespace {
int g_posted = 0;
uint8_t g_postedStatus = 0;
void postRoutine(void* srb) {
    ++g_posted;
    g_postedStatus = static_cast<uint8_t*>(srb)[Srb::kStatus];
}
}  // namespace

TEST_F(AspiPending, HeldRequestsCallTheirPostRoutine) {
    HMODULE manager = LoadLibraryA("wnaspi32.dll");
    ASSERT_TRUE(manager);
    auto send = Win32::procAddress<AspiAdapterWin32::SendCommand>(manager, "SendASPI32Command");
    ASSERT_TRUE(send);
    std::vector<uint8_t> srb(Srb::kExecSize, 0);
    srb[Srb::kCommand] = Srb::kExecScsiCommand;
    srb[Srb::kFlags] = 0x01;  // posting
    srb[Srb::kCdbLength] = 6;  // TEST UNIT READY
    void (*routine)(void*) = &postRoutine;
    uintptr_t address = reinterpret_cast<uintptr_t>(routine);
    for (unsigned i = 0; i < sizeof address; ++i) srb[Srb::kPostProc + i] = static_cast<uint8_t>(address >> (8 * i));
    Emulation::holdAspiRequests(true);
    EXPECT_EQ(Srb::kStatusPending, send(srb.data()));
    EXPECT_EQ(0, g_posted);
    Emulation::releaseAspiRequests();
    EXPECT_EQ(1, g_posted);
    EXPECT_EQ(Srb::kStatusComplete, g_postedStatus);
    FreeLibrary(manager);
}
