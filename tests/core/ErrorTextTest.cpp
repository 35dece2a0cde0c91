// The texts that failures print in the abort report.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "core/HardExceptionHandlerWin32.h"
#include "core/ProcessorTraceStackWin32.h"
#include "core/ScratchDirectory.h"
#include "core/TraceStack.h"
#include "core/XProcessorException.h"

using namespace Varno::Core;
using Varno::Hal::XProcessorExceptionWin32;

namespace {

// Either kind of slash ends the directory part, and only the last dot after it starts the
// extension: "dir.d/file.name.h" gives "file.name". A name without either comes back whole.
TEST(SourceLocationName, KeepsTheBaseNameWithoutDirectoryOrExtension) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/work/src/service/VirtualPartition9x.cpp", "VirtualPartition9x"},
        {"C:\\src\\core\\TerminateHandlerAbort.cpp", "TerminateHandlerAbort"},
        {"Plain", "Plain"},
        {"dir.d/file.name.h", "file.name"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(sourceLocationName(c.path), c.name) << c.path;
    // Interned: the same text comes back for the same name.
    EXPECT_EQ(sourceLocationName("a/Same.cpp"), sourceLocationName("b/Same.cpp"));
    // The line check below subtracts 2 from its own __LINE__ to arrive at this line, so nothing
    // may be inserted between the two.
    const SourceLocation here = VARNO_HERE;
    EXPECT_STREQ(here.file, "ErrorTextTest");
    EXPECT_EQ(here.line, __LINE__ - 2);
}

// 13 is EACCES and 28 is ENOSPC; each sets its own predicate only, and other numbers set neither.
TEST(GenericError, ErrnoPredicatesAndText) {
    struct Case {
        int number;
        bool accessDenied;
        bool volumeFull;
    } cases[] = {{13, true, false}, {28, false, true}, {2, false, false}, {0, false, false}};
    for (const Case& c : cases) {
        ErrorErrno error(c.number);
        EXPECT_EQ(error.isAccessDenied(), c.accessDenied) << c.number;
        EXPECT_EQ(error.isVolumeFull(), c.volumeFull) << c.number;
        EXPECT_FALSE(error.isMediumError());
    }
    // The number is printed as eight hex digits, 13 as 0x0000000d. The wording is taken from
    // strerror, because it differs between C libraries.
    EXPECT_EQ(ErrorErrno(13).toString(), std::string("Standard C Library error: (0x0000000d)\n") + std::strerror(13) + "\n");
    EXPECT_EQ(ErrorString("Shared library").toString(), "Shared library\n");
    EXPECT_FALSE(ErrorString("x").isAccessDenied());
}

TEST(ExceptionText, TracedExceptionShowsTheTraceStackInnermostFirst) {
    // A trace point counts until its scope ends. Two arguments print as "Outer::run", a single one
    // as just "helper".
    VARNO_TRACE("Outer", "run");
    {
        VARNO_TRACE("helper");
        XInternal failure(SourceLocation{"Place", 7});
        EXPECT_EQ(failure.toString(), "Generated at Place:7\n\nProgram Call Stack\nhelper\nOuter::run\n\n");
        // The plain base class prints its location only, even with trace points open; the call
        // stack comes with the traced classes.
        EXPECT_EQ(GeneralException(SourceLocation{"Place", 8}).toString(), "Generated at Place:8\n");
    }
    // The copy was taken at construction: leaving the trace point does not change it.
    XAssert later(SourceLocation{"Check", 3}, "size > 0");
    // Built after the inner block ended, so "helper" is not listed any more.
    EXPECT_EQ(later.toString(), "Assertion failed\nsize > 0\nGenerated at Check:3\n\nProgram Call Stack\nOuter::run\n\n");
}

TEST(ExceptionText, InternalFailureKinds) {
    EXPECT_EQ(XTerminate(SourceLocation{"TerminateHandlerAbort", 96}).toString(),
              "Program was unexpectedly terminated\nGenerated at TerminateHandlerAbort:96\n\nProgram Call Stack\n\n");
    XBadException bad(SourceLocation{"UnexpectedHandlerThrowBad", 99});
    EXPECT_EQ(bad.toString(),
              "An unexpected exception was thrown\nGenerated at UnexpectedHandlerThrowBad:99\n\nProgram Call Stack\n\n");
    // The failure must also be catchable as std::bad_exception. Through that base, what() gives
    // the short standard text and not the report.
    const std::bad_exception& standard = bad;
    EXPECT_STREQ(standard.what(), "bad exception");
}

TEST(ExceptionText, RuntimeFailuresCarryTheirErrorAndProcessorStack) {
    XRuntimeGeneric failure(SourceLocation{"VirtualAllocation", 25}, makeCounted<ErrorString>("no pages"));
    const std::string text = failure.toString();
    // Only the beginning and the end are compared, since the stack frames between them depend on
    // the build and the run.
    EXPECT_EQ(text.rfind("A runtime error occurred\nno pages\n\nGenerated at VirtualAllocation:25\n\nProgram Call Stack\n\n"
                         "Call Stack\nAddress            Frame              Logical Addr              Module\n",
                         0),
              0u)
        << text;
    // "End Call Stack" and two line ends make 16 characters.
    EXPECT_EQ(text.substr(text.size() - 16), "End Call Stack\n\n");
    ASSERT_FALSE(failure.processorStack().isNull());

    // Without an error value the plain runtime text has no error line.
    XRuntime plain(SourceLocation{"Somewhere", 1}, ErrorPtr());
    EXPECT_EQ(plain.toString().rfind("Generated at Somewhere:1\n\nProgram Call Stack\n\nCall Stack\n", 0), 0u);
}

// An empty procedure name selects the "missing" text; with a name, the library and the procedure
// are each given a line.
TEST(ExceptionText, SharedLibraryFailures) {
    XSharedLibraryException missing(SourceLocation{"HardExceptionHandlerWin32", 242}, "Int86_32.dll", "");
    EXPECT_EQ(missing.toString(), "Shared library missing: Int86_32.dll\n");
    XSharedLibraryException noProcedure(SourceLocation{"HardExceptionHandlerWin32", 257}, "Int86_32.dll", "_W32Int86@16");
    EXPECT_EQ(noProcedure.toString(), "Shared library: Int86_32.dll\nCould not find process: _W32Int86@16\n");
    ASSERT_FALSE(noProcedure.error().isNull());
    EXPECT_EQ(noProcedure.error()->toString(), "Shared library\n");
}

// The low word must be 0x7E or 0x7F and the part above it 0x06D, so 0xC06D0080 and 0xC06E007E are
// refused. The top bit does not matter (0x406D007E passes), but bit 29 does: 0xE06D007E differs
// from 0xC06D007E only there and is refused.
TEST(DelayLoad, RecognisesOnlyTheTwoBindingFailures) {
    struct Case {
        DWORD code;
        bool delayLoad;
    } cases[] = {
        {0xC06D007Eu, true},  {0xC06D007Fu, true},  {0x406D007Eu, true},  {0xE06D007Eu, false},
        {0xC06D0080u, false}, {0xC06E007Eu, false}, {0xC0000005u, false}, {0xE06D7363u, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Varno::Hal::isDelayLoadFailure(c.code), c.delayLoad) << std::hex << c.code;
}

// Gives the failure's text and the line it reports, joined by "@", or "returned" when the code is
// not a delay-load failure and the call comes back normally. The line tells the two failures
// apart: 242 for the library, 257 for the procedure.
std::string delayLoadText(DWORD code, const Varno::Hal::DelayLoadInformation* information) {
    try {
        Varno::Hal::throwDelayLoadFailure(code, information);
    } catch (const XSharedLibraryException& failure) {
        return failure.toString() + "@" + std::to_string(failure.location().line);
    }
    return "returned";
}

TEST(DelayLoad, TranslatesIntoSharedLibraryFailures) {
    Varno::Hal::DelayLoadInformation information;
    // Zeroed first, so that the fields a case does not set are null or 0 and not stack garbage.
    std::memset(&information, 0, sizeof information);
    information.library = "Int86_32.dll";
    EXPECT_EQ(delayLoadText(0xC06D007Eu, &information), "Shared library missing: Int86_32.dll\n@242");
    information.procedure.importByName = TRUE;
    information.procedure.name = "_W32Int86@16";
    EXPECT_EQ(delayLoadText(0xC06D007Fu, &information),
              "Shared library: Int86_32.dll\nCould not find process: _W32Int86@16\n@257");
    // importByName decides what identifies the procedure: the name while it is TRUE, the ordinal
    // in decimal once it is FALSE.
    information.procedure.importByName = FALSE;
    information.procedure.ordinal = 4711;
    EXPECT_EQ(delayLoadText(0xC06D007Fu, &information), "Shared library: Int86_32.dll\nCould not find process: 4711\n@257");
    EXPECT_EQ(delayLoadText(0xC0000005u, &information), "returned");
    // Without the information record the failure is still thrown, with an empty library name.
    EXPECT_EQ(delayLoadText(0xC06D007Eu, nullptr), "Shared library missing: \n@242");
}

TEST(ProcessorException, CodeNameAndRegisters) {
    CONTEXT context;
    // Cleared so that no register in the expected text depends on leftover memory.
    std::memset(&context, 0, sizeof context);
    context.Eax = 1;
    context.Ebx = 0xdeadbeef;
    context.Ecx = 3;
    context.Edx = 4;
    context.Esi = 5;
    context.Edi = 6;
    context.Ebp = 0x0012ff80;
    context.Esp = 0x0012ff00;
    context.Eip = 0x00401abc;
    context.EFlags = 0x246;
    context.SegCs = 0x1b;
    context.SegSs = 0x23;
    context.SegDs = 0x23;
    context.SegEs = 0x23;
    context.SegFs = 0x3b;
    context.SegGs = 0;
    // With a null processor stack the text has no "Call Stack" section and goes from the program's
    // call stack straight to the exception code.
    XProcessorExceptionWin32 failure(SourceLocation{"HardExceptionHandlerWin32", 264}, CountedPtr<ProcessorTraceStack>(),
                                     0xC0000005u, context);
    // General registers print as eight hex digits and segment registers as four, so 0x1b becomes
    // 0x001b.
    EXPECT_EQ(failure.toString(),
              "Processor exception\nGenerated at HardExceptionHandlerWin32:264\n\nProgram Call Stack\n\n"
              "Exception code: 0xc0000005 ACCESS_VIOLATION\n"
              "Registers:\n"
              "EAX=0x00000001 CS=0x001b EIP=0x00401abc EFLGS=0x00000246\n"
              "EBX=0xdeadbeef SS=0x0023 ESP=0x0012ff00 EBP=0x0012ff80\n"
              "ECX=0x00000003 DS=0x0023 ESI=0x00000005 FS=0x003b\n"
              "EDX=0x00000004 ES=0x0023 EDI=0x00000006 GS=0x0000\n");
    struct Case {
        DWORD code;
        const char* name;
    } cases[] = {{0x80000001u, "GUARD_PAGE"},          {0x80000004u, "SINGLE_STEP"},
                 {0xC000001Du, "ILLEGAL_INSTRUCTION"}, {0xC0000094u, "INT_DIVIDE_BY_ZERO"},
                 {0xC00000FDu, "STACK_OVERFLOW"},      {0xC0000093u, "FLT_UNDERFLOW"}};
    for (const Case& c : cases) EXPECT_EQ(XProcessorExceptionWin32::codeName(c.code), c.name);
#ifndef _WIN32
    // The emulated system has no message text for this code.
    EXPECT_EQ(XProcessorExceptionWin32::codeName(0xE0001234u), "");
#endif
}

TEST(ProcessorStack, PrintLayout) {
    // A frame without a symbol prints its section, offset and module.
    ProcessorTraceStackWin32::Frame plain;
    plain.address = 0x401010;
    plain.framePointer = 0x12ff00;
    plain.module = "C:\\PROGRAM\\VARNOVP.DLL";
    plain.section = 1;
    plain.offset = 0x10;
    // With a symbol, the name and displacement take the place of the section, offset and module,
    // and the source line follows with a blank line after it. The frame pointer is not set here
    // and prints as zeros.
    ProcessorTraceStackWin32::Frame symbolic;
    symbolic.address = 0x402000;
    symbolic.hasSymbol = true;
    symbolic.symbol = "Varno::run";
    symbolic.displacement = 8;
    symbolic.sourceFile = "run.cpp";
    symbolic.line = 42;
    ProcessorTraceStackWin32 stack({plain, symbolic}, true);
    std::ostringstream out;
    stack.print(out);
    EXPECT_EQ(out.str(),
              "Call Stack\n"
              "Address            Frame              Logical Addr              Module\n"
              "0x0000000000401010 0x000000000012FF00 0x0001:0x0000000000000010 C:\\PROGRAM\\VARNOVP.DLL\n"
              "0x0000000000402000 0x0000000000000000 Varno::run+0x0000000000000008\n"
              "run.cpp line 42\n\n"
              "End Call Stack\n\n");
}

TEST(ProcessorStack, CapturedFramesNameTheirModule) {
    CountedPtr<ProcessorTraceStack> captured = ProcessorTraceStackWin32::captureCurrent();
    // The capture returns the base type; the frames are reachable only through the Win32 class, so
    // a null cast has to stop the test before they are read.
    const ProcessorTraceStackWin32* stack = dynamic_cast<const ProcessorTraceStackWin32*>(captured.get());
    ASSERT_NE(stack, nullptr);
    ASSERT_FALSE(stack->frames().empty());
    // One frame with a module name is enough: a frame whose module stays empty does not fail the
    // test.
    bool named = false;
    for (const ProcessorTraceStackWin32::Frame& f : stack->frames()) named = named || !f.module.empty();
    EXPECT_TRUE(named);
}

}  // namespace
