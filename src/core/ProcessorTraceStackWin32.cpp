/*
 * Captures a thread's stack as bare addresses and turns them into module, section, symbol and
 * source line only when the frames are read or printed. Capture takes the current stack from the
 * system, or walks a fault's context with the symbol library or, failing that, along saved frame
 * pointers. Resolution first locates each address in its module and PE section, then lets the
 * symbol library add what it knows. The symbol library is loaded at run time and held just for one
 * walk or one resolution, so its absence costs detail but not the report.
 */
#include "core/ProcessorTraceStackWin32.h"

#include <cstdio>
#include <cstring>

#include "core/LittleEndian.h"

namespace Varno {
namespace Core {

ProcessorTraceStack::~ProcessorTraceStack() {}

namespace {

// At most this many frames are kept; older Windows refuses more than 62 per capture.
const ULONG maximumFrames = 62;


// PE image header fields (offsets within their structure)
const size_t dosNewHeaderOffset = 0x3C;  // 4: file offset of "PE\0\0"
const size_t peFileHeaderSize = 4 + 20;  // signature, then the COFF file header
const size_t peSectionCount = 4 + 2;     // 2: number of sections
const size_t peOptionalSize = 4 + 16;    // 2: size of the optional header
const size_t sectionEntrySize = 40;
const size_t sectionVirtualSize = 8;      // 4
const size_t sectionVirtualAddress = 12;  // 4
const size_t sectionRawSize = 16;         // 4

// Accepts committed memory that can be touched without a fault. Guard pages are refused because a
// read would raise an exception and use up the guard.
bool isReadable(const MEMORY_BASIC_INFORMATION& info) {
    if (info.State != MEM_COMMIT) return false;
    if (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
    return info.Protect != 0;
}

// Serves as the test for plausible stack memory, since stack pages are writable. It is called just
// by the frame-pointer walk, which some hosts don't build, hence the attribute.
[[maybe_unused]] bool isWritable(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) == 0 || !isReadable(info)) return false;
    return (info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Section number and offset of `rva` in the PE image at `base`; false when it is no PE image.
bool findSection(uintptr_t base, uint64_t rva, unsigned& section, uint64_t& offset) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(base), &info, sizeof info) == 0 || !isReadable(info)) return false;
    const unsigned char* image = reinterpret_cast<const unsigned char*>(base);
    // Bytes from the base to the end of its region of uniform protection; the header reads below
    // stay within this count.
    const size_t available = static_cast<size_t>(info.RegionSize - (base - reinterpret_cast<uintptr_t>(info.BaseAddress)));
    if (available < dosNewHeaderOffset + 4 || image[0] != 'M' || image[1] != 'Z') return false;
    const size_t pe = le32(image + dosNewHeaderOffset);
    // The first test must come before the subtraction, which would wrap around for a header offset
    // beyond the region.
    if (pe > available || available - pe < peFileHeaderSize) return false;
    if (std::memcmp(image + pe, "PE\0\0", 4) != 0) return false;
    const uint32_t count = le16(image + pe + peSectionCount);
    // The section table follows the optional header, whose size varies. With pe = 0x80 and an
    // optional header of 0xE0 bytes it starts at 0x80 + 0x18 + 0xE0 = 0x178.
    const size_t table = pe + peFileHeaderSize + le16(image + pe + peOptionalSize);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = table + i * sectionEntrySize;
        // A table running past the readable region ends the search instead of being read further.
        if (entry > available || available - entry < sectionEntrySize) break;
        const uint64_t start = le32(image + entry + sectionVirtualAddress);
        uint64_t size = le32(image + entry + sectionVirtualSize);
        const uint64_t raw = le32(image + entry + sectionRawSize);
        // Either size may be the larger one, so the section spans the greater: virtual 0x1200 and
        // raw 0x1400 cover offsets up to 0x13FF.
        if (raw > size) size = raw;
        if (rva >= start && rva < start + size) {
            // Numbers start at 1, which leaves 0 for "no section". In a first section starting at
            // 0x1000, rva 0x1234 gives section 1, offset 0x234.
            section = i + 1;
            offset = rva - start;
            return true;
        }
    }
    // An rva in no section, such as one in the headers, leaves both outputs as the caller set
    // them.
    return false;
}

