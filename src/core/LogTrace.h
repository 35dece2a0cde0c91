// The trace action that writes an enter and a leave line for every trace point to the trace log.
#pragma once

#include "core/TraceStack.h"

class LogTrace : public Varno::Core::TraceAction {
public:
    explicit LogTrace(Varno::Core::TraceStack& stack);
    ~LogTrace() override;
    void onEnter() override;
    void onLeave() override;

private:
    void log(char marker);
};
