// defragVirtualPartition: the older name of defragDefaultVirtualPartition, kept for its callers.
#include "core/TraceStack.h"
#include "varnovp.h"

int defragVirtualPartition(int /*ignored*/, unsigned int sizeMegabytes) {
    traceMessage("defragVirtualPartition - using Varno7.5 compatibilty function");
    return defragDefaultVirtualPartition(sizeMegabytes);
}
