/*
 * Holds the last-error text, the prompt text and the virtual partition values for the whole
 * process, and can put all three back to their initial state.
 */
#include "service/ProcessState.h"

namespace Varno {
namespace Service {

namespace {

std::string& lastError() {
    // Never deleted, so the text stays usable while static objects are destroyed at exit.
    static std::string* text = new std::string;
    return *text;
}

std::string& prompt() {
    static std::string* text = new std::string;
    return *text;
}

VirtualPartitionState state;

}  // namespace

const std::string& lastErrorText() { return lastError(); }

void setLastErrorText(const std::string& text) { lastError() = text; }

const std::string& promptText() { return prompt(); }

void setPromptText(const std::string& text) { prompt() = text; }

VirtualPartitionState& virtualPartitionState() { return state; }

void resetProcessState() {
    lastError().clear();
    prompt().clear();
    state = VirtualPartitionState();
}

}  // namespace Service
}  // namespace Varno
