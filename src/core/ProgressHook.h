// How far long work has come, for a front end that shows it: the code that writes a file's data
// or moves its clusters reports the bytes, the front end turns them into a bar. Process-wide like
// the trace mode, since the exports' signatures cannot carry it; with no sink set a report costs
// one test.
#pragma once

#include <cstdint>

namespace Varno {
namespace Core {

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // More work lies ahead: `bytes` more will be reported done.
    virtual void expect(uint64_t bytes) = 0;
    // `bytes` of file data were written (or moved).
    virtual void done(uint64_t bytes) = 0;
};

// The sink that receives the reports; null for none. The caller keeps it alive while it is set.
void setProgressSink(ProgressSink* sink);
ProgressSink* progressSink();

void progressExpect(uint64_t bytes);
void progressDone(uint64_t bytes);

// While one is alive, reports are dropped: for work that rewrites bytes already counted, such as
// a volume built inside a file whose creation was the progress.
class ProgressPause {
public:
    ProgressPause();
    ~ProgressPause();
    ProgressPause(const ProgressPause&) = delete;
    ProgressPause& operator=(const ProgressPause&) = delete;
};

}  // namespace Core
}  // namespace Varno
