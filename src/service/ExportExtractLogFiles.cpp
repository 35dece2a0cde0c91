// extractLogFilesFromVirtualPartition: the DOS environment's logs, out of the virtual partition
// file and appended to a host log file.
#include <string>

#include "core/TraceStack.h"
#include "service/BootPath.h"
#include "service/CallFrame.h"
#include "service/LogExtraction.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

using namespace Varno::Service;

int extractLogFilesFromVirtualPartition(const char* destination) {
    return runExport(FrameKind::ownReporter, Result::abortReported, [&]() -> int {
        VARNO_TRACE("VirtualPartition", "extractLogFilesFromVirtualPartition");
        traceMessage("extractLogFilesFromVirtualPartition");
        std::string partitionFile;
        if (int code = getVirtualPartitionPath(partitionFile)) return code;
        return extractLogFiles(partitionFile, destination ? destination : "");
    });
}
