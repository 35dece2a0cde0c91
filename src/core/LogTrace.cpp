#include "core/LogTrace.h"

LogTrace::LogTrace(Varno::Core::TraceStack& stack) : TraceAction(stack) {}

LogTrace::~LogTrace() {}

void LogTrace::onEnter() { log('>'); }

void LogTrace::onLeave() { log('<'); }

void LogTrace::log(char marker) {
    // With tracing off this check is all a trace point pays.
    if (!Varno::Core::traceMessagesWanted()) return;
    try {
        const char* className = nullptr;
        const char* methodName = nullptr;
        if (!stack_.top(className, methodName)) return;
        const int indent = static_cast<int>(stack_.depth()) - 1;
        if (!methodName) methodName = "";
        if (className)
            traceMessage(marker == '>' ? "%*s>%s::%s" : "%*s<%s::%s", indent, "", className, methodName);
        else
            traceMessage(marker == '>' ? "%*s>%s" : "%*s<%s", indent, "", methodName);
    } catch (...) {
        // The traced code must never see a failure of its log.
    }
}
