// A machine file that cannot be read leaves every export failing with its reason, never running on
// the default host. Only a fresh process reads VARNO_MACHINE, hence the re-executing death test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "service/CallFrame.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

using namespace Varno;

namespace {

#ifndef _WIN32
int exportOnBrokenMachine() {
    bool ran = false;
    const int result = Service::runExport(Service::FrameKind::sharedReporter, 23, [&] {
        ran = true;
        return 0;
    });
    const std::string text = Service::lastErrorText();
    const bool named = text.find("broken-machine.ini") != std::string::npos && text.find(":2:") != std::string::npos;
    std::fprintf(stderr, "last error: %s\n", text.c_str());
    return ran ? 100 : (named ? result : 99);
}

TEST(BrokenMachineDeathTest, EveryExportFailsWithTheFileLineAndProblem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = testing::TempDir() + "broken-machine.ini";
    std::ofstream(file) << "[machine]\nwindows = 3.11\n";
    setenv("VARNO_MACHINE", file.c_str(), 1);
    EXPECT_EXIT(std::exit(exportOnBrokenMachine()), testing::ExitedWithCode(23), "last error: .*broken-machine.ini");
    unsetenv("VARNO_MACHINE");
}
#endif

}  // namespace
