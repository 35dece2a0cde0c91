// The trace log as the registry of the emulated PC switches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ScratchDirectory.h"
#include "core/TraceStack.h"
#include "emulation/Machine.h"

using namespace Varno::Core;
namespace Emulation = Varno::Emulation;

namespace {

const char* const firstKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\Ostrel Varno";
const char* const secondKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\Brelco Varno";

// Puts a backslash before each backslash and quote, as registry text needs: T:\a becomes T:\\a.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// One registry key for registryText(). The values for "absent" leave a line out, so a key can
// exist without holding any value.
struct Key {
    const char* name;
    int mode;              // -1: no TraceMode value
    std::string file;      // "": no TraceFile value
};

// Builds registry text with the keys in the order given. A mode of 3 becomes dword:00000003, and a
// key with mode -1 and no file leaves just its bracketed header, which still creates the key.
std::string registryText(std::initializer_list<Key> keys) {
    std::string text = "REGEDIT4\n\n";
    for (const Key& k : keys) {
        text += std::string("[") + k.name + "]\n";
        if (k.mode >= 0) {
            char value[32];
            std::snprintf(value, sizeof value, "dword:%08x", static_cast<unsigned>(k.mode));
            text += std::string("\"TraceMode\"=") + value + "\n";
        }
        if (!k.file.empty()) text += "\"TraceFile\"=\"" + escaped(k.file) + "\"\n";
        text += "\n";
    }
    return text;
}

// Trace settings are read once and then kept for the process, so a test that changes the registry
// has to call resetTraceSettings() before its first message.
class TraceLog : public ::testing::Test {
protected:
    void SetUp() override {
        Emulation::resetMachine();
        resetTraceSettings();
        traceFile_ = (std::filesystem::current_path() / "trace-log.txt").string();
        // File mode appends, so a file left by an earlier test would spoil the comparisons of the
        // whole text.
        std::filesystem::remove(traceFile_);
    }
    void TearDown() override {
        // Back to silence for whatever runs next in this process.
        useRegistry("REGEDIT4\n");
        resetTraceSettings();
        // This message makes the settings be read now, while the registry holds no key. They then
        // stay off for later tests, even after the machine is reset.
        traceMessage("settle");
        Emulation::resetMachine();
    }
    void useRegistry(const std::string& text) {
        std::string error;
        ASSERT_TRUE(Emulation::loadRegistryText(text, &error)) << error;
    }
    std::string traceText() { return VarnoTest::readFile(traceFile_); }

