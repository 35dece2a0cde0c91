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
    const size_t size = buffer ? bufferSize : 0;
    // A buffer just as long as the text gets it without a terminator.
    auto show = [&](const std::string& text) {
        if (!size) return;
        std::memset(buffer, 0, size);
        std::memcpy(buffer, text.data(), std::min(size, text.size()));
    };
    // What a boot path that cannot be determined leaves, also when the frame serves no call at all
    // (a host that could not be set up).
    show("ERROR");
    return runExport(FrameKind::sharedReporter, kUnknownLength, [&]() -> int {
        traceMessage("in ReturnBootDriveBuffer");
        // A failure caught from here on leaves the buffer zeroed.
        if (size) std::memset(buffer, 0, size);
        std::string path;
        const bool found = getBootPath(path) == Result::success;
        show(found ? path : std::string("ERROR"));
        return found ? static_cast<int>(path.size()) : kUnknownLength;
    });
}
