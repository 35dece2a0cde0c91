/*
 * Turns a caught failure into a written report, lets a stack of reporters react, then unwinds
 * through a reporter or ends the process. The abort overloads differ in the kind and pointer they
 * hand to abortWith, which keeps a fixed order: take the top reporter, write headers and message,
 * ask for handling, clean up, abort. Reporters join and leave the stack in their constructor and
 * destructor, so they should nest like scopes.
 */
#include "core/AbortServer.h"

#include <cstdlib>

#include "core/AtExitManager.h"
#include "os/win32api.h"

namespace Varno {
namespace Core {

AbortServer::AbortServer() {}

AbortServer::~AbortServer() {}

void AbortServer::push(AbortServerReporter* reporter) { reporters_.push_back(reporter); }

// A reporter that abortWith has already taken off is no longer on top when its destructor calls
// this; the check then leaves the one beneath it in place.
void AbortServer::pop(AbortServerReporter* reporter) {
    if (!reporters_.empty() && reporters_.back() == reporter) reporters_.pop_back();
}

// The entry goes before any of its code runs, so a failure raised while reporting reaches the next
// reporter down, not the same one again.
AbortServerReporter* AbortServer::takeTop() {
    if (reporters_.empty()) return nullptr;
    AbortServerReporter* top = reporters_.back();
    reporters_.pop_back();
    return top;
}

void AbortServer::abort(const GeneralException& failure, bool critical) {
    abortWith(Kind::general, &failure, nullptr, critical);
}

void AbortServer::abort(const std::exception& failure, bool critical) {
    abortWith(Kind::standard, nullptr, &failure, critical);
}

void AbortServer::abort(bool critical) { abortWith(Kind::unknown, nullptr, nullptr, critical); }

void AbortServer::abortWith(Kind kind, const GeneralException* general, const std::exception* standard,
                            bool critical) {
    AbortServerReporter* reporter = takeTop();
    std::ostream& stream = getReportStream();
    if (reporter) {
        reporter->writeHeader(stream);
        for (AbortServerReporter* r : reporters_) r->writeHeader(stream);
    }
    switch (kind) {
        case Kind::general:
            general->print(stream);
            break;
        case Kind::standard:
            stream << standard->what();
            break;
        case Kind::unknown:
            stream << "Program terminated due to an unknown exception.";
            break;
    }
    stream << "\n";
    // Flushed before the reporters react, since one of them may throw or end the process.
    stream.flush();

    if (reporter) {
        bool handled = false;
        switch (kind) {
            case Kind::general:
                handled = reporter->report(*general);
                break;
            case Kind::standard:
                handled = reporter->report(*standard);
                break;
            case Kind::unknown:
                handled = reporter->reportUnknown();
                break;
        }
        // With A, B and C pushed in that order, C was asked above as `reporter`; B and then A
        // follow until one returns true.
        for (auto r = reporters_.rbegin(); !handled && r != reporters_.rend(); ++r) {
            switch (kind) {
                case Kind::general:
                    handled = (*r)->report(*general);
                    break;
                case Kind::standard:
                    handled = (*r)->report(*standard);
                    break;
                case Kind::unknown:
                    handled = (*r)->reportUnknown();
                    break;
            }
        }
    }

    if (critical) {
        if (AtExitManager* manager = AtExitManager::current()) manager->criticalCleanup();
    }
    // The taken reporter aborts even if another one handled the failure; `handled` just ends the
    // search.
    if (reporter) {
        reporter->abort(critical);
        // A reporter whose abort came back must not let a critical failure go on.
        if (!critical) return;
    } else if (!critical) {
        return;
    }
    // ExitProcess runs DLL detach code, which may fail and re-enter here; the flag then ends the
    // process without a second ExitProcess.
    if (exiting_) std::abort();
    exiting_ = true;
    ExitProcess(1);
    std::abort();
}

AbortServerReporter::AbortServerReporter(AbortServer& server) : server_(server) { server_.push(this); }

AbortServerReporter::~AbortServerReporter() { server_.pop(this); }

void AbortServerReporter::writeHeader(std::ostream&) {}

bool AbortServerReporter::report(const GeneralException&) { return false; }

bool AbortServerReporter::report(const std::exception&) { return false; }

bool AbortServerReporter::reportUnknown() { return false; }

}  // namespace Core
}  // namespace Varno