    std::string traceFile_;
};

TEST_F(TraceLog, WithoutAKeyNothingIsWrittenAndTheRegistryIsReadOnce) {
    useRegistry("REGEDIT4\n");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) traceMessage("quiet %d", i);
    // Switching tracing on later in the process changes nothing: the settings were read.
    useRegistry(registryText({{firstKey, 3, ""}}));
    traceMessage("still quiet");
    {
        VARNO_TRACE("Some", "method");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(traceMessagesWanted());
    // Nothing is left for a trace point to notify.
    EXPECT_FALSE(traceStack().hasActions());
}

TEST_F(TraceLog, FileModeAppendsEveryLine) {
    useRegistry(registryText({{firstKey, 1, traceFile_}}));
    // The line already in the file must survive, which tells appending from overwriting.
    VarnoTest::writeFile(traceFile_, "earlier\n");
    traceMessage("Heads           : %d", 255);
    traceMessage("calling %s", "findFreeSlot");
    EXPECT_EQ(traceText(), "earlier\nHeads           : 255\ncalling findFreeSlot\n");
}

TEST_F(TraceLog, NestedTracePointsLogSixIndentedLines) {
    useRegistry(registryText({{firstKey, 1, traceFile_}}));
    // A plain message comes first, so the settings have been read before the first trace point is
    // reached.
    traceMessage("start");
    {
        VARNO_TRACE("DiskManager", "getDrive");
        {
            VARNO_TRACE("BlockDeviceDisk", "read");
            {
                VARNO_TRACE("readSectors");
            }
        }
    }
    // The outermost trace point has no indent and each deeper one adds a space. Leave lines come
    // in reverse order as the scopes close, and a trace point without a class shows the method
    // name alone.
    EXPECT_EQ(traceText(),
              "start\n"
              ">DiskManager::getDrive\n"
              " >BlockDeviceDisk::read\n"
              "  >readSectors\n"
              "  <readSectors\n"
              " <BlockDeviceDisk::read\n"
              "<DiskManager::getDrive\n");
}

TEST_F(TraceLog, DefaultFileIsTraceTxtInTheTemporaryDirectory) {
    const std::filesystem::path temp = std::filesystem::current_path() / "temp";
    std::filesystem::create_directories(temp);
    std::string error;
    // Drive T: of the emulated PC maps to a host directory, so the default trace file can be read
    // back from there.
    const std::string machine = "[machine]\ntemp = T:\\\n\n[drive T]\npath = " + temp.string() + "\n";
    ASSERT_TRUE(Emulation::loadMachineText(machine, temp.string(), &error)) << error;
    resetTraceSettings();
    useRegistry(registryText({{firstKey, 1, ""}}));
    traceMessage("to the default file");
    EXPECT_EQ(VarnoTest::readFile(temp / "trace.txt"), "to the default file\n");
}

TEST_F(TraceLog, OnlyTheFirstKeyThatOpensCounts) {
    // The first key exists but has no TraceMode. If the search went on to the second key, its mode
    // 3 would print the message on standard error, so the empty capture shows that it stopped.
    useRegistry(registryText({{firstKey, -1, ""}, {secondKey, 3, traceFile_}}));
    testing::internal::CaptureStderr();
    traceMessage("dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(traceFile_));

    // Without this reset the settings taken from the first key would still hold and the new
    // registry would go unread.
    resetTraceSettings();
    useRegistry(registryText({{secondKey, 1, traceFile_}}));
    traceMessage("second key alone");
    EXPECT_EQ(traceText(), "second key alone\n");
}

TEST_F(TraceLog, DebuggerAndMessageBoxModesGoToStandardError) {
    useRegistry(registryText({{firstKey, 3, ""}}));
    testing::internal::CaptureStderr();
    traceMessage("to the debugger %d", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the debugger 3\n");

    resetTraceSettings();
    useRegistry(registryText({{firstKey, 2, ""}}));
    testing::internal::CaptureStderr();
    traceMessage("in a box");
    const std::string shown = testing::internal::GetCapturedStderr();
    // Mode 2 shows the message inside a box with a title, so the test looks for the two pieces
    // instead of comparing the whole output.
    EXPECT_NE(shown.find("Virtual Partition Debug Message"), std::string::npos) << shown;
    EXPECT_NE(shown.find("in a box"), std::string::npos) << shown;
}

TEST_F(TraceLog, ModeFourIsReadAgainAtTheNextMessage) {
    useRegistry(registryText({{firstKey, 4, traceFile_}}));
    traceMessage("dropped while unread");
    // Mode 4 drops the message yet leaves messages wanted, unlike the modes that are off, so
    // callers keep sending and the next message can read the registry again.
    EXPECT_TRUE(traceMessagesWanted());
    // There is no resetTraceSettings() here on purpose: the next message has to pick up mode 1 by
    // itself.
    useRegistry(registryText({{firstKey, 1, traceFile_}}));
    traceMessage("read again");
    EXPECT_EQ(traceText(), "read again\n");
}

TEST_F(TraceLog, OtherModesAreOff) {
    for (int mode : {0, 5, 255}) {
        resetTraceSettings();
        // A usable file is named for each mode, so its absence at the end comes from the mode and
        // not from a missing path.
        useRegistry(registryText({{firstKey, mode, traceFile_}}));
        traceMessage("mode %d", mode);
        EXPECT_FALSE(traceMessagesWanted()) << mode;
    }
    EXPECT_FALSE(std::filesystem::exists(traceFile_));
}

TEST_F(TraceLog, LongMessagesAreCutAt2047Characters) {
    useRegistry(registryText({{firstKey, 1, traceFile_}}));
    const std::string longText(5000, 'x');
    traceMessage("%s", longText.c_str());
    // The line end is added after the cut, so 5000 characters leave 2047 and a newline in the
    // file.
    EXPECT_EQ(traceText(), std::string(2047, 'x') + "\n");
}

}  // namespace
