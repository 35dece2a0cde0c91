// A fresh emulated PC for each test, with its own at-exit manager so that per-call singletons
// do not leak from one test into the next.
#pragma once

#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/AtExitManager.h"
#include "emulation/Machine.h"

namespace Varno {
namespace PlatformTest {

class EmulatedPcTest : public ::testing::Test {
protected:
    void SetUp() override {
        Emulation::resetMachine();
        Emulation::clearFaults();
        // A unique directory per test, so parallel test runs never share files.
        directory_ = std::filesystem::temp_directory_path() /
                     ("varno-platform-" + std::to_string(std::random_device()()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                      std::to_string(counter()++));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }

    void TearDown() override {
        Emulation::clearFaults();
        Emulation::holdOverlapped(false);
        Emulation::setFreePhysicalMemory(0);
        Emulation::resetMachine();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // A machine of the given Windows version with drive C: on the test's directory.
    void loadMachine(const std::string& windows, const std::string& extra = "") {
        std::string text = "[machine]\nwindows = " + windows + "\n" + extra + "\n[drive C]\npath = " +
                           directory_.string() + "\n";
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText(text, directory_.string(), &error)) << error;
    }

    // A host path inside the test's directory, usable on the default host (drive Z: is "/").
    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    void writeHostFile(const std::string& name, const std::string& content) const {
        std::ofstream out(directory_ / name, std::ios::binary);
        out << content;
    }

    std::filesystem::path directory_;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    Core::AtExitManager atExit_;
};

}  // namespace PlatformTest
}  // namespace Varno

#endif
