/*
 * Passes byte counts to the one process-wide sink, dropping them when none is set, the count is
 * zero or a pause is alive.
 */
#include "core/ProgressHook.h"

namespace Varno {
namespace Core {

namespace {
ProgressSink* g_sink = nullptr;
unsigned g_paused = 0;
}

void setProgressSink(ProgressSink* sink) { g_sink = sink; }
ProgressSink* progressSink() { return g_sink; }

void progressExpect(uint64_t bytes) {
    if (g_sink && bytes && !g_paused) g_sink->expect(bytes);
}

void progressDone(uint64_t bytes) {
    if (g_sink && bytes && !g_paused) g_sink->done(bytes);
}

// A counter, so that pauses can nest.
ProgressPause::ProgressPause() { ++g_paused; }
ProgressPause::~ProgressPause() { --g_paused; }

}  // namespace Core
}  // namespace Varno
