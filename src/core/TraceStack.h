// The trace stack of active framework methods, trace points and the trace log.
#pragma once

#include <list>
#include <string>
#include <vector>

namespace Varno {
namespace Core {

class TraceAction;

class TraceStack {
public:
    struct Frame {
        const char* className;  // may be null for a free function
        const char* methodName;
    };

    explicit TraceStack(const char* name);

    // Inline: with tracing off these are all a trace point costs.
    void enter(const char* className, const char* methodName) {
        frames_.push_back({className, methodName});
        if (hasActions_ && !notifying_) notifyEnter();
    }
    void leave() {
        if (hasActions_ && !notifying_) notifyLeave();
        if (!frames_.empty()) frames_.pop_back();
    }
    size_t depth() const { return frames_.size(); }
    // Names of the innermost frame; false when the stack is empty.
    bool top(const char*& className, const char*& methodName) const;
    const std::vector<Frame>& frames() const { return frames_; }
    const char* name() const { return name_; }

    void addAction(TraceAction* action);
    void removeAction(TraceAction* action);
    bool hasActions() const { return hasActions_; }
    // True while the actions are being told of an enter or leave.
    bool notifying() const { return notifying_ != 0; }

private:
    void notifyEnter();
    void notifyLeave();

    const char* name_;
    std::vector<Frame> frames_;
    std::list<TraceAction*> actions_;
    int notifying_ = 0;
    bool hasActions_ = false;
};

namespace TraceStackDetail {
extern TraceStack* processStack;
TraceStack& create();
}  // namespace TraceStackDetail

// The process-wide trace stack, "Program Call Stack", created when the library loads.
inline TraceStack& traceStack() {
    TraceStack* stack = TraceStackDetail::processStack;
    return stack ? *stack : TraceStackDetail::create();
}

// False when a message would be dropped unformatted: tracing is off (or its settings are read at
// the next message anyway, in which case this answers true).
bool traceMessagesWanted();

// Test hook: forget the trace settings as a new process would, so the next message reads the
// registry again. The trace stack and its actions stay.
void resetTraceSettings();

class TraceAction {
public:
    explicit TraceAction(TraceStack& stack);
    virtual ~TraceAction();
    virtual void onEnter() = 0;
    virtual void onLeave() = 0;

protected:
    TraceStack& stack_;
};

// A trace point: enters on construction, leaves on destruction.
class TraceScope {
public:
    TraceScope(const char* className, const char* methodName) { traceStack().enter(className, methodName); }
    explicit TraceScope(const char* functionName) { traceStack().enter(nullptr, functionName); }
    ~TraceScope() { traceStack().leave(); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

}  // namespace Core
}  // namespace Varno

// printf-style message to the trace log, as the registry's trace settings direct.
void traceMessage(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#define VARNO_TRACE_CONCAT2(a, b) a##b
#define VARNO_TRACE_CONCAT(a, b) VARNO_TRACE_CONCAT2(a, b)
// VARNO_TRACE("Class", "method") or VARNO_TRACE("function")
#define VARNO_TRACE(...) ::Varno::Core::TraceScope VARNO_TRACE_CONCAT(varnoTrace_, __LINE__)(__VA_ARGS__)
