// The library's abort server: one per process, created when the library loads. Its report file is
// "kalvx.txt" in the current directory, started afresh by the first report of the process.
#pragma once

#include <fstream>
#include <string>

#include "core/AbortServer.h"

namespace Varno {

// Thrown by the library's reporter to unwind a non-critical abort to the export; only the exports
// catch it.
class KalvexAbortObject {};

class KalvexAbortServer;

class KalvexAbortServerReporter : public Core::AbortServerReporter {
public:
    // Pushes itself onto the library's abort server.
    KalvexAbortServerReporter();
    explicit KalvexAbortServerReporter(Core::AbortServer& server);

    bool report(const Core::GeneralException& failure) override;
    bool report(const std::exception& failure) override;
    bool reportUnknown() override;
    // Critical: ends the process with status 1. Otherwise throws KalvexAbortObject.
    void abort(bool critical) override;

private:
    bool announce();
};

class KalvexAbortServer : public Core::AbortServer {
public:
    // The one process-wide instance.
    static KalvexAbortServer& instance();

    std::ostream& getReportStream() override;
    // The file the reports go to: the configured name, or "kalvx.txt".
    std::string reportFileName() const;

private:
    KalvexAbortServer();

    std::ofstream file_;
    std::string configuredName_;  // empty in this library: "kalvx.txt", truncated by the first report
    KalvexAbortServerReporter* ownReporter_;
};

}  // namespace Varno
