// Per-call owner of the singletons: every export constructs one on its stack, and its
// destructor destroys what registered with it, newest first.
#pragma once

#include <vector>

namespace Varno {
namespace Core {

class AtExitManager {
public:
    typedef void (*Function)();

    AtExitManager();
    ~AtExitManager();
    AtExitManager(const AtExitManager&) = delete;
    AtExitManager& operator=(const AtExitManager&) = delete;

    void registerFunction(Function function);
    void criticalCleanup();

    // The manager of the running export call; null outside one.
    static AtExitManager* current();

private:
    struct Entry {
        Function function;
        bool critical;
    };
    std::vector<Entry> entries_;
    AtExitManager* previous_;  // the manager of an enclosing export step, restored at the end
};

// Registers `function` with the current at-exit manager. Outside an export call (no manager)
// the function is kept for process exit instead, so singletons are never leaked silently: those
// functions run newest first when the process exits normally (std::atexit), or earlier through
// runProcessExitFunctions().
void registerAtExit(AtExitManager::Function function);

// Runs and forgets the functions registered outside any export call, newest first. Tests use it
// to start from no singletons.
void runProcessExitFunctions();

}  // namespace Core
}  // namespace Varno
