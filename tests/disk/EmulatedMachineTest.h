// A test on an emulated PC whose machine file lives in a fresh directory with a "c" folder for
// drive C:, image files made on demand; the machine and configuration are reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ConfigurationServer.h"
#include "emulation/Machine.h"

namespace Varno {
namespace DiskTest {

class EmulatedMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-" + test->test_suite_name() + "-" + test->name() + "-" +
               std::to_string(std::random_device()());
        std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/c'").c_str());
    }
    void TearDown() override {
        Core::ConfigurationServer::instance().clear();
        Emulation::resetMachine();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // A sparse image file of `bytes` bytes.
    void image(const std::string& name, uint64_t bytes) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(bytes - 1));
        out.put(0);
    }
    // "[machine]" with `windows`, drive C: on the "c" folder, then `sections`.
    void machine(const std::string& windows, const std::string& sections) {
        std::string error;
        ASSERT_TRUE(Emulation::loadMachineText("[machine]\nwindows = " + windows + "\n[drive C]\npath = c\n" + sections,
                                               dir_, &error))
            << error;
    }
    std::vector<uint8_t> imageAt(const std::string& name, uint64_t sector, size_t count) {
        std::vector<uint8_t> bytes(count * 512);
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(sector * 512));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    std::string dir_;
};

}  // namespace DiskTest
}  // namespace Varno
