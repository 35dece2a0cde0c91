// The execution state of the imaging tool's script: operation name and completion flag.
#include <gtest/gtest.h>

#include <string>

#include "service/ExecutionState.h"

using Varno::Service::parseExecutionState;

namespace {

// Each script goes through parseExecutionState, and the resulting state is asked for its operation
// name and its completion flag. The name comes from the first section that is not IntegrityCheck,
// falls back to IntegrityCheck when there is no other, and is "Unknown" without sections.
// Completion needs the state line inside every section, so a script without sections counts as
// complete.
TEST(ExecutionState, OperationAndCompletionOfScripts) {
    struct Case {
        const char* name;
        const char* script;
        const char* operation;
        bool completed;
    };
    // In the second case Backup has its state line but Restore does not, so the name is Backup and
    // the flag is false. A state line ahead of the first section is credited to no section, which
    // is why the last case is incomplete. A header followed by other text, as in "[Restore] x",
    // opens no section and so demands no state line.
    const Case cases[] = {
        {"integrity check first", "[IntegrityCheck]\nExecutionStateParam=ExecutionComplete\n[Backup]\nSource=1\n"
                                  "ExecutionStateParam = ExecutionComplete\n", "Backup", true},
        {"last section without its line", "[Backup]\nExecutionStateParam=ExecutionComplete\n[Restore]\nx=1\n",
         "Backup", false},
        {"only integrity checks", "[IntegrityCheck]\nExecutionStateParam=ExecutionComplete\n[IntegrityCheck]\n",
         "IntegrityCheck", false},
        {"no sections", "ExecutionStateParam=ExecutionComplete\nplain text\n", "Unknown", true},
        {"empty script", "", "Unknown", true},
        {"CR LF, trailing blanks and tabs", "[Restore] \t\r\nExecutionStateParam=ExecutionComplete \r\n", "Restore",
         true},
        {"state line must start the line", "[Restore]\n ExecutionStateParam=ExecutionComplete\n", "Restore", false},
        {"state line without the word", "[Restore]\nExecutionStateParam=Started\n", "Restore", false},
        {"bracket not closing the line", "[Restore] x\n[Copy]\nExecutionStateParam=ExecutionComplete", "Copy", true},
        {"empty section name counts", "[]\n", "", false},
        {"completion before any section", "ExecutionStateParam=ExecutionComplete\n[Copy]\n", "Copy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Varno::Service::ExecutionState state = parseExecutionState(c.script);
        EXPECT_EQ(c.operation, state.operationName());
        EXPECT_EQ(c.completed, state.allCompleted());
    }
}

}  // namespace
