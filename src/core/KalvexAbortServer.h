// The library's abort server: one per process, created when the library loads. Its report file is
// "kalvx.txt" in the current directory, started afresh by the first report of the process; later
// reports are appended. The file is open only while a report is written, so each report is on
// disk when the export returns, in the directory current at the time. A report file that cannot
// be opened loses the report, never the caller's process.
#pragma once

#include <string>

#include "core/AbortServer.h"
#include "core/ReportFileStream.h"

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
    // Critical: ends the process with status 1. Otherwise throws KalvexAbortObject, also when the
    // report could not be written: a lost report is no reason to end the caller's process.
    void abort(bool critical) override;

private:
    bool announce();
};

class KalvexAbortServer : public Core::AbortServer {
public:
    // The one process-wide instance.
    static KalvexAbortServer& instance();

    // Each closes the report file once the report is written (or the abort unwinds through it).
    void abort(const Core::GeneralException& failure, bool critical) override;
    void abort(const std::exception& failure, bool critical) override;
    void abort(bool critical) override;

    // The report file, opened on first need; when it cannot be opened, says so on the standard
    // output and gives a stream that discards the report (tried again by the next report).
    std::ostream& getReportStream() override;
    // The file the reports go to: the configured name, or "kalvx.txt".
    std::string reportFileName() const;
    // False while the last report could not be written.
    bool reportWritten() const { return !reportLost_; }

private:
    KalvexAbortServer();

    Core::ReportFileStream file_;
    std::ostream discard_{nullptr};
    bool reportLost_ = false;
    bool started_ = false;  // a report of this process reached the file
    std::string configuredName_;  // empty in this library: "kalvx.txt", truncated by the first report
    KalvexAbortServerReporter* ownReporter_;
};

}  // namespace Varno
