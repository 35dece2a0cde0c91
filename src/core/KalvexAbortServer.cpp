/*
 * Turns a failure into a text report and then ends either the export call or the process. An abort
 * runs through the base class while a local closer holds the report file; the report stream opens
 * that file on demand and falls back to a discarding stream when it can't. The reporter prints a
 * line naming the file, unless the report was lost, then exits or throws the object that unwinds
 * to the export. Both sides share the lost flag, which each stream request resets.
 */
#include "core/KalvexAbortServer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "os/win32api.h"

namespace Varno {

namespace {

KalvexAbortServer* processAbortServer = nullptr;

const char defaultReportName[] = "kalvx.txt";

}  // namespace

// Lives until the process ends, so a failure in a static destructor can still be reported.
KalvexAbortServer& KalvexAbortServer::instance() {
    if (!processAbortServer) processAbortServer = new KalvexAbortServer;
    return *processAbortServer;
}

namespace {
// The comma expression calls instance() for its side effect during static initialization. An
// earlier static initializer may call it too, since the pointer starts as constant null.
const bool abortServerCreatedAtLoad = (KalvexAbortServer::instance(), true);
}  // namespace

KalvexAbortServer::KalvexAbortServer() : ownReporter_(nullptr) {
    // Passes *this because the reporter's default constructor would call instance() while the
    // pointer is still null and start a second construction.
    ownReporter_ = new KalvexAbortServerReporter(*this);
}

std::string KalvexAbortServer::reportFileName() const {
    return configuredName_.empty() ? std::string(defaultReportName) : configuredName_;
}

namespace {

// Closes the report file however the abort leaves (returning, or unwinding to the export).
class ReportFileCloser {
public:
    explicit ReportFileCloser(Core::ReportFileStream& file) : file_(file) {}
    ~ReportFileCloser() { file_.close(); }

private:
    Core::ReportFileStream& file_;
};

}  // namespace

void KalvexAbortServer::abort(const Core::GeneralException& failure, bool critical) {
    // Declared before the base call, so its destructor also runs when KalvexAbortObject is thrown
    // through here.
    ReportFileCloser closer(file_);
    AbortServer::abort(failure, critical);
}

void KalvexAbortServer::abort(const std::exception& failure, bool critical) {
    ReportFileCloser closer(file_);
    AbortServer::abort(failure, critical);
}

void KalvexAbortServer::abort(bool critical) {
    ReportFileCloser closer(file_);
    AbortServer::abort(critical);
}

std::ostream& KalvexAbortServer::getReportStream() {
    reportLost_ = false;
    if (file_.isOpen()) return file_;
    const std::string name = reportFileName();
    // With no configured name the first open passes false and truncates, later ones append; a
    // configured file is appended to from the start.
    if (file_.open(name, started_ || !configuredName_.empty())) {
        started_ = true;
    } else {
        std::cout << "ABORTING! AbortServer was unable to write out the details to " << name << std::endl;
        std::cout << "Make sure the path is correctly specified "
                  << "and that you have write access to it." << std::endl;
        // Only the report is lost: the abort goes on, and the export returns its failure code.
        reportLost_ = true;
        return discard_;
    }
    return file_;
}

KalvexAbortServerReporter::KalvexAbortServerReporter() : AbortServerReporter(KalvexAbortServer::instance()) {}

KalvexAbortServerReporter::KalvexAbortServerReporter(Core::AbortServer& server) : AbortServerReporter(server) {}

bool KalvexAbortServerReporter::announce() {
    if (!KalvexAbortServer::instance().reportWritten()) return true;
    std::cout << "ABORTING! See " << KalvexAbortServer::instance().reportFileName() << " for details." << std::endl;
    return true;
}

bool KalvexAbortServerReporter::report(const Core::GeneralException&) { return announce(); }

bool KalvexAbortServerReporter::report(const std::exception&) { return announce(); }

bool KalvexAbortServerReporter::reportUnknown() { return announce(); }

void KalvexAbortServerReporter::abort(bool critical) {
    if (critical) {
        ExitProcess(1);
        std::abort();
    }
    throw KalvexAbortObject();
}

}  // namespace Varno

namespace Varno {
namespace Core {

void assertFailed(const char* file, int line, const char* message) {
    // A null message becomes an empty one.
    const XAssert assertion(SourceLocation{sourceLocationName(file), line}, message ? message : "");
    KalvexAbortServer::instance().abort(assertion, true);
    std::abort();
}

}  // namespace Core
}  // namespace Varno
