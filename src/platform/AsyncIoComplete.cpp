/*
 * Holds an outcome that setResult stores and hands it out without blocking, so callers treat a
 * finished transfer like a running one. waitForResult goes straight to getResult, and until
 * setResult is called the byte count is zero.
 */
#include <utility>

#include "core/TraceStack.h"
#include "platform/AsyncIo.h"

namespace Varno {
namespace Utilities {

AsyncIo::~AsyncIo() {}

AsyncIoComplete::AsyncIoComplete() { VARNO_TRACE("AsyncIoComplete", "constructor"); }

AsyncIoComplete::~AsyncIoComplete() { VARNO_TRACE("AsyncIoComplete", "destructor"); }

bool AsyncIoComplete::isComplete() {
    VARNO_TRACE("AsyncIoComplete", "isComplete");
    return true;
}

void AsyncIoComplete::wait(uint32_t) { VARNO_TRACE("AsyncIoComplete", "wait"); }

Core::ErrorPtr AsyncIoComplete::waitForResult(uint64_t* bytes) {
    VARNO_TRACE("AsyncIoComplete", "waitForResult");
    return getResult(bytes);
}

Core::ErrorPtr AsyncIoComplete::getResult(uint64_t* bytes) {
    VARNO_TRACE("AsyncIoComplete", "getResult");
    // The count is delivered even when an error is returned with it.
    if (bytes) *bytes = bytes_;
    return error_;
}

void AsyncIoComplete::abort() { VARNO_TRACE("AsyncIoComplete", "abort"); }

void AsyncIoComplete::setResult(Core::ErrorPtr error, uint64_t bytes) {
    VARNO_TRACE("AsyncIoComplete", "setResult");
    error_ = std::move(error);
    bytes_ = bytes;
}

}  // namespace Utilities
}  // namespace Varno
