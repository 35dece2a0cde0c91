// Processor faults as structured exceptions: signals are turned into an exception record and an
// i386 context and handed to the unhandled-exception filter.
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// Turns four processor signals into exception reports. Setting a filter stores it in g_filter and
// hooks the signals; setting null puts the former actions back. On a fault the handler copies the
// saved registers into a CONTEXT, derives an exception code from the signal's details and calls
// the filter, whose verdict decides between exiting, retrying the instruction and dying of the
// signal. The stack capture at the end shares none of this state.
LPTOP_LEVEL_EXCEPTION_FILTER g_filter = nullptr;
bool g_installed = false;
// g_previous is indexed in step with this list, so another signal means changing that array's size
// and the loops in install and uninstall too.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[4];
// The handler runs on its own stack so that a stack overflow still reaches the filter.
alignas(16) char g_alternateStack[64 * 1024];

// For SIGSEGV the fault address is measured against stackPointer: with the pointer at 0x70010000,
// addresses from 0x70000000 to 0x70011000 count as stack overflow, others as access violations.
// The pointer must be the full-width one from fillContext, not the truncated Esp.
DWORD codeOf(int signal, const siginfo_t* info, uintptr_t stackPointer) {
    switch (signal) {
    case SIGSEGV: {
        uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
        // A fault just below the stack pointer is the stack running out.
        if (address <= stackPointer + 4096 && address + 64 * 1024 >= stackPointer) return EXCEPTION_STACK_OVERFLOW;
        return EXCEPTION_ACCESS_VIOLATION;
    }
    case SIGBUS: return info->si_code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV: return EXCEPTION_FLT_INVALID_OPERATION;
        case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        // A SIGFPE sent by kill or raise carries none of the FPE_ codes and ends up here.
        default: return EXCEPTION_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                            : EXCEPTION_ILLEGAL_INSTRUCTION;
    default: return EXCEPTION_NONCONTINUABLE_EXCEPTION;
    }
}

void fillContext(const ucontext_t* uc, CONTEXT* context, uintptr_t* stackPointer, bool* write, bool* execute) {
    std::memset(context, 0, sizeof *context);
    context->ContextFlags = CONTEXT_FULL;
    *stackPointer = 0;
    *write = false;
    *execute = false;
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    // The registers are cut to their low halves to fit the i386 layout: 0x7FFF12345678 becomes
    // 0x12345678.
    context->Eax = static_cast<DWORD>(g[REG_RAX]);
    context->Ebx = static_cast<DWORD>(g[REG_RBX]);
    context->Ecx = static_cast<DWORD>(g[REG_RCX]);
    context->Edx = static_cast<DWORD>(g[REG_RDX]);
    context->Esi = static_cast<DWORD>(g[REG_RSI]);
    context->Edi = static_cast<DWORD>(g[REG_RDI]);
    context->Ebp = static_cast<DWORD>(g[REG_RBP]);
    context->Esp = static_cast<DWORD>(g[REG_RSP]);
    context->Eip = static_cast<DWORD>(g[REG_RIP]);
    context->EFlags = static_cast<DWORD>(g[REG_EFL]);
    // One slot packs four 16-bit selectors, lowest first: CS, GS, FS, SS. The value
    // 0x002B000000000033 gives SegCs 0x33 and SegSs 0x2B.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    context->SegCs = static_cast<DWORD>(segments & 0xFFFF);
    context->SegGs = static_cast<DWORD>((segments >> 16) & 0xFFFF);
    context->SegFs = static_cast<DWORD>((segments >> 32) & 0xFFFF);
    context->SegSs = static_cast<DWORD>((segments >> 48) & 0xFFFF);
    *stackPointer = static_cast<uintptr_t>(g[REG_RSP]);
    // Page-fault error code: bit 1 a write, bit 4 an instruction fetch.
    *write = (g[REG_ERR] & 2) != 0;
    *execute = (g[REG_ERR] & 16) != 0;
#elif defined(__i386__)
    const greg_t* g = uc->uc_mcontext.gregs;
    context->Eax = g[REG_EAX];
    context->Ebx = g[REG_EBX];
    context->Ecx = g[REG_ECX];
    context->Edx = g[REG_EDX];
    context->Esi = g[REG_ESI];
    context->Edi = g[REG_EDI];
    context->Ebp = g[REG_EBP];
    context->Esp = g[REG_ESP];
    context->Eip = g[REG_EIP];
    context->EFlags = g[REG_EFL];
    context->SegCs = g[REG_CS] & 0xFFFF;
    context->SegSs = g[REG_SS] & 0xFFFF;
    context->SegDs = g[REG_DS] & 0xFFFF;
    context->SegEs = g[REG_ES] & 0xFFFF;
    context->SegFs = g[REG_FS] & 0xFFFF;
    context->SegGs = g[REG_GS] & 0xFFFF;
    *stackPointer = g[REG_ESP];
    *write = (g[REG_ERR] & 2) != 0;
    *execute = (g[REG_ERR] & 16) != 0;
#else
    (void)uc;
#endif
}

