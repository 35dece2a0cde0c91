// A started transfer: already complete, or still running in the operating system.
#pragma once

#include <cstdint>

#include "core/GenericError.h"

namespace Varno {
namespace Utilities {

class AsyncIo {
public:
    virtual ~AsyncIo();
    virtual bool isComplete() = 0;
    // Returns normally when the transfer completed or the time-out passed; isComplete tells which.
    virtual void wait(uint32_t timeoutMilliseconds) = 0;
    // Both return null when the transfer succeeded; `bytes` may be null.
    virtual Core::ErrorPtr waitForResult(uint64_t* bytes) = 0;
    virtual Core::ErrorPtr getResult(uint64_t* bytes) = 0;
    virtual void abort() = 0;
};

// A transfer that finished before it was handed out.
class AsyncIoComplete : public AsyncIo {
public:
    AsyncIoComplete();
    ~AsyncIoComplete() override;
    bool isComplete() override;
    void wait(uint32_t timeoutMilliseconds) override;
    Core::ErrorPtr waitForResult(uint64_t* bytes) override;
    Core::ErrorPtr getResult(uint64_t* bytes) override;
    void abort() override;

    void setResult(Core::ErrorPtr error, uint64_t bytes);

private:
    Core::ErrorPtr error_;
    uint64_t bytes_ = 0;
};

}  // namespace Utilities
}  // namespace Varno
