#include "core/KalvexAbortServer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/win32api.h"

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
const bool abortServerCreatedAtLoad = (KalvexAbortServer::instance(), true);
}  // namespace

KalvexAbortServer::KalvexAbortServer() : ownReporter_(nullptr) {
    ownReporter_ = new KalvexAbortServerReporter(*this);
}

std::string KalvexAbortServer::reportFileName() const {
    return configuredName_.empty() ? std::string(defaultReportName) : configuredName_;
}

std::ostream& KalvexAbortServer::getReportStream() {
    if (file_.is_open()) return file_;
    const std::string name = reportFileName();
    file_.open(name.c_str(), configuredName_.empty() ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
    if (!file_.is_open()) {
        std::cout << "ABORTING! AbortServer was unable to write out the details to " << name << std::endl;
        std::cout << "Make sure the path is correctly specified "
                  << "and that you have write access to it." << std::endl;
        ExitProcess(1);
        std::abort();
    }
    return file_;
}

KalvexAbortServerReporter::KalvexAbortServerReporter() : AbortServerReporter(KalvexAbortServer::instance()) {}

KalvexAbortServerReporter::KalvexAbortServerReporter(Core::AbortServer& server) : AbortServerReporter(server) {}

bool KalvexAbortServerReporter::announce() {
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
    const XAssert assertion(SourceLocation{sourceLocationName(file), line}, message ? message : "");
    KalvexAbortServer::instance().abort(assertion, true);
    std::abort();
}

}  // namespace Core
}  // namespace Varno
