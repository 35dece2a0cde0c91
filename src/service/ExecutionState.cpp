/*
 * Reduces the imaging tool's script to an ordered list of sections, each with a completed flag. A
 * bracketed line opens a section and a later state line marks the newest one; other lines are
 * ignored. Text read from a file goes through the same parser, so an unreadable file looks like an
 * empty script.
 */
#include "service/ExecutionState.h"

#include <vector>

#include "core/TraceStack.h"
#include "platform/Win32File.h"
#include "os/win32api.h"

namespace Varno {
namespace Service {

namespace {

const char* const kIntegrityCheck = "IntegrityCheck";
const char* const kStateLine = "ExecutionStateParam";
const char* const kComplete = "ExecutionComplete";
constexpr DWORD kReadChunk = 10000;

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, std::string(prefix).size(), prefix) == 0; }

// Only trailing blanks are cut, so an indented header is not recognised. After "[Backup]", a line
// that begins with "ExecutionStateParam" and contains "ExecutionComplete" sets that section's
// flag; before any section it is dropped.
void addLine(ExecutionState& state, std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        state.sections.emplace_back(line.substr(1, line.size() - 2), false);
    } else if (startsWith(line, kStateLine) && line.find(kComplete) != std::string::npos) {
        if (!state.sections.empty()) state.sections.back().second = true;
    }
}

}  // namespace

bool ExecutionState::allCompleted() const {
    for (const auto& section : sections)
        if (!section.second) return false;
    return true;
}

std::string ExecutionState::operationName() const {
    if (sections.empty()) return "Unknown";
    for (const auto& section : sections)
        if (section.first != kIntegrityCheck) return section.first;
    return kIntegrityCheck;
}

ExecutionState parseExecutionState(const std::string& script) {
    ExecutionState state;
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string::npos) end = script.size();
        addLine(state, script.substr(start, end - start));
        // For a last line without a newline this lies past the text's size, which ends the loop.
        start = end + 1;
    }
    return state;
}

ExecutionState readExecutionState(const std::string& path) {
    VARNO_TRACE("ExecutionState", "readExecutionState");
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string text;
    if (file) {
        std::vector<char> buffer(kReadChunk);
        for (;;) {
            DWORD done = 0;
            // A read error ends the loop just as the end of the file does, and the text read so
            // far is still parsed.
            if (file->readNoThrow(kReadChunk, buffer.data(), &done) || done == 0) break;
            text.append(buffer.data(), done);
        }
    }
    return parseExecutionState(text);
}

}  // namespace Service
}  // namespace Varno
