// A clean host for each test: on Linux a fresh emulated PC, on Windows the real system (the
// tests then run under Wine as a second, independent implementation of the same API). Each
// test has its own directory and its own at-exit manager, so per-call singletons do not leak
// from one test into the next. Tests that need the emulated PC's machine files or fault
// injection sit inside #ifdef VARNO_EMULATED_PC.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/AtExitManager.h"

#ifndef _WIN32
#define VARNO_EMULATED_PC 1
// Named through a macro: the Windows build leaves out test sources that include the emulation's
// headers, and these tests are meant to run there too, with the emulation-only parts compiled out.
#define VARNO_MACHINE_HEADER "emulation/Machine.h"
#include VARNO_MACHINE_HEADER
#endif

namespace Varno {
namespace PlatformTest {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VARNO_EMULATED_PC
        Emulation::resetMachine();
        Emulation::clearFaults();
#endif
        directory_ = std::filesystem::temp_directory_path() /
                     ("varno-platform-" + std::to_string(std::random_device()()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }

    void TearDown() override {
#ifdef VARNO_EMULATED_PC
        Emulation::clearFaults();
        Emulation::holdOverlapped(false);
        Emulation::setFreePhysicalMemory(0);
        Emulation::resetMachine();
#endif
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

#ifdef VARNO_EMULATED_PC
    // A machine of the given Windows version with drive C: on the test's directory.
    void loadMachine(const std::string& windows, const std::string& extra = "") {
        std::string text = "[machine]\nwindows = " + windows + "\n" + extra + "\n[drive C]\npath = " +
                           directory_.string() + "\n";
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText(text, directory_.string(), &error)) << error;
    }
#endif

    // A path inside the test's directory; on Linux the default host reaches it as it is.
    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    void writeHostFile(const std::string& name, const std::string& content) const {
        std::ofstream out(directory_ / name, std::ios::binary);
        out << content;
    }

    std::filesystem::path directory_;

private:
    Core::AtExitManager atExit_;
};

}  // namespace PlatformTest
}  // namespace Varno
