// What the imaging tool's script says about the run: which operation it described and whether
// every section of it was marked complete.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Varno {
namespace Service {

struct ExecutionState {
    std::vector<std::pair<std::string, bool>> sections;  // name, completed; in script order
    // Every section completed; true when there is none.
    bool allCompleted() const;
    // The first section other than "IntegrityCheck"; "IntegrityCheck" when there are only those;
    // "Unknown" without sections.
    std::string operationName() const;
};

// The state of a script's text.
ExecutionState parseExecutionState(const std::string& script);

// The state of the script in the host file `path`; a file that cannot be read has no sections.
ExecutionState readExecutionState(const std::string& path);

}  // namespace Service
}  // namespace Varno
