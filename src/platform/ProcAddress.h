// Run-time binding of entry points looked up by name.
#pragma once

#include "os/win32api.h"

namespace Varno {
namespace Win32 {

// The entry `name` of `module` as the function type F, or null. The cast passes through the
// generic function type, which every function pointer converts to and from.
template <class F>
F procAddress(HMODULE module, const char* name) {
    if (!module) return nullptr;
    FARPROC proc = GetProcAddress(module, name);
    if (!proc) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// The entry of an already loaded module, without loading it.
template <class F>
F loadedProcAddress(const char* moduleName, const char* name) {
    return procAddress<F>(GetModuleHandleA(moduleName), name);
}

}  // namespace Win32
}  // namespace Varno
