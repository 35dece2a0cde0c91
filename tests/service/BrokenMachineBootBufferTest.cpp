// ReturnBootDriveBuffer on a PC whose machine file cannot be loaded: the buffer says "ERROR" as
// on any boot path that cannot be determined. Only a fresh process reads VARNO_MACHINE.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "varnovp.h"

namespace {

#ifndef _WIN32
int bootBufferOnBrokenMachine() {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    const int length = ReturnBootDriveBuffer(buffer, sizeof buffer);
    const bool filled = std::memcmp(buffer, "ERROR\0\0\0", sizeof buffer) == 0;
    std::fprintf(stderr, "length %d, buffer %.8s\n", length, buffer);
    return length == 0 && filled ? 0 : 1;
}

TEST(BrokenMachineBootBufferDeathTest, FilledAsOnAnyFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = testing::TempDir() + "broken-boot-buffer.ini";
    std::ofstream(file) << "[machine]\nwindows = 3.11\n";
    setenv("VARNO_MACHINE", file.c_str(), 1);
    EXPECT_EXIT(std::exit(bootBufferOnBrokenMachine()), testing::ExitedWithCode(0), "length 0, buffer ERROR");
    unsetenv("VARNO_MACHINE");
}
#endif

}  // namespace
