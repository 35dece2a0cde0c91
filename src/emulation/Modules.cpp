// Emulated modules: LoadLibrary, GetModuleHandle and GetProcAddress over the modules that
// register themselves, and the names of real shared objects for addresses inside them.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Keeps the list of registered modules and answers the module calls from it. ModuleRegistration
// objects add entries, and a module's handle is simply the address of its ModuleState. Calls that
// take a name go through findModule, and calls that take a handle go through moduleOfHandle. The
// shared loadCount, together with loadedAtStart, decides whether a module counts as loaded.
struct ModuleState {
    const ModuleDefinition* definition;
    unsigned loadCount;
};

// A function-local static exists from its first use, so registrations that run during static
// initialisation find it whatever their order. The unique_ptr keeps each ModuleState at a fixed
// address while the vector grows, which the handles depend on.
std::vector<std::unique_ptr<ModuleState>>& modules() {
    static std::vector<std::unique_ptr<ModuleState>> list;
    return list;
}

// Stands for the program itself (GetModuleHandleA(NULL)).
char g_mainModule;

// "C:\dir.x\NTDLL" becomes "ntdll.dll": the directory goes first, so its dot does not pass for an
// extension. "Tool." becomes "tool".
std::string normalisedName(const std::string& name) {
    std::string n = name;
    size_t slash = n.find_last_of("\\/");
    if (slash != std::string::npos) n = n.substr(slash + 1);
    if (!n.empty() && n.back() == '.')
        n.pop_back();  // a trailing dot says "no extension"
    else if (n.find('.') == std::string::npos)
        n += ".dll";
    return asciiLower(n);
}

ModuleState* findModule(const std::string& name) {
    std::string wanted = normalisedName(name);
    for (auto& m : modules())
        if (asciiLower(m->definition->name) == wanted && m->definition->present(machine())) return m.get();
    return nullptr;
}

// Only compares addresses, so a foreign or stale handle is never dereferenced.
ModuleState* moduleOfHandle(HMODULE handle) {
    for (auto& m : modules())
        if (reinterpret_cast<HMODULE>(m.get()) == handle) return m.get();
    return nullptr;
}

bool isLoaded(const ModuleState* m) {
    return m->definition->loadedAtStart || m->loadCount > 0;
}

// A text as long as the buffer is cut too, because the terminator needs a place: "abcd" with size
// 4 stores "abc" and returns 4. A complete copy returns less than `size`.
DWORD copyName(const std::string& text, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) {
        setError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() >= size) {
        std::memcpy(buffer, text.data(), size - 1);
        buffer[size - 1] = 0;
        setError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    setError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

}  // namespace

ModuleRegistration::ModuleRegistration(const ModuleDefinition* definition) {
    // Only the pointer is kept, so the definition must live as long as the list.
    modules().push_back(std::unique_ptr<ModuleState>(new ModuleState{definition, 0}));
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) return reinterpret_cast<HMODULE>(&g_mainModule);
    ModuleState* m = findModule(ansiToUtf8(name));
    if (!m || !isLoaded(m)) {
        setError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(m);
}

HMODULE LoadLibraryA(LPCSTR name) {
    if (!name) {
        setError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string n = ansiToUtf8(name);
    if (injectFault("LoadLibraryA", n)) return nullptr;
    ModuleState* m = findModule(n);
    if (!m) {
        setError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ++m->loadCount;
    return reinterpret_cast<HMODULE>(m);
}

BOOL FreeLibrary(HMODULE module) {
    ModuleState* m = moduleOfHandle(module);
    if (!m || !isLoaded(m)) {
        setError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // A module loaded at start can have a count of 0 here. Decrementing that would wrap the
    // unsigned count, so it stays at 0 and the module stays loaded.
    if (m->loadCount > 0) --m->loadCount;
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    ModuleState* m = moduleOfHandle(module);
    if (!m || !isLoaded(m) || !m->definition->present(machine())) {
        setError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Lookups by ordinal carry the number in place of the name pointer.
    if (!name || reinterpret_cast<uintptr_t>(name) < 0x10000) {
        setError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Must follow the ordinal test, since a small number is no address to read a name from.
    if (injectFault("GetProcAddress", name)) return nullptr;
    const ModuleDefinition* d = m->definition;
    for (size_t i = 0; i < d->exportCount; ++i) {
        // Export names are case-sensitive.
        if (std::strcmp(d->exports[i].name, name) == 0) {
            // An export this machine lacks ends the search and fails like an unknown name.
            if (d->hasExport && !d->hasExport(machine(), name)) break;
            return d->exports[i].address;
        }
    }
    setError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
    if (injectFault("GetModuleFileNameA")) return 0;
    if (!module || module == reinterpret_cast<HMODULE>(&g_mainModule))
        return copyName(utf8ToAnsi(machine().modulePath), buffer, size);
    if (ModuleState* m = moduleOfHandle(module)) {
        if (!isLoaded(m)) {
            setError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        return copyName(utf8ToAnsi(machine().systemDirectory + "\\" + m->definition->name), buffer, size);
    }
    // A real shared object, named by its base address (as VirtualQuery reports it).
    Dl_info info;
    // dladdr accepts an address anywhere inside an object, so the comparison admits only the base
    // itself.
    if (dladdr(reinterpret_cast<void*>(module), &info) && info.dli_fbase == reinterpret_cast<void*>(module)) {
        std::string name = info.dli_fname ? info.dli_fname : "";
        if (name.empty() || name.find('/') == std::string::npos) {
            char self[PATH_MAX];
            // readlink writes no terminator, so its returned length delimits the name. If it
            // fails, the name stays as dladdr gave it.
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            if (n > 0) name.assign(self, static_cast<size_t>(n));
        }
        return copyName(name, buffer, size);
    }
    setError(ERROR_MOD_NOT_FOUND);
    return 0;
}