std::string hex16(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

std::string hex4(unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

// ---- the system's symbol library, when present ----------------------------------------------
// Record layouts of its interface as documented (they are the same on 32- and 64-bit hosts).

struct SymbolInfo {
    ULONG sizeOfStruct;
    ULONG typeIndex;
    ULONGLONG reserved[2];
    ULONG index;
    ULONG size;
    ULONGLONG moduleBase;
    ULONG flags;
    ULONGLONG value;
    ULONGLONG address;
    ULONG registerId;
    ULONG scope;
    ULONG tag;
    ULONG nameLength;
    ULONG maximumNameLength;
    // The name runs on past the end of the record, so the caller allocates extra room behind it
    // and states that room in maximumNameLength.
    CHAR name[1];
};

struct SymbolRecord64 {
    DWORD sizeOfStruct;
    DWORD64 address;
    DWORD size;
    DWORD flags;
    DWORD maximumNameLength;
    CHAR name[1];
};

struct LineRecord64 {
    DWORD sizeOfStruct;
    PVOID key;
    DWORD lineNumber;
    CHAR* fileName;
    DWORD64 address;
};

// The library is bound at run time, so these types must match its entry points exactly, calling
// convention included; the compiler can't check them.
typedef DWORD(WINAPI* SymSetOptionsFunction)(DWORD);
typedef BOOL(WINAPI* SymInitializeFunction)(HANDLE, LPCSTR, BOOL);
typedef BOOL(WINAPI* SymCleanupFunction)(HANDLE);
typedef BOOL(WINAPI* SymFromAddrFunction)(HANDLE, DWORD64, DWORD64*, SymbolInfo*);
typedef BOOL(WINAPI* SymGetSymFromAddr64Function)(HANDLE, DWORD64, DWORD64*, SymbolRecord64*);
typedef BOOL(WINAPI* SymGetLineFromAddr64Function)(HANDLE, DWORD64, DWORD*, LineRecord64*);
typedef DWORD64(WINAPI* SymLoadModule64Function)(HANDLE, HANDLE, LPCSTR, LPCSTR, DWORD64, DWORD);

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
// Set where the context holds the full Eip, Esp and Ebp of the process, which the walk starts
// from.
#define VARNO_WALK_FAULT_CONTEXT 1

// The walk's frame record (the same layout on 32- and 64-bit hosts).
struct WalkAddress {
    DWORD64 offset;
    WORD segment;
    int mode;  // 3: flat
};

struct WalkKernelHelp {
    DWORD64 thread;
    DWORD callbackStack;
    DWORD callbackBackingStore;
    DWORD nextCallback;
    DWORD framePointer;
    DWORD64 kernelCallUserMode;
    DWORD64 userCallbackDispatcher;
    DWORD64 systemRangeStart;
    DWORD64 userExceptionDispatcher;
    DWORD64 stackBase;
    DWORD64 stackLimit;
    DWORD64 reserved[5];
};

struct WalkFrame {
    WalkAddress pc;
    WalkAddress returnAddress;
    WalkAddress frame;
    WalkAddress stack;
    WalkAddress backingStore;
    PVOID functionTableEntry;
    DWORD64 parameters[4];
    BOOL farAddressing;
    BOOL isVirtual;
    DWORD64 reserved[3];
    WalkKernelHelp kernelHelp;
};
static_assert(sizeof(WalkFrame) == 264, "the walk's frame record has its documented size");

const int flatAddressing = 3;
const DWORD machineI386 = 332;

typedef PVOID(WINAPI* FunctionTableAccessFunction)(HANDLE, DWORD64);
typedef DWORD64(WINAPI* ModuleBaseFunction)(HANDLE, DWORD64);
typedef BOOL(WINAPI* StackWalk64Function)(DWORD, HANDLE, HANDLE, WalkFrame*, PVOID, void*, FunctionTableAccessFunction,
                                          ModuleBaseFunction, void*);
#endif

// Copies the pointer's bytes rather than casting between unrelated function types. A missing entry
// point gives a null function, so callers check for it or know beforehand that the name exists.
template <class F>
F lookup(HMODULE module, const char* name) {
    FARPROC address = GetProcAddress(module, name);
    F function;
    static_assert(sizeof function == sizeof address, "function pointers of one size");
    std::memcpy(&function, &address, sizeof function);
    return function;
}

const size_t symbolNameLength = 1024;
const DWORD symbolOptions = 22;

// Owns one loaded copy of the symbol library and its session for this process. walk() and
// describe() call through the looked-up pointers without testing them, so use them only when
// available() is true.
class SymbolLibrary {
public:
    SymbolLibrary() {
        module_ = LoadLibraryA("DBGHELP.DLL");
        // Each early return leaves initialised_ false, so available() reports no support, while
        // the destructor still frees a library that was loaded.
        if (!module_) return;
        // The walk and context entry points count too: without any of them there is no support.
        static const char* const required[] = {"SymCleanup",         "StackWalk64",     "SymFunctionTableAccess64",
                                               "SymGetModuleBase64", "SymGetLineFromAddr64", "SymLoadModule64",
                                               "SymSetOptions",      "SymInitialize"};
        for (const char* name : required)
            if (!GetProcAddress(module_, name)) return;
        // Prefers the newer lookup and needs the older one only when it is absent; symbol() tests
        // fromAddr_ again to choose the matching record layout.
        fromAddr_ = lookup<SymFromAddrFunction>(module_, "SymFromAddr");
        if (!fromAddr_) {
            symFromAddr64_ = lookup<SymGetSymFromAddr64Function>(module_, "SymGetSymFromAddr64");
            if (!symFromAddr64_) return;
        }
        cleanup_ = lookup<SymCleanupFunction>(module_, "SymCleanup");
        lineFromAddr_ = lookup<SymGetLineFromAddr64Function>(module_, "SymGetLineFromAddr64");
        loadModule_ = lookup<SymLoadModule64Function>(module_, "SymLoadModule64");
        // The options go in before SymInitialize, whose TRUE argument makes it enumerate the
        // modules of the process under them.
        lookup<SymSetOptionsFunction>(module_, "SymSetOptions")(symbolOptions);
        process_ = GetCurrentProcess();
        initialised_ = lookup<SymInitializeFunction>(module_, "SymInitialize")(process_, nullptr, TRUE) != FALSE;
    }
    // The session ends before the library is freed, because cleanup_ points into that library.
    ~SymbolLibrary() {
        if (initialised_) cleanup_(process_);
        if (module_) FreeLibrary(module_);
    }
    SymbolLibrary(const SymbolLibrary&) = delete;
    SymbolLibrary& operator=(const SymbolLibrary&) = delete;

    bool available() const { return initialised_; }

#ifdef VARNO_WALK_FAULT_CONTEXT
    // The frames of a faulting thread, walked from its context until the walk fails or reaches a
    // frame without a frame address.
    void walk(const CONTEXT& faultContext, std::vector<ProcessorTraceStackWin32::Frame>& frames) {
        StackWalk64Function stackWalk = lookup<StackWalk64Function>(module_, "StackWalk64");
        FunctionTableAccessFunction tableAccess = lookup<FunctionTableAccessFunction>(module_, "SymFunctionTableAccess64");
        ModuleBaseFunction moduleBase = lookup<ModuleBaseFunction>(module_, "SymGetModuleBase64");
        CONTEXT context = faultContext;  // the walk updates it
        WalkFrame frame;
        std::memset(&frame, 0, sizeof frame);
        // The walk starts from the three registers of the fault, each as a flat address; the other
        // fields must begin as zero.
        frame.pc.offset = context.Eip;
        frame.pc.mode = flatAddressing;
        frame.stack.offset = context.Esp;
        frame.stack.mode = flatAddressing;
        frame.frame.offset = context.Ebp;
        frame.frame.mode = flatAddressing;
        const HANDLE thread = GetCurrentThread();
        while (frames.size() < maximumFrames &&
               stackWalk(machineI386, process_, thread, &frame, &context, nullptr, tableAccess, moduleBase, nullptr)) {
            if (frame.frame.offset == 0) break;
            ProcessorTraceStackWin32::Frame f;
            f.address = frame.pc.offset;
            f.framePointer = frame.frame.offset;
            frames.push_back(f);
        }
    }
#endif

    // Expects locate() to have filled the module path. If the first symbol lookup fails, the
    // module is loaded explicitly at its base and the lookup repeated once. The source line is
    // looked up either way, so a frame may have a line without a symbol.
    void describe(ProcessorTraceStackWin32::Frame& frame, uintptr_t moduleBase) {
        if (!symbol(frame) && moduleBase && !frame.module.empty()) {
            loadModule_(process_, nullptr, frame.module.c_str(), nullptr, moduleBase, 0);
            symbol(frame);
        }
        LineRecord64 line;
        std::memset(&line, 0, sizeof line);
        line.sizeOfStruct = sizeof line;
        DWORD displacement = 0;
        if (lineFromAddr_(process_, frame.address, &displacement, &line) && line.fileName) {
            frame.sourceFile = line.fileName;
            frame.line = line.lineNumber;
        }
    }

private:
    bool symbol(ProcessorTraceStackWin32::Frame& frame) {
        // Room for the record, 1024 name characters and a terminator, all zeroed. Reading the name
        // with strnlen keeps it within that limit even if it came back unterminated.
        std::vector<unsigned char> buffer(sizeof(SymbolInfo) + symbolNameLength + 1);
        DWORD64 displacement = 0;
        if (fromAddr_) {
            SymbolInfo* info = reinterpret_cast<SymbolInfo*>(buffer.data());
            info->sizeOfStruct = sizeof(SymbolInfo);
            info->maximumNameLength = symbolNameLength;
            if (!fromAddr_(process_, frame.address, &displacement, info)) return false;
            frame.symbol.assign(info->name, strnlen(info->name, symbolNameLength));
        } else {
            SymbolRecord64* info = reinterpret_cast<SymbolRecord64*>(buffer.data());
            info->sizeOfStruct = sizeof(SymbolRecord64);
            info->maximumNameLength = symbolNameLength;
            if (!symFromAddr64_(process_, frame.address, &displacement, info)) return false;
            frame.symbol.assign(info->name, strnlen(info->name, symbolNameLength));
        }
        frame.hasSymbol = true;
        frame.displacement = displacement;
        return true;
    }

    HMODULE module_ = nullptr;
    HANDLE process_ = nullptr;
    bool initialised_ = false;
    SymFromAddrFunction fromAddr_ = nullptr;
    SymGetSymFromAddr64Function symFromAddr64_ = nullptr;
    SymCleanupFunction cleanup_ = nullptr;
    SymGetLineFromAddr64Function lineFromAddr_ = nullptr;
    SymLoadModule64Function loadModule_ = nullptr;
};

}  // namespace

ProcessorTraceStackWin32::ProcessorTraceStackWin32(std::vector<Frame> frames, bool resolved)
    : frames_(std::move(frames)), resolved_(resolved) {}

// Records addresses alone; names and sections are looked up later by resolve().
CountedPtr<ProcessorTraceStack> ProcessorTraceStackWin32::captureCurrent(unsigned skip) {
    PVOID addresses[maximumFrames];
    // The extra one drops this function's own frame. The cap leaves at least one slot: skip 0
    // gives 1 skipped and up to 61 kept, skip 100 gives 61 skipped and 1 kept.
    const ULONG toSkip = skip + 1 < maximumFrames ? skip + 1 : maximumFrames - 1;
    const USHORT count = RtlCaptureStackBackTrace(toSkip, maximumFrames - toSkip, addresses, nullptr);
    std::vector<Frame> frames;
    frames.reserve(count);
    // A walk may end on the null return address of the thread's first frame.
    for (USHORT i = 0; i < count && addresses[i]; ++i) {
        frames.emplace_back();
        frames.back().address = reinterpret_cast<uintptr_t>(addresses[i]);
    }
    // Code built without frame pointers can defeat the walk: the caller is known all the same.
    if (frames.empty()) {
        frames.resize(1);
        // The return address of this function lies in its caller, so the stack has at least one
        // entry.
        frames[0].address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    }
    return CountedPtr<ProcessorTraceStack>(new ProcessorTraceStackWin32(std::move(frames)));
}

CountedPtr<ProcessorTraceStack> ProcessorTraceStackWin32::captureFromContext(const CONTEXT& context) {
#ifdef VARNO_WALK_FAULT_CONTEXT
    std::vector<Frame> frames;
    {
        // The inner block closes this symbol session before the result is built; resolve() opens
        // its own later.
        SymbolLibrary symbols;
        if (symbols.available()) symbols.walk(context, frames);
    }
    if (!frames.empty()) return CountedPtr<ProcessorTraceStack>(new ProcessorTraceStackWin32(std::move(frames)));
    // Without the symbol library: follow the saved frame pointers from the context.
    Frame first;
    first.address = context.Eip;
    first.framePointer = context.Ebp;
    frames.push_back(first);
    uintptr_t frame = context.Ebp;
    while (frames.size() < maximumFrames) {
        // The saved pair is read only from a non-null, 4-byte aligned address in writable memory,
        // because a fault may have left any value in Ebp.
        if (frame == 0 || (frame & 3) != 0 || !isWritable(reinterpret_cast<const void*>(frame))) break;
        const uintptr_t* slots = reinterpret_cast<const uintptr_t*>(frame);
        // In a standard i386 frame the first slot holds the caller's frame pointer and the second
        // the return address.
        const uintptr_t next = slots[0];
        if (slots[1] == 0) break;  // the thread's first frame
        Frame f;
        f.address = slots[1];
        f.framePointer = frame;
        frames.push_back(f);
        // The stack grows down, so a caller's frame lies higher. Requiring a strictly greater
        // address rules out loops: from 0x19FF00 the walk goes on to 0x19FF40, but a link back to
        // 0x19FF00 ends it.
        if ((next & 3) != 0 || next <= frame || !isWritable(reinterpret_cast<const void*>(next))) break;
        frame = next;
    }
    return CountedPtr<ProcessorTraceStack>(new ProcessorTraceStackWin32(std::move(frames)));
#else
    // The context carries only the low halves of this host's registers: the stack is that of the
    // handler, which runs on the faulting thread and so shows the frames of the fault below its
    // own. Those are dropped when the faulting instruction can be told by its low half.
    CountedPtr<ProcessorTraceStack> captured = captureCurrent(1);
    // The downcast holds because captureCurrent() creates exactly this type.
    ProcessorTraceStackWin32* stack = static_cast<ProcessorTraceStackWin32*>(captured.get());
    std::vector<Frame>& frames = stack->frames_;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Compares low halves: 0x00007FF612345678 matches an Eip of 0x12345678. The matching frame
        // becomes the first; without a match the whole capture stays, handler frames included.
        if (static_cast<DWORD>(frames[i].address) == context.Eip && context.Eip != 0) {
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    return captured;
#endif
}

// Resets the location first, so an address in no allocated region ends with an empty module,
// section 0 and the address itself as offset.
void ProcessorTraceStackWin32::locate(uint64_t address, Frame& frame) {
    frame.module.clear();
    frame.section = 0;
    frame.offset = address;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), &info, sizeof info) == 0 ||
        !info.AllocationBase)
        return;
    // For a loaded image the allocation base is its load address, which is also its module handle.
    // Other memory has no module file name, and the module stays empty.
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.AllocationBase);
    char name[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(info.AllocationBase), name, MAX_PATH);
    if (length > 0 && length <= MAX_PATH) frame.module.assign(name, length);
    const uint64_t rva = address - base;
    // Set as the fallback that findSection() replaces on success. With base 0x400000, address
    // 0x401234 gives 0x1234, then offset 0x234 in a section starting at 0x1000.
    frame.offset = rva;
    findSection(base, rva, frame.section, frame.offset);
}