void restoreDefault(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void handler(int signal, siginfo_t* info, void* raw) {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter;
    if (!filter) {
        // The default action has to be in place before the raise. The signal is blocked while its
        // handler runs, so the raised one stays pending and ends the process once the handler
        // returns.
        restoreDefault(signal);
        raise(signal);
        return;
    }
    static EXCEPTION_RECORD record;
    static CONTEXT context;
    uintptr_t stackPointer = 0;
    bool write = false, execute = false;
    fillContext(static_cast<ucontext_t*>(raw), &context, &stackPointer, &write, &execute);
    std::memset(&record, 0, sizeof record);
    record.ExceptionCode = codeOf(signal, info, stackPointer);
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(context.Eip));
#if defined(__x86_64__)
    // Eip has lost the upper 32 bits, so the full instruction pointer replaces the address set
    // above.
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP]);
#endif
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
        record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        record.NumberParameters = 2;
        // The access kind is 8 for an instruction fetch, 1 for a write and 0 for a read.
        record.ExceptionInformation[0] = execute ? 8 : write ? 1 : 0;
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
    }
    EXCEPTION_POINTERS pointers = {&record, &context};
    LONG verdict = filter(&pointers);
    // An exit status holds just the low byte, so 0xC0000005 leaves with 5. _exit skips atexit
    // handlers and stdio flushing.
    if (verdict == EXCEPTION_EXECUTE_HANDLER) _exit(static_cast<int>(record.ExceptionCode & 0xFF));
    // Returning resumes with the registers the kernel saved, so the same instruction runs again
    // and faults again unless the filter removed the cause. The filter's CONTEXT is a copy of
    // them.
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) return;
    // Nobody wants it: die of the signal as the process would have without us.
    restoreDefault(signal);
    raise(signal);
}

void install() {
    // A second pass would save our own handler in g_previous, and uninstall could no longer bring
    // back the earlier actions.
    if (g_installed) return;
    stack_t stack;
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);
    for (int i = 0; i < 4; ++i) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = handler;
        // SA_SIGINFO selects the three-argument handler, which receives the fault address and
        // registers; SA_ONSTACK selects the stack registered above.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
    g_installed = true;
}

void uninstall() {
    if (!g_installed) return;
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter;
    // The filter is stored before the signals are hooked, so a fault right after install finds it.
    g_filter = filter;
    if (filter)
        install();
    else
        uninstall();
    return previous;
}

USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace, PULONG backTraceHash) {
    if (!backTrace || framesToCapture == 0) return 0;
    if (framesToSkip + framesToCapture > 256) framesToCapture = 256 - (framesToSkip < 256 ? framesToSkip : 256);
    void* frames[257];
    // One extra frame is fetched because entry 0 is dropped: skipping 2 and capturing 3 asks for 6
    // and copies entries 3 to 5.
    int n = backtrace(frames, static_cast<int>(framesToSkip + framesToCapture + 1));
    // Frame 0 is this function itself.
    int first = static_cast<int>(framesToSkip) + 1;
    USHORT count = 0;
    ULONG hash = 0;
    for (int i = first; i < n && count < framesToCapture; ++i) {
        backTrace[count++] = frames[i];
        // The hash is a wrapping sum, so the same frames in another order give the same value.
        hash += static_cast<ULONG>(reinterpret_cast<uintptr_t>(frames[i]));
    }
    if (backTraceHash) *backTraceHash = hash;
    return count;
}
