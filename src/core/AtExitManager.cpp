/*
 * Keeps lists of destroy functions and runs them newest first, so a singleton goes before those
 * registered earlier. Managers form a chain through previous_, and currentManager names the
 * innermost one, which receives registrations. With no manager alive, functions go to a
 * process-wide list that one std::atexit hook drains.
 */
#include "core/AtExitManager.h"

#include <cstdlib>

#include "core/TraceStack.h"

namespace Varno {
namespace Core {

namespace {

AtExitManager* currentManager = nullptr;

// Allocated once and not deleted, so the list still exists when the atexit hook runs, whatever the
// order of static destruction.
std::vector<AtExitManager::Function>& processExitFunctions() {
    static std::vector<AtExitManager::Function>* functions = new std::vector<AtExitManager::Function>;
    return *functions;
}

void callDropping(AtExitManager::Function function) {
    try {
        function();
    } catch (...) {
        // One singleton that fails to go must not keep the others (and the handlers) in place.
        traceMessage("AtExitManager: a destroy function failed");
    }
}

void runProcessExitFunctionsAtExit() { runProcessExitFunctions(); }

}  // namespace

AtExitManager::AtExitManager() : previous_(currentManager) {
    VARNO_TRACE("AtExitManager", "constructor");
    currentManager = this;
}

AtExitManager::~AtExitManager() {
    VARNO_TRACE("AtExitManager", "destructor");
    // A destroy function may register another one; it runs in turn.
    while (!entries_.empty()) {
        // Copied and popped before the call, because the function may register another and so
        // reallocate entries_.
        const Entry entry = entries_.back();
        entries_.pop_back();
        callDropping(entry.function);
    }
    // Restored after the loop, so that functions registered during destruction still land in this
    // manager's list.
    currentManager = previous_;
}

void AtExitManager::registerFunction(Function function) {
    VARNO_TRACE("AtExitManager", "registerFunction");
    entries_.push_back({function, false});
}

void AtExitManager::criticalCleanup() {
    VARNO_TRACE("AtExitManager", "criticalCleanup");
    while (!entries_.empty()) {
        const Entry entry = entries_.back();
        entries_.pop_back();
        // Entries without the flag are dropped uncalled, and registerFunction stores false; the
        // destructor later finds nothing left to run.
        if (entry.critical) callDropping(entry.function);
    }
}

AtExitManager* AtExitManager::current() { return currentManager; }

void registerAtExit(AtExitManager::Function function) {
    if (!function) return;
    if (AtExitManager* manager = AtExitManager::current()) {
        manager->registerFunction(function);
        return;
    }
    // One hook is enough: it drains whatever the list holds at exit, including functions added
    // after an earlier runProcessExitFunctions().
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(runProcessExitFunctionsAtExit);
    }
    processExitFunctions().push_back(function);
}

void runProcessExitFunctions() {
    std::vector<AtExitManager::Function>& functions = processExitFunctions();
    while (!functions.empty()) {
        const AtExitManager::Function function = functions.back();
        functions.pop_back();
        callDropping(function);
    }
}

}  // namespace Core
}  // namespace Varno
