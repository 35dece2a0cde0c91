/*
 * Exercises three kinds of memory block: pooled conventional memory, large heap buffers sized by
 * the free physical memory, and directly committed virtual pages. The conventional pool keeps
 * released blocks as free entries, so its tests depend on the order of allocations and releases.
 * Tests of refusals arm a fault just before the call that must meet it. They show that the pool
 * and the virtual pages throw, while a large allocation returns an empty block of size 0.
 */
#include <algorithm>

#include "platform/ConvMemoryAllocation.h"
#include "core/GeneralException.h"
#include "platform/HostFixture.h"
#include "platform/ErrorWin32.h"
#include "platform/LargeMemoryAllocation.h"
#include "platform/VirtualAllocation.h"

namespace Varno {
namespace PlatformTest {
namespace {

using Core::CountedPtr;
using Hal::ConvMemoryAllocation;

const uint64_t kMiB = 1024 * 1024;

class MemoryTest : public HostTest {};

// With 8192 and 5000 bytes free, a request for 4096 must take the 5000-byte entry, although the
// larger one was made first.
TEST_F(MemoryTest, ConventionalMemoryReusesTheBestFittingFreeEntry) {
    Hal::ConvMemoryPool& pool = Hal::getConvMemoryPool();
    EXPECT_EQ(pool.getLimit(), 0u);
    CountedPtr<ConvMemoryAllocation> large = pool.allocate(8192, "MemoryTest", 1);
    CountedPtr<ConvMemoryAllocation> medium = pool.allocate(5000, "MemoryTest", 2);
    // Kept only to compare identity after the counted pointers let go. The pool still owns the
    // released entry, so the same object can be handed out again.
    ConvMemoryAllocation* mediumObject = medium.get();
    large.reset();
    medium.reset();
    CountedPtr<ConvMemoryAllocation> chosen = pool.allocate(4096, "MemoryTest", 3);
    EXPECT_EQ(chosen.get(), mediumObject);
    EXPECT_EQ(chosen->getSize(), 5000u);
    // An entry in use is never handed out twice.
    CountedPtr<ConvMemoryAllocation> next = pool.allocate(4096, "MemoryTest", 4);
    // The 5000-byte entry is now in use, so the 8192-byte one serves this request and the pool
    // stays at two entries.
    EXPECT_EQ(next->getSize(), 8192u);
    EXPECT_EQ(pool.entryCount(), 2u);
}

TEST_F(MemoryTest, ConventionalBlocksAreReachableByFarPointers) {
    CountedPtr<ConvMemoryAllocation> block = Hal::getConvMemoryPool().allocate(600, "MemoryTest", 1);
    uintptr_t address = reinterpret_cast<uintptr_t>(block->getPointer());
    ASSERT_NE(address, 0u);
    // The whole block has to end within the first 4 GiB, because its address must fit in 32 bits.
    EXPECT_LE(address + 600, 0x100000000ull);
    EXPECT_EQ(block->getLinearAddress(), address);
    // Segment and offset are the two 16-bit halves of the linear address, not a real-mode segment
    // times 16: 0x12345678 would be 1234h and 5678h.
    EXPECT_EQ((static_cast<uint32_t>(block->getSegment()) << 16) | block->getOffset(), block->getLinearAddress());
    std::fill_n(static_cast<uint8_t*>(block->getPointer()), 600, 0xA5);
}

#ifdef VARNO_EMULATED_PC
TEST_F(MemoryTest, ConventionalMemoryPurgesOnceAndThenReportsTheFailure) {
    Hal::ConvMemoryPool& pool = Hal::getConvMemoryPool();
    pool.allocate(100, "MemoryTest", 1);  // leaves a free entry too small to reuse
    EXPECT_EQ(pool.entryCount(), 1u);
    // Only the next call fails. The pool then drops its free entry and tries again, so the request
    // succeeds and the new block is the one entry left.
    Emulation::failCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    CountedPtr<ConvMemoryAllocation> block = pool.allocate(4096, "MemoryTest", 2);
    EXPECT_EQ(block->getSize(), 4096u);
    EXPECT_EQ(pool.entryCount(), 1u);  // the purge dropped the free entry

    Emulation::failCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);  // the first try
    Emulation::failCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);  // and the one after the purge
    try {
        // The name and number given here are the caller's location, and the exception must carry
        // them back unchanged.
        pool.allocate(4096, "DiskDriveAccessInt13", 77);
        FAIL() << "a twice refused allocation did not throw";
    } catch (const Hal::XConventionalMemoryAllocationError& e) {
        EXPECT_EQ(e.size(), 4096u);
        EXPECT_STREQ(e.location().file, "DiskDriveAccessInt13");
        EXPECT_EQ(e.location().line, 77);
        std::string text = e.toString();
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(text.rfind("Failed to allocate 4096 bytes of conventional memory\nWin32 error: (0x00000008)\n", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("Generated at DiskDriveAccessInt13:77"), std::string::npos) << text;
    }
}
#endif

#ifdef VARNO_EMULATED_PC
TEST_F(MemoryTest, LargeAllocationLeavesEightMegabytesFree) {
    // 10 MiB free less the 8 MiB kept back leaves 2 MiB, which lies between the minimum of 1 MiB
    // and the 64 MiB wanted.
    Emulation::setFreePhysicalMemory(10 * kMiB);
    EXPECT_EQ(Hal::getFreePhysicalMemoryInBytes(), 10 * kMiB);
    CountedPtr<Hal::LargeMemoryAllocation> block = Hal::allocateLarge(64 * kMiB, 1 * kMiB);
    ASSERT_EQ(block->getSize(), 2 * kMiB);
    const uint8_t* bytes = static_cast<const uint8_t*>(block->getPointer());
    // New large blocks come filled with 0xFF, not with zeros.
    EXPECT_TRUE(std::all_of(bytes, bytes + 2 * kMiB, [](uint8_t b) { return b == 0xFF; }));

    // Refused once: halved to the minimum.
    Emulation::failCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Hal::allocateLarge(64 * kMiB, 1 * kMiB)->getSize(), 1 * kMiB);
    // Less wanted than there is: exactly what is wanted.
    EXPECT_EQ(Hal::allocateLarge(512 * 1024, 4096)->getSize(), 512u * 1024);
}
#endif

#ifdef VARNO_EMULATED_PC
TEST_F(MemoryTest, LargeAllocationWithLittleFreeMemoryAsksForTheMinimumOnly) {
    // Less is free than the 8 MiB to be kept back, so there is no remainder to hand out and the
    // request falls to the minimum.
    Emulation::setFreePhysicalMemory(4 * kMiB);
    EXPECT_EQ(Hal::allocateLarge(64 * kMiB, 1 * kMiB)->getSize(), 1 * kMiB);
    // The first attempt is already at the minimum, so one refusal ends it: nothing smaller may be
    // tried.
    Emulation::failCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    CountedPtr<Hal::LargeMemoryAllocation> none = Hal::allocateLarge(64 * kMiB, 1 * kMiB);
    EXPECT_EQ(none->getSize(), 0u);
    EXPECT_EQ(none->getPointer(), nullptr);
    EXPECT_EQ(Hal::LargeMemoryAllocationWin32::make(0)->getSize(), 0u);
}
#endif

#ifdef VARNO_EMULATED_PC
TEST_F(MemoryTest, FreeMemoryFallsBackToTheOlderStatusCall) {
    // Windows 98 has no extended status call; on XP a failing one falls back too.
    loadMachine("98", "free_physical_memory = 12582912");
    EXPECT_EQ(Hal::getFreePhysicalMemoryInBytes(), 12 * kMiB);
    loadMachine("XP", "free_physical_memory = 12582912");
    Emulation::failCall("GlobalMemoryStatusEx", 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Hal::getFreePhysicalMemoryInBytes(), 12 * kMiB);
    // 12 MiB free less 8 MiB leaves 4 MiB, so the figure from the older call also reaches the size
    // calculation.
    EXPECT_EQ(Hal::allocateLarge(64 * kMiB, kMiB)->getSize(), 4 * kMiB);
}
#endif

TEST_F(MemoryTest, LargeAllocationNeverCutsASizeToItsLowWord) {
    // 4 GiB + 1 MiB would be 1 MiB in 32 bits; it must be refused, not shortened.
    CountedPtr<Hal::LargeMemoryAllocation> block = Hal::LargeMemoryAllocationWin32::make(4096 * kMiB + kMiB);
    EXPECT_EQ(block->getSize(), 0u);
    EXPECT_EQ(block->getPointer(), nullptr);
}

TEST_F(MemoryTest, VirtualAllocationCommitsAndReleases) {
    Hal::VirtualAllocation pages(8192);
    ASSERT_NE(pages.getPointer(), nullptr);
    // Writes the last byte of the 8192, which would fault if only the first 4096-byte page were
    // committed.
    static_cast<uint8_t*>(pages.getPointer())[8191] = 1;
    EXPECT_TRUE(pages.release());
    EXPECT_EQ(pages.getPointer(), nullptr);
    // A second release has nothing to free and reports 0.
    EXPECT_EQ(pages.release(), 0);

#ifdef VARNO_EMULATED_PC
    Emulation::failCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    try {
        Hal::VirtualAllocation refused(4096);
        FAIL() << "a refused commit did not throw";
    } catch (const Core::XRuntimeGeneric& e) {
        EXPECT_STREQ(e.location().file, "VirtualAllocation");
        // The expected line is a fixed number that belongs to the thrown location, so a change to
        // it there must be made here too.
        EXPECT_EQ(e.location().line, 25);
    }
#endif
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
