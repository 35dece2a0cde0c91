/*
 * Checks that file and date operations announce themselves on the trace stack. A recorder attached
 * to that stack notes the name on top at each entry; the test then runs the operations and looks
 * for the names it expects. It asks for presence alone, not for order or count.
 */
#include <string>
#include <vector>

#include "core/TraceStack.h"
#include "platform/DateTimeWin32.h"
#include "platform/HostFixture.h"
#include "platform/Win32File.h"

namespace Varno {
namespace PlatformTest {
namespace {

// Collects the names of every trace point entered while it lives.
class TraceRecorder : public Core::TraceAction {
public:
    TraceRecorder() : TraceAction(Core::traceStack()) {}
    void onEnter() override {
        const char* className = nullptr;
        const char* methodName = nullptr;
        if (stack_.top(className, methodName))
            entered.push_back(std::string(className ? className : "") + "::" + methodName);
    }
    void onLeave() override {}
    bool saw(const std::string& name) const {
        for (const std::string& e : entered)
            if (e == name) return true;
        return false;
    }
    std::vector<std::string> entered;
};

class TracePointsTest : public HostTest {};

TEST_F(TracePointsTest, OperationsAnnounceTheirClassAndMethod) {
    // Has to exist before the file is opened, or the names from attemptOpen would be missed.
    TraceRecorder recorder;
    {
        // The pointer lives in an inner scope, so the file is closed and its destructor recorded
        // before the names are checked.
        Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
            path("traced.bin"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_TRUE(file);
        file->seek(0, FILE_END);
        file->write(1, "x");
    }
    uint16_t date = 0, time = 0;
    Win32::DateTimeWin32::toDosDateTime(Win32::DateTimeWin32::getCurrentTimeUtc(), date, time);
    // Some of these are reached indirectly: seek goes through seekNoThrow, and write through
    // writeNoThrow and the keep-alive tick.
    for (const char* name :
         {"Win32File::attemptOpen", "ErrorModeSetter::constructor", "Win32File::privateConstructor", "Win32File::seek",
          "Win32File::seekNoThrow", "Win32File::write", "KeepAliveManager::tick", "Win32File::writeNoThrow",
          "Win32File::destructor", "DateTimeWin32::getCurrentTimeUtc", "DateTimeWin32::toDosDateTime",
          "DateTimeWin32::getFields"})
        EXPECT_TRUE(recorder.saw(name)) << name;
}

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
