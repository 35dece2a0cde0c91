// The imaging tool's script: reading, writing back, and each operation's arguments and state.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "DosenvFuzzMachine.h"
#include "dosenv/VarnoScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Varno;
    Fuzz::useSandboxMachine();
    Core::AtExitManager atExit;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    VarnoScript script;
    script.readFrom(in);
    std::ostringstream out;
    if (!script.write(out)) __builtin_trap();

    // What was written reads back to the same script.
    std::istringstream back(out.str());
    VarnoScript again;
    again.readFrom(back);
    std::ostringstream out2;
    again.write(out2);
    if (again.operations().size() != script.operations().size()) __builtin_trap();

    for (const auto& operation : script.operations()) {
        std::vector<std::string> arguments;
        operation->isValid();
        operation->buildArguments(arguments);
        operation->getExecutionState();
        operation->setExecutionState(AbstractVarnoOperation::Complete);
    }
    return 0;
}
