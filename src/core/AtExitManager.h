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
};

// Registers `function` with the current at-exit manager. Outside an export call (no manager)
// the function is kept for process exit instead, so singletons are never leaked silently.
void registerAtExit(AtExitManager::Function function);

}  // namespace Core
}  // namespace Varno
