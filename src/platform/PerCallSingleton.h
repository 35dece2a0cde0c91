// The per-call singleton: created on first use, destroyed by the at-exit manager of the running
// export call (or at process exit outside one), after which the next use creates it afresh.
#pragma once

#include "core/AtExitManager.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Utilities {

template <class T>
class PerCallSingleton {
public:
    // `make` returns a new T (or a class derived from it); `className` names the destroy trace.
    template <class Make>
    static T& get(const char* className, Make make) {
        if (!object_) {
            object_ = make();
            className_ = className;
            Core::registerAtExit(&destroy);
        }
        return *object_;
    }

private:
    static void destroy() {
        Core::TraceScope trace(className_, "destroy");
        delete object_;
        object_ = nullptr;
    }

    static inline T* object_ = nullptr;
    static inline const char* className_ = nullptr;
};

}  // namespace Utilities
}  // namespace Varno
