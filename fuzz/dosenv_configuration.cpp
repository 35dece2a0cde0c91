// The boot configuration reader and every package's generation and written-back sections.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "DosenvFuzzMachine.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/TextLineSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Varno;
    Fuzz::useSandboxMachine();
    Core::AtExitManager atExit;
    std::string text(reinterpret_cast<const char*>(data), size);

    DosBootConfiguration first;
    MemoryTextLines lines(text);
    first.load(lines);
    std::ostringstream written;
    // Written before generate runs, so the comparison below covers only what load produced.
    first.writeSections(written);

    // Written back and read again, the packages are the same ones.
    DosBootConfiguration second;
    MemoryTextLines again(written.str());
    second.load(again);
    if (second.packages().size() != first.packages().size()) __builtin_trap();

    int reason = 0;
    std::string message;
    // A failure must name a reason from 1 to 7. As reason starts at 0, a failure that sets none
    // traps too.
    if (!first.generate(reason, message) && (reason < 1 || reason > 7)) __builtin_trap();
    std::vector<FileToCopy> copies;
    std::vector<FileToWrite> writes;
    // These run whether or not generate succeeded, so they must also cope with a configuration
    // whose generation stopped early.
    first.getFilesToCopy(copies);
    first.getFilesToWrite(writes);
    first.getAutoexecText();
    first.getConfigText();
    first.getBootSectorFilename();
    return 0;
}
