// The abort report on the emulated PC: one of the machine's files, in its current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "core/KalvexAbortServer.h"
#include "core/ScratchDirectory.h"
#include "emulation/Machine.h"

using Varno::KalvexAbortObject;
using Varno::KalvexAbortServer;
using Varno::KalvexAbortServerReporter;

namespace {

void abortsOnAnEmulatedPc(const std::string& root) {
    // A death test matches its pattern against the child's stderr only, so the announcement on
    // cout is sent there.
    std::cout.rdbuf(std::cerr.rdbuf());
    std::string error;
    // Exit status 3 keeps a failed machine set-up from passing for the status 0 that the test
    // expects.
    if (!Varno::Emulation::loadMachineText("[machine]\nwindows = XP\ncurrent_directory = C:\\WORK\n[drive C]\npath = " +
                                               root + "\n",
                                           root, &error))
        std::exit(3);
    try {
        KalvexAbortServerReporter reporter;
        KalvexAbortServer::instance().abort(std::runtime_error("on the machine"), false);
    } catch (const KalvexAbortObject&) {
    }
    std::exit(0);
}

TEST(KalvexAbortServerDeathTest, ReportFileIsInTheMachinesCurrentDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path root = std::filesystem::absolute("machine-root");
    std::filesystem::create_directories(root / "WORK");
    // A report left in the host's directory by an earlier run would fail the last check, which
    // shows that the abort wrote nothing there.
    std::filesystem::remove("kalvx.txt");
    EXPECT_EXIT(abortsOnAnEmulatedPc(root.string()), ::testing::ExitedWithCode(0), "ABORTING! See kalvx.txt");
    // Read from the host side without converting line ends, so the "\r\n" of the machine's file
    // shows.
    EXPECT_EQ(VarnoTest::readFile(root / "WORK" / "kalvx.txt"), "on the machine\r\n");
    EXPECT_FALSE(std::filesystem::exists("kalvx.txt"));
}

}  // namespace
