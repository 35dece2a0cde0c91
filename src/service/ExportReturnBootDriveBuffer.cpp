// ReturnBootDriveBuffer: the boot volume's root as text for hosts that cannot take a result code.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/TraceStack.h"
#include "service/BootPath.h"
#include "service/CallFrame.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

int ReturnBootDriveBuffer(char* buffer, unsigned int bufferSize) {
    using namespace Varno::Service;
    constexpr int kUnknownLength = 0;
    return runExport(FrameKind::sharedReporter, kUnknownLength, [&]() -> int {
        traceMessage("in ReturnBootDriveBuffer");
        const size_t size = buffer ? bufferSize : 0;
        if (size) std::memset(buffer, 0, size);
        std::string path;
        const bool found = getBootPath(path) == Result::success;
        const std::string shown = found ? path : std::string("ERROR");
        // A buffer just as long as the text gets it without a terminator.
        if (size) std::memcpy(buffer, shown.data(), std::min(size, shown.size()));
        return found ? static_cast<int>(path.size()) : kUnknownLength;
    });
}
