// Interrupt 2Fh function 4A11h on Windows 9x machines: disk compression answers only where the
// machine file installs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "EmulationTestSupport.h"

namespace {

using EmulationTest::ScratchDirectory;

// Calls interrupt 2Fh through the 9x real-mode interrupt library and checks the registers that
// come back. The test loads a machine without disk compression, then one that installs it, and
// asks both through query. The loaded machine is shared state that outlives a load, so each query
// answers for the latest one, and the test resets it at the end.
typedef DWORD(WINAPI* Int86)(DWORD, void*, DWORD, DWORD);

struct Answer {
    uint16_t ax, bx, cx;
};

// One 4A11h call with subfunction `bx` and drive `dl` through the real-mode interrupt library.
Answer query(uint16_t bx, uint8_t dl) {
    HMODULE library = LoadLibraryA("Int86_32.dll");
    EXPECT_NE(nullptr, library);
    Int86 call = reinterpret_cast<Int86>(reinterpret_cast<void (*)()>(GetProcAddress(library, "_W32Int86@16")));
    // The register block is addressed by byte, low byte first: BX at 16, DL at 20, CX at 24 and AX
    // at 28.
    uint8_t r[50] = {0};
    r[28] = 0x11, r[29] = 0x4A;  // AX
    r[16] = static_cast<uint8_t>(bx), r[17] = static_cast<uint8_t>(bx >> 8);
    r[20] = dl;
    if (call) call(0x2F, r, 0, 0);
    // Puts the bytes together again: 0x11 | 0x4A << 8 is 0x4A11, the value AX keeps when nothing
    // answers.
    return Answer{static_cast<uint16_t>(r[28] | r[29] << 8), static_cast<uint16_t>(r[16] | r[17] << 8),
                  static_cast<uint16_t>(r[24] | r[25] << 8)};
}

TEST(DiskCompression, AnswersWhereTheMachineFileInstallsIt) {
    ScratchDirectory scratch;
    scratch.write("d.img", std::string(1 << 20, '\0'));
    // Drive D comes last so that a compressed_host line appended to this text belongs to D.
    std::string base = "[disk 0]\nimage = d.img\n[drive C]\npath = " + scratch.path() + "\n[drive D]\npath = " +
                       scratch.path() + "\n";
    std::string error;
    ASSERT_TRUE(Varno::Emulation::loadMachineText("[machine]\nwindows = 98\n" + base, scratch.path(), &error)) << error;
    EXPECT_EQ(0x4A11u, query(0, 0).ax);  // nobody answers

    ASSERT_TRUE(Varno::Emulation::loadMachineText(
        "[machine]\nwindows = 98\ndisk_compression = yes\n" + base + "compressed_host = C\n", scratch.path(), &error))
        << error;
    Answer installed = query(0, 0);
    EXPECT_EQ(0u, installed.ax);
    EXPECT_EQ(0x444Du, installed.bx);
    EXPECT_EQ(0x0103u, installed.cx);  // one compressed drive, the first is D
    struct Case {
        uint8_t drive;
        // Drives count from A = 0. D is 3 and compressed on host C, giving 0x80 | 2 = 0x82; the
        // uncompressed C gives its own number, 2.
        uint16_t bl;
    } cases[] = {{3, 0x82}, {2, 0x02}, {0, 0x00}};
    for (const Case& c : cases) {
        Answer map = query(1, c.drive);
        EXPECT_EQ(0u, map.ax);
        EXPECT_EQ(c.bl, map.bx & 0xFF) << int(c.drive);
    }
    EXPECT_FALSE(Varno::Emulation::loadMachineText("[machine]\nwindows = 98\ndisk_compression = maybe\n" + base,
                                                   scratch.path(), &error));
    EXPECT_FALSE(Varno::Emulation::loadMachineText(base + "compressed_host = 7\n", scratch.path(), &error));
    Varno::Emulation::resetMachine();
}

}  // namespace