// Runs at most once per object, since the flag is set before the work; frames passed in as
// resolved are left as they are. It is const because readers trigger it, which is why the frames
// and the flag are mutable.
void ProcessorTraceStackWin32::resolve() const {
    if (resolved_) return;
    resolved_ = true;
    SymbolLibrary symbols;
    for (Frame& frame : frames_) {
        // Must come before describe(), which uses the module path found here.
        locate(frame.address, frame);
        if (symbols.available()) {
            MEMORY_BASIC_INFORMATION info;
            uintptr_t base = 0;
            if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(frame.address)), &info, sizeof info))
                base = reinterpret_cast<uintptr_t>(info.AllocationBase);
            symbols.describe(frame, base);
        }
    }
}

// The reference points into this object and is valid only while the object lives.
const std::vector<ProcessorTraceStackWin32::Frame>& ProcessorTraceStackWin32::frames() const {
    resolve();
    return frames_;
}

std::ostream& ProcessorTraceStackWin32::print(std::ostream& out) const {
    resolve();
    out << "Call Stack\n";
    out << "Address            Frame              Logical Addr              Module\n";
    for (const Frame& f : frames_) {
        out << hex16(f.address) << " " << hex16(f.framePointer) << " ";
        // A symbol takes the place of section, offset and module on the line, so the module path
        // shows only for frames without one.
        if (f.hasSymbol)
            out << f.symbol << "+" << hex16(f.displacement);
        else
            out << hex4(f.section) << ":" << hex16(f.offset) << " " << f.module;
        out << "\n";
        if (!f.sourceFile.empty()) out << f.sourceFile << " line " << f.line << "\n\n";
    }
    return out << "End Call Stack\n\n";
}

}  // namespace Core
}  // namespace Varno
