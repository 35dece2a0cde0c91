/*
 * Checks how a software interrupt call is routed and how its register block is laid out and
 * translated. A CarrierScope swaps the real carriers for fakes that write into a Recorder, so a
 * test fills registers, calls interrupt, and then reads which carrier was used and what it
 * received. On Windows 9x some calls go to a device with their segment and offset pairs merged
 * into 32-bit registers; the others go to an outside carrier together with up to two buffer
 * addresses. A set carry flag means failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/GeneralException.h"
#include "platform/RealModeRegisters.h"

namespace Varno {
namespace PlatformTest {
namespace {

using Hal::InterruptCarriers;
using Hal::makePointer;
using Hal::RealModeRegisters;
using Hal::VWin32Registers;

// Records what the interrupt service hands to its carriers.
struct Recorder {
    // The defaults describe Windows 9x with a device that accepts the call and answers with carry
    // clear. Tests change only what they need.
    bool windows9x = true;
    BOOL deviceResult = TRUE;
    uint32_t deviceFlags = 0;  // flags the device answers with
    std::vector<DWORD> codes;
    VWin32Registers sent;
    int outsideCalls = 0;
    uint32_t number = 0, bufferA = 0, bufferB = 0;
    RealModeRegisters seen;
};
// The fake carriers capture nothing, so they find the current Recorder through this pointer. It is
// null outside a CarrierScope, and only one scope may be active at a time.
Recorder* recorder = nullptr;

// Installs the fakes for its own lifetime and puts the former carriers back, so one test's fakes
// do not reach the next.
class CarrierScope {
public:
    explicit CarrierScope(Recorder& r) {
        recorder = &r;
        InterruptCarriers fake = {
            [] { return recorder->windows9x; },
            [](DWORD code, VWin32Registers& block) -> BOOL {
                recorder->codes.push_back(code);
                // Copied before the flags are answered, so sent shows the block as it arrived,
                // with the preset carry still in it.
                recorder->sent = block;
                // A refused call leaves the flags alone, as a device that never ran would. On
                // success the default of 0 clears the carry.
                if (recorder->deviceResult) block.set(VWin32Registers::kFlags, recorder->deviceFlags);
                return recorder->deviceResult;
            },
            [](uint32_t number, RealModeRegisters& registers, uint32_t a, uint32_t b) {
                ++recorder->outsideCalls;
                recorder->number = number;
                recorder->bufferA = a;
                recorder->bufferB = b;
                recorder->seen = registers;
            }};
        previous_ = Hal::setInterruptCarriers(&fake);
    }
    ~CarrierScope() {
        // The old carriers return before the pointer is cleared, so no fake can run with a null
        // recorder.
        Hal::setInterruptCarriers(&previous_);
        recorder = nullptr;
    }

private:
    InterruptCarriers previous_;
};

// Each register gets its own value, so a merged pointer shows its sources: ES:BX is 0x12340010,
// DS:DX is 0x56780020 and ES:DI is 0x12340030.
RealModeRegisters registers(uint8_t ah, uint8_t al) {
    RealModeRegisters r;
    r.setAh(ah);
    r.setAl(al);
    r.setEs(0x1234);
    r.setDs(0x5678);
    r.setBx(0x0010);
    r.setDx(0x0020);
    r.setDi(0x0030);
    r.setSi(0x0040);
    return r;
}

TEST(RealModeRegistersTest, LayoutIsTheRealModeCallStructure) {
    RealModeRegisters r;
    // EDX starts at byte 20 with its low byte first, so DL is 0x44 at byte 20 and the top byte
    // 0x11 is at byte 23.
    r.setEdx(0x11223344);
    r.setAh(0x42);
    r.setAl(0x07);
    r.setFlags(0x0001);
    r.setEs(0xBEEF);
    r.setSs(0xCAFE);
    const uint8_t* b = r.data();
    EXPECT_EQ(b[20], 0x44);  // DL
    EXPECT_EQ(b[23], 0x11);
    EXPECT_EQ(r.dl(), 0x44);
    EXPECT_EQ(r.dh(), 0x33);
    EXPECT_EQ(b[28], 0x07);  // AL
    EXPECT_EQ(b[29], 0x42);  // AH
    EXPECT_EQ(b[32], 0x01);
    // The segment registers are 16-bit words after the flags, also low byte first: ES at bytes 34
    // and 35, SS at 48 and 49.
    EXPECT_EQ(b[34], 0xEF);
    EXPECT_EQ(b[35], 0xBE);
    EXPECT_EQ(b[48], 0xFE);
    EXPECT_EQ(b[49], 0xCA);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(makePointer(0x1234, 0x5678), 0x12345678u);
    uint16_t segment = 0, offset = 0;
    Hal::splitPointer(0x9ABCDEF0u, segment, offset);
    EXPECT_EQ(segment, 0x9ABC);
    EXPECT_EQ(offset, 0xDEF0);
}

// Only registers that hold a pointer for the given function gain a segment in their high word. An
// ioctl read merges DS into EDX, while a device info request keeps plain DX.
TEST(RealModeRegistersTest, TheDeviceTakesItsCallsWithTranslatedPointers) {
    struct Case {
        const char* name;
        uint8_t number, ah, al, dl;
        DWORD code;
        uint32_t ebx, edx, edi;  // expected in the device block
    } cases[] = {
        {"int 13 read diskette", 0x13, 0x02, 1, 0x00, 4, 0x12340010, 0x00000000, 0x00000030},
        {"int 13 reset diskette", 0x13, 0x00, 0, 0x01, 4, 0x00000010, 0x00000001, 0x00000030},
        {"int 21 ioctl read", 0x21, 0x44, 0x02, 0, 1, 0x00000010, 0x56780020, 0x00000030},
        {"int 21 generic ioctl", 0x21, 0x44, 0x0D, 0, 1, 0x00000010, 0x56780020, 0x00000030},
        {"int 21 ioctl device info", 0x21, 0x44, 0x00, 0, 1, 0x00000010, 0x00000020, 0x00000030},
        {"int 21 free space", 0x21, 0x73, 0x03, 0, 6, 0x00000010, 0x56780020, 0x12340030},
        {"int 21 get DPB", 0x21, 0x73, 0x02, 0, 6, 0x00000010, 0x00000020, 0x12340030},
        {"int 21 set DPB", 0x21, 0x73, 0x04, 0, 6, 0x00000010, 0x00000020, 0x12340030},
        {"int 21 absolute io", 0x21, 0x73, 0x05, 0, 6, 0x56780010, 0x00000020, 0x00000030},
        {"int 25", 0x25, 0x00, 0x02, 0, 2, 0x56780010, 0x00000020, 0x00000030},
        {"int 26", 0x26, 0x00, 0x02, 0, 3, 0x56780010, 0x00000020, 0x00000030},
    };
    for (const Case& c : cases) {
        Recorder r;
        CarrierScope scope(r);
        RealModeRegisters regs = registers(c.ah, c.al);
        // Only interrupt 13h takes the drive from DL here. Setting it in the other cases would
        // spoil the 0x0020 in DX that their expected EDX relies on.
        if (c.number == 0x13) regs.setDl(c.dl);
        EXPECT_TRUE(regs.interrupt(c.number)) << c.name;
        ASSERT_EQ(r.codes.size(), 1u) << c.name;
        EXPECT_EQ(r.codes[0], c.code) << c.name;
        EXPECT_EQ(r.outsideCalls, 0) << c.name;
        EXPECT_EQ(r.sent.get(VWin32Registers::kEbx), c.ebx) << c.name;
        EXPECT_EQ(r.sent.get(VWin32Registers::kEdx), c.edx) << c.name;
        EXPECT_EQ(r.sent.get(VWin32Registers::kEdi), c.edi) << c.name;
        // With the carry set beforehand, a call that nobody answers counts as failed.
        EXPECT_EQ(r.sent.get(VWin32Registers::kFlags), 1u) << c.name << ": carry is preset";
    }
}

// The cases lie just past what the device takes: drive 80h instead of a diskette, function 41h,
// ioctl 12h, and other DOS functions and interrupts.
TEST(RealModeRegistersTest, CallsTheDeviceDoesNotCarryGoOutside) {
    struct Case {
        const char* name;
        uint8_t number, ah, al, dl;
    } cases[] = {
        {"hard disk", 0x13, 0x02, 1, 0x80},
        {"extension on diskette", 0x13, 0x41, 0, 0x00},
        {"ioctl beyond 11h", 0x21, 0x44, 0x12, 0},
        {"open file", 0x21, 0x3D, 0, 0},
        {"multiplex", 0x2F, 0x00, 0, 0},
    };
    for (const Case& c : cases) {
        Recorder r;
        CarrierScope scope(r);
        RealModeRegisters regs = registers(c.ah, c.al);
        regs.setDl(c.dl);
        // The return value is not checked, since the outside fake only records the call and
        // answers nothing.
        regs.interrupt(c.number);
        EXPECT_TRUE(r.codes.empty()) << c.name;
        EXPECT_EQ(r.outsideCalls, 1) << c.name;
        EXPECT_EQ(r.number, c.number) << c.name;
    }
}

// Uses the diskette read function that goes to the device on Windows 9x, so the system version
// alone decides the route.
TEST(RealModeRegistersTest, OnNtEverythingGoesOutside) {
    Recorder r;
    r.windows9x = false;
    CarrierScope scope(r);
    RealModeRegisters regs = registers(0x02, 1);
    regs.interrupt(0x13);
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(r.outsideCalls, 1);
}

TEST(RealModeRegistersTest, AFailedDeviceCallLeavesTheCarrySet) {
    Recorder r;
    r.deviceResult = FALSE;
    CarrierScope scope(r);
    RealModeRegisters regs = registers(0x00, 0);
    // The fake returns FALSE without touching the flags, so the carry set before the call is what
    // the caller sees.
    EXPECT_FALSE(regs.interrupt(0x13));
    EXPECT_TRUE(regs.carry());
}

TEST(RealModeRegistersTest, TheDeviceAnswerComesBack) {
    Recorder r;
    CarrierScope scope(r);
    RealModeRegisters regs = registers(0x44, 0x0D);
    // The fake device echoes the block; DS follows the high word of the translated EDX.
    EXPECT_TRUE(regs.interrupt(0x21));
    EXPECT_EQ(regs.edx(), 0x56780020u);
    EXPECT_EQ(regs.ds(), 0x5678);
    // The device accepts the call but answers with carry set, and interrupt must report that as a
    // failure as well.
    r.deviceFlags = 1;
    EXPECT_FALSE(regs.interrupt(0x21));
}

TEST(RealModeRegistersTest, OutsideBuffersFollowTheTable) {
    // The packet of the extended transfers lies where a 32-bit address reaches it.
    static uint8_t packetStorage[16];
    uint8_t* packet = packetStorage;
    // 0xFFFFFFF0 is the last start at which all 16 bytes lie below 4 GiB. A 64-bit build may place
    // the array higher, and the case that needs it is then skipped.
    bool packetReachable = reinterpret_cast<uintptr_t>(packet) <= 0xFFFFFFF0u;
    uint32_t packetAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(packet));
    std::memset(packet, 0, 16);
    // Bytes 4 to 7 hold the transfer address as offset 5678h and segment 1234h, low byte first, so
    // the expected first buffer is 0x12345678.
    packet[4] = 0x78, packet[5] = 0x56, packet[6] = 0x34, packet[7] = 0x12;

    // Plain reads and writes pass ES:BX as the first buffer. An extended read takes its first
    // buffer from inside the packet and passes the packet itself as the second.
    struct Case {
        const char* name;
        uint8_t number, ah, al;
        uint32_t a, b;
        bool needsPacket;
    } cases[] = {
        {"int 13 read", 0x13, 0x02, 1, 0x12340010, 0, false},
        {"int 13 write", 0x13, 0x03, 1, 0x12340010, 0, false},
        {"int 13 extended read", 0x13, 0x42, 0, 0x12345678, packetAddress, true},
        {"int 13 extended verify", 0x13, 0x44, 0, 0, 0x56780040, false},
        {"int 13 parameters", 0x13, 0x48, 0, 0, 0x56780040, false},
        {"int 13 function 50h", 0x13, 0x50, 0, 0, 0x12340040, false},
        {"int 13 reset", 0x13, 0x00, 0, 0, 0, false},
        {"int 21 open", 0x21, 0x3D, 0, 0, 0x56780020, false},
        {"int 21 ioctl read", 0x21, 0x44, 0x02, 0x56780020, 0, false},
        {"int 21 ioctl other", 0x21, 0x44, 0x00, 0, 0, false},
    };
    for (const Case& c : cases) {
        if (c.needsPacket && !packetReachable) continue;
        Recorder r;
        r.windows9x = false;
        CarrierScope scope(r);
        RealModeRegisters regs = registers(c.ah, c.al);
        if (c.number == 0x13) regs.setDl(0x80);
        // Flags, SP and SS start with junk because the carrier must see all three as zero.
        regs.setFlags(0xFFFF);
        regs.setSp(0x1000);
        regs.setSs(0x2000);
        if (c.needsPacket) {
            // Splits the packet's address into DS and SI, the halves that merge back into the full
            // 32-bit address.
            regs.setDs(static_cast<uint16_t>(packetAddress >> 16));
            regs.setSi(static_cast<uint16_t>(packetAddress));
        }
        regs.interrupt(c.number);
        EXPECT_EQ(r.bufferA, c.a) << c.name;
        EXPECT_EQ(r.bufferB, c.b) << c.name;
        EXPECT_EQ(r.seen.flags(), 0) << c.name;
        EXPECT_EQ(r.seen.sp(), 0) << c.name;
        EXPECT_EQ(r.seen.ss(), 0) << c.name;
    }
}

TEST(RealModeRegistersTest, FunctionFFhAnswersThroughTheProcessArea) {
    Recorder r;
    r.windows9x = false;
    CarrierScope scope(r);
    RealModeRegisters regs = registers(0xFF, 0);
    regs.setDl(0x80);
    EXPECT_TRUE(regs.interrupt(0x13));
    ASSERT_NE(r.bufferB, 0u);
    // ES:BX must come back pointing to the second buffer. The fake changes no registers, so
    // interrupt itself has to set the pair.
    EXPECT_EQ(makePointer(regs.es(), regs.bx()), r.bufferB);
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
