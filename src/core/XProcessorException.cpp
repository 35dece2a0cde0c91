/*
 * Reports a processor fault as text: a headline and the trace from the base class, then the
 * exception code with its name and the saved registers. The Win32 exception copies code and
 * context at construction, so printing does not need the caller's CONTEXT any more. Names come
 * from a fixed table first and otherwise from NTDLL's messages, by way of one process-wide buffer.
 */
#include "core/XProcessorException.h"

#include <cstdio>
#include <cstring>

namespace Varno {
namespace Hal {

XProcessorException::XProcessorException(Core::SourceLocation where, Core::CountedPtr<Core::ProcessorTraceStack> stack)
    : TracedException(where, std::move(stack)) {}

std::ostream& XProcessorException::print(std::ostream& out) const {
    out << "Processor exception\n";
    return printTraced(out);
}

XProcessorExceptionWin32::XProcessorExceptionWin32(Core::SourceLocation where,
                                                   Core::CountedPtr<Core::ProcessorTraceStack> stack, DWORD code,
                                                   const CONTEXT& context)
    : XProcessorException(where, std::move(stack)), code_(code), context_(context) {}

namespace {

struct CodeName {
    DWORD code;
    const char* name;
};

const CodeName codeNames[] = {
    {0x80000001u, "GUARD_PAGE"},
    {0x80000002u, "DATATYPE_MISALIGNMENT"},
    {0x80000003u, "BREAKPOINT"},
    {0x80000004u, "SINGLE_STEP"},
    {0xC0000005u, "ACCESS_VIOLATION"},
    {0xC0000006u, "IN_PAGE_ERROR"},
    {0xC0000008u, "INVALID_HANDLE"},
    {0xC000001Du, "ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "INVALID_DISPOSITION"},
    {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "FLT_INEXACT_RESULT"},
    {0xC0000090u, "FLT_INVALID_OPERATION"},
    {0xC0000091u, "FLT_OVERFLOW"},
    {0xC0000092u, "FLT_STACK_CHECK"},
    {0xC0000093u, "FLT_UNDERFLOW"},
    {0xC0000094u, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "INT_OVERFLOW"},
    {0xC0000096u, "PRIV_INSTRUCTION"},
    {0xC00000FDu, "STACK_OVERFLOW"},
};

// The system's text of an unknown code; kept process-wide as the report of a dying process may
// not be able to allocate.
char systemMessage[512];

// Pads with zeros to at least `digits` lower-case digits: hex(0x1b, 4) gives "0x001b". The width
// is a minimum, so a larger value still prints in full.
std::string hex(DWORD value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string XProcessorExceptionWin32::codeName(DWORD code) {
    for (const CodeName& entry : codeNames)
        if (entry.code == code) return entry.name;
    // Clearing first makes a failed lookup yield an empty string instead of the text of an earlier
    // code.
    std::memset(systemMessage, 0, sizeof systemMessage);
    // IGNORE_INSERTS keeps placeholders such as %1 as they are, since no arguments are passed for
    // them.
    FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleA("NTDLL.DLL"), code, 0,
                   systemMessage, sizeof systemMessage - 1, nullptr);
    // The message ends a line of its own; the report line ends here instead.
    size_t length = std::strlen(systemMessage);
    // Works backwards, so "Text. \r\n" becomes "Text."; the length test stops it on an empty or
    // all-blank message.
    while (length > 0 && (systemMessage[length - 1] == '\n' || systemMessage[length - 1] == '\r' ||
                          systemMessage[length - 1] == ' '))
        systemMessage[--length] = '\0';
    // The returned std::string is a copy, so the next lookup may overwrite the buffer.
    return systemMessage;
}

std::ostream& XProcessorExceptionWin32::print(std::ostream& out) const {
    XProcessorException::print(out);
    const CONTEXT& c = context_;
    out << "Exception code: " << hex(code_, 8) << " " << codeName(code_) << "\n";
    out << "Registers:\n";
    // Segment registers hold 16 bits, hence four digits for them and eight for the others.
    out << "EAX=" << hex(c.Eax, 8) << " CS=" << hex(c.SegCs, 4) << " EIP=" << hex(c.Eip, 8) << " EFLGS="
        << hex(c.EFlags, 8) << "\n";
    out << "EBX=" << hex(c.Ebx, 8) << " SS=" << hex(c.SegSs, 4) << " ESP=" << hex(c.Esp, 8) << " EBP=" << hex(c.Ebp, 8)
        << "\n";
    out << "ECX=" << hex(c.Ecx, 8) << " DS=" << hex(c.SegDs, 4) << " ESI=" << hex(c.Esi, 8) << " FS=" << hex(c.SegFs, 4)
        << "\n";
    out << "EDX=" << hex(c.Edx, 8) << " ES=" << hex(c.SegEs, 4) << " EDI=" << hex(c.Edi, 8) << " GS=" << hex(c.SegGs, 4)
        << "\n";
    return out;
}

}  // namespace Hal
}  // namespace Varno
