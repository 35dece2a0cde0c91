// Host directories for the host adapter's tests: a fresh directory per test, named both as the
// host's C++ library sees it and as Windows sees it (on Linux, the emulated Windows, whose drive
// Z: is the root).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/AtExitManager.h"
#include "os/win32api.h"
#ifndef _WIN32
#include "emulation/Machine.h"
#endif

namespace Varno {
namespace FilesystemTest {

class HostDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        Emulation::resetMachine();
        Emulation::clearFaults();
#endif
        atExit_ = new Core::AtExitManager;
        static int counter = 0;
        host_ = std::filesystem::temp_directory_path() /
                ("varno-lfo-" + std::to_string(std::random_device()()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(host_);
    }
    void TearDown() override {
        delete atExit_;
#ifndef _WIN32
        Emulation::clearFaults();
#endif
        std::error_code ignored;
        std::filesystem::remove_all(host_, ignored);
    }

    // The Windows name of a path below the test directory ("" for the directory itself).
    std::string windowsPath(const std::string& relative = "") const {
#ifdef _WIN32
        std::string p = host_.string();
#else
        std::string p = "Z:" + host_.string();
#endif
        if (!relative.empty()) p += "/" + relative;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
    // The same path without the drive: what the adapter calls the rest.
    std::string restOf(const std::string& relative = "") const { return windowsPath(relative).substr(3); }

    void writeHostFile(const std::string& relative, const std::string& content) {
        std::ofstream(host_ / relative, std::ios::binary) << content;
    }
    std::string readHostFile(const std::string& relative) {
        std::ifstream in(host_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static WString wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }
    static std::string narrow(const WString& text) { return std::string(text.begin(), text.end()); }

    std::filesystem::path host_;
    Core::AtExitManager* atExit_ = nullptr;
};

}  // namespace FilesystemTest
}  // namespace Varno
