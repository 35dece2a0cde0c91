/*
 * Checks in which order an abort server uses its reporters, what it writes, and how the process
 * then unwinds or ends. The first tests drive a plain server that reports into a string, with
 * reporters that log each offer and throw instead of ending the process. The later ones use the
 * process-wide KalvexAbortServer and its file kalvx.txt. Where the process must be new or must
 * end, the work runs in a death-test child, and its exit status, stderr or report file is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/AbortReport.h"
#include "core/AbortServer.h"
#include "core/AtExitManager.h"
#include "core/KalvexAbortServer.h"
#include "core/ScratchDirectory.h"
#include "os/win32api.h"

using namespace Varno::Core;
using Varno::KalvexAbortObject;
using Varno::KalvexAbortServer;
using Varno::KalvexAbortServerReporter;

namespace {

class StringAbortServer : public AbortServer {
public:
    std::ostream& getReportStream() override { return out; }
    std::ostringstream out;
};

// Thrown by RecordingReporter::abort where a real reporter would end the process, so a test can
// see which reporter was asked to abort and with which flag.
struct Unwound {
    std::string by;
    bool critical;
};

// Logs each offer as "name:kind " and answers with `handles`, where true ends the offering. The
// log is held by reference, so it has to be declared before the reporters that write to it.
class RecordingReporter : public AbortServerReporter {
public:
    RecordingReporter(AbortServer& server, std::string name, std::string& log, bool handles)
        : AbortServerReporter(server), name_(std::move(name)), log_(log), handles_(handles) {}
    void writeHeader(std::ostream& out) override { out << "[" << name_ << "]"; }
    bool report(const GeneralException&) override { return note("general"); }
    bool report(const std::exception&) override { return note("standard"); }
    bool reportUnknown() override { return note("unknown"); }
    void abort(bool critical) override { throw Unwound{name_, critical}; }

private:
    bool note(const char* kind) {
        log_ += name_ + ":" + kind + " ";
        return handles_;
    }
    std::string name_;
    std::string& log_;
    bool handles_;
};

TEST(AbortServer, TopReporterWritesFirstThenTheRestFromTheBottomAndIsTakenOff) {
    StringAbortServer server;
    std::string log;
    RecordingReporter a(server, "A", log, true);
    RecordingReporter b(server, "B", log, false);
    RecordingReporter c(server, "C", log, false);
    try {
        server.abort(std::runtime_error("disk on fire"), false);
        FAIL() << "the top reporter's abort unwinds";
    } catch (const Unwound& unwound) {
        EXPECT_EQ(unwound.by, "C");
        EXPECT_FALSE(unwound.critical);
    }
    // C, on top, writes its header first. The others follow from the bottom, A then B, and the
    // failure text comes after all the headers.
    EXPECT_EQ(server.out.str(), "[C][A][B]disk on fire\n");
    // Offered from the top down after the taken one, up to the first that deals with it.
    EXPECT_EQ(log, "C:standard B:standard A:standard ");
    // C is still in scope here but no longer listed: the abort itself took it off, which leaves A
    // and B with B on top.
    ASSERT_EQ(server.reporters().size(), 2u);
    EXPECT_EQ(server.reporters().back(), &b);
}

TEST(AbortServer, FailureTextsOfEachKind) {
    StringAbortServer server;
    // With no reporter listed, a non-critical abort writes its text and returns, so the three
    // texts gather in one stream.
    server.abort(XAssert(SourceLocation{"Check", 5}, "ok"), false);
    server.abort(false);
    server.abort(std::logic_error("what text"), false);
    EXPECT_EQ(server.out.str(),
              "Assertion failed\nok\nGenerated at Check:5\n\nProgram Call Stack\n\n\n"
              "Program terminated due to an unknown exception.\n"
              "what text\n");
}

TEST(AbortServer, ReporterThatDealsWithItStopsTheOffer) {
    StringAbortServer server;
    std::string log;
    RecordingReporter a(server, "A", log, false);
    RecordingReporter b(server, "B", log, true);
    RecordingReporter c(server, "C", log, true);
    // C deals with the failure, so B and A are not asked, although B would have dealt with it too.
    // C's abort still runs and throws.
    EXPECT_THROW(server.abort(false), Unwound);
    EXPECT_EQ(log, "C:unknown ");
}

TEST(AbortServer, ReportersPopOnlyFromTheTop) {
    StringAbortServer server;
    std::string log;
    // On the heap, so that it can be destroyed while `upper` still lies above it.
    auto* lower = new RecordingReporter(server, "lower", log, true);
    RecordingReporter upper(server, "upper", log, true);
    delete lower;  // not on top: stays listed
    EXPECT_EQ(server.reporters().size(), 2u);
    server.pop(&upper);
    // The second pop finds `lower` on top instead of `upper` and changes nothing, so one entry
    // remains.
    server.pop(&upper);
    EXPECT_EQ(server.reporters().size(), 1u);
    server.pop(lower);  // compares only, never dereferences
    EXPECT_TRUE(server.reporters().empty());
}

TEST(KalvexAbortServer, OwnReporterAnnouncesAndUnwinds) {
    KalvexAbortServer& server = KalvexAbortServer::instance();
    // The server is shared by the whole process and may already have reporters, so the counts are
    // compared with this one rather than with 0.
    const size_t before = server.reporters().size();
    std::ostringstream announced;
    // The old buffer has to be put back before `announced` is destroyed, or cout would write into
    // a dead object.
    std::streambuf* saved = std::cout.rdbuf(announced.rdbuf());
    {
        KalvexAbortServerReporter reporter;
        EXPECT_EQ(server.reporters().size(), before + 1);
        EXPECT_THROW(server.abort(XAssert(SourceLocation{"Own", 1}, "first marker"), false), KalvexAbortObject);
        // The abort has taken the reporter off while the object is still alive. The check after
        // the block shows that its destructor takes off no other one.
        EXPECT_EQ(server.reporters().size(), before);
    }
    std::cout.rdbuf(saved);
    EXPECT_EQ(server.reporters().size(), before);
    EXPECT_EQ(announced.str(), "ABORTING! See kalvx.txt for details.\n");
    // Searched rather than compared whole, because reports of one process append and earlier
    // aborts may stand before this one.
    EXPECT_NE(VarnoTest::readText("kalvx.txt").find("first marker"), std::string::npos);
}

// Runs in a process of its own: the report file is the process's first, and so starts afresh.
void twoReportsInANewProcess(const char* tag) {
    std::cout.rdbuf(std::cerr.rdbuf());
    KalvexAbortServer& server = KalvexAbortServer::instance();
    for (int i = 1; i <= 2; ++i) {
        // A new reporter for each round, since the abort takes the previous one off the list.
        KalvexAbortServerReporter reporter;
        try {
            server.abort(std::runtime_error(std::string(tag) + " report " + std::to_string(i)), false);
        } catch (const KalvexAbortObject&) {
        }
    }
    std::exit(0);
}

TEST(KalvexAbortServerDeathTest, ReportsOfOneProcessAppendAndANewProcessStartsAfresh) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text has to be gone after the first child's first report. The second child must likewise
    // replace the two alpha reports, not add to them.
    VarnoTest::writeFile("kalvx.txt", "stale text\n");
    EXPECT_EXIT(twoReportsInANewProcess("alpha"), ::testing::ExitedWithCode(0), "ABORTING! See kalvx.txt for details.");
    EXPECT_EQ(VarnoTest::readText("kalvx.txt"), "alpha report 1\nalpha report 2\n");
    EXPECT_EXIT(twoReportsInANewProcess("beta"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(VarnoTest::readText("kalvx.txt"), "beta report 1\nbeta report 2\n");
}

TEST(KalvexAbortServerDeathTest, CriticalAssertionReportsAndEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            AtExitManager atExit;
            VARNO_ASSERT(1 + 1 == 3);
        },
        ::testing::ExitedWithCode(1), "ABORTING! See kalvx.txt for details.");
    const std::string report = VarnoTest::readText("kalvx.txt");
    // rfind from position 0 tests for a prefix. The line number after the colon is left out, so
    // edits above the assertion do not break the test.
    EXPECT_EQ(report.rfind("Assertion failed\n1 + 1 == 3\nGenerated at AbortServerTest:", 0), 0u) << report;
}

TEST(KalvexAbortServerDeathTest, CriticalAbortWithoutReporterStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            KalvexAbortServer& server = KalvexAbortServer::instance();
            // An earlier failure took the bottom reporter: nobody is left to end the process.
            try {
                server.abort(false);
            } catch (const KalvexAbortObject&) {
            }
            server.abort(true);
        },
        ::testing::ExitedWithCode(1), "");
}

// The report is lost, the caller's process is not: the abort unwinds to the export as usual, and
// the next report tries the file again.
void abortsWithAnUnwritableReportFile() {
    std::cout.rdbuf(std::cerr.rdbuf());
    // A directory of the report file's name makes opening that file for writing fail.
    std::filesystem::create_directories("blocked/kalvx.txt");
    // Each way to go wrong has its own status: 3 for the set-up, 4 when abort returns, 6 when the
    // directory stays, 5 for a wrong final report.
    if (!SetCurrentDirectoryA("blocked")) std::exit(3);
    KalvexAbortServer& server = KalvexAbortServer::instance();
    try {
        KalvexAbortServerReporter reporter;
        server.abort(std::runtime_error("lost"), false);
        std::exit(4);
    } catch (const KalvexAbortObject&) {
    }
    // Through the Win32 API: the current directory is the process's on Windows, the machine's
    // on the emulated PC.
    if (!RemoveDirectoryA("kalvx.txt")) std::exit(6);
    try {
        KalvexAbortServerReporter reporter;
        server.abort(std::runtime_error("kept"), false);
    } catch (const KalvexAbortObject&) {
    }
    // Exactly "kept\n": the text of the failed report is not written later.
    std::exit(VarnoTest::readAbortReport() == "kept\n" ? 0 : 5);
}

TEST(KalvexAbortServerDeathTest, UnwritableReportFileLosesOnlyTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchors make this the whole of stderr: one notice of the failed write and a single "See
    // kalvx.txt" line for the two aborts.
    EXPECT_EXIT(abortsWithAnUnwritableReportFile(), ::testing::ExitedWithCode(0),
                "^ABORTING! AbortServer was unable to write out the details to kalvx.txt\n"
                "Make sure the path is correctly specified and that you have write access to it.\n"
                "ABORTING! See kalvx.txt for details.\n$");
}

}  // namespace
