// Events and waits. The emulated process has one thread: a wait that nothing could ever end
// fails at once instead of hanging.
#include <time.h>

#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// Creates, sets, resets and waits for events held as shared objects behind handles. A map from
// event name to handle lets a second CreateEventA with the same name reach the existing object. A
// wait first lets held requests finish, as they may signal the event, and then decides between
// success, timeout and failure.
std::map<std::string, HANDLE>& namedEvents() {
    static std::map<std::string, HANDLE> events;
    return events;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (injectFault("CreateEventA", name ? name : "")) return nullptr;
    if (name && *name) {
        auto it = namedEvents().find(name);
        // The map stores just a handle, so the lookup confirms that it still leads to an event;
        // otherwise a new one takes over the name.
        if (it != namedEvents().end() && lookupHandleAs<EventObject>(it->second)) {
            setError(ERROR_ALREADY_EXISTS);
            // A further handle to the same object; the reset mode and initial state passed in are
            // ignored.
            return insertHandle(lookupHandle(it->second));
        }
    }
    auto event = std::make_shared<EventObject>();
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    HANDLE handle = insertHandle(event);
    if (name && *name) namedEvents()[name] = handle;
    setError(ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE handle) {
    auto event = lookupHandleAs<EventObject>(handle);
    if (!event) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->signalled = true;
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = lookupHandleAs<EventObject>(handle);
    if (!event) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    if (!object) {
        setError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (injectFault("WaitForSingleObject")) return WAIT_FAILED;
    auto event = std::dynamic_pointer_cast<EventObject>(object);
    if (!event) return WAIT_OBJECT_0;  // files and devices count as signalled when idle
    if (!event->signalled && milliseconds == INFINITE) finishHeldRequestsOf(handle);
    // The state is read again after each of these calls, because a finished request may have
    // signalled the event.
    if (!event->signalled) waitHeldAspiRequestsOf(handle, milliseconds);
    if (event->signalled) {
        // A successful wait consumes the signal of an auto-reset event; a manual-reset event stays
        // signalled until ResetEvent.
        if (!event->manualReset) event->signalled = false;
        return WAIT_OBJECT_0;
    }
    if (milliseconds == INFINITE) {
        setError(ERROR_POSSIBLE_DEADLOCK);
        return WAIT_FAILED;
    }
    return WAIT_TIMEOUT;
}

void Sleep(DWORD milliseconds) {
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    // 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second as nanosleep
    // requires.
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep stores the time left in `t`, so the loop
    // sleeps just the remainder.
    while (nanosleep(&t, &t) != 0) {
    }
}
