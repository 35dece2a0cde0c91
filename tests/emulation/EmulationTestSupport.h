// Helpers shared by the emulation tests: a scratch host directory and a machine over it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "emulation/Machine.h"
#include "os/win32api.h"

namespace EmulationTest {

// A fresh host directory, removed with its content at the end of the test.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/varno-emulation-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~ScratchDirectory() {
        std::string command = "chmod -R u+w '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) {
        }
    }
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    void makeDirectory(const std::string& name) const { mkdir(sub(name).c_str(), 0777); }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(sub(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(sub(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(sub(name).c_str(), &st) == 0;
    }

private:
    std::string path_;
};

// Each test starts on the default host with no faults and ends there.
class EmulationTestBase : public ::testing::Test {
protected:
    void SetUp() override { Varno::Emulation::resetMachine(); }
    void TearDown() override { Varno::Emulation::resetMachine(); }

    // Loads a machine whose drive C: is the scratch directory, plus any further text.
    void loadMachineWithC(const std::string& extra = "", const std::string& machineKeys = "") {
        std::string text = "[machine]\n" + machineKeys + "[drive C]\npath = " + scratch.path() + "\n" + extra;
        std::string error;
        ASSERT_TRUE(Varno::Emulation::loadMachineText(text, scratch.path(), &error)) << error;
    }

    ScratchDirectory scratch;
};

}  // namespace EmulationTest
