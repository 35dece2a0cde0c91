// The abort server: writes the report of a caught failure, lets the reporters on its stack react,
// then aborts (unwinding to the export, or ending the process when critical).
#pragma once

#include <exception>
#include <ostream>
#include <vector>

#include "core/GeneralException.h"

namespace Varno {
namespace Core {

class AbortServerReporter;

class AbortServer {
public:
    AbortServer();
    virtual ~AbortServer();
    AbortServer(const AbortServer&) = delete;
    AbortServer& operator=(const AbortServer&) = delete;

    virtual void abort(const GeneralException& failure, bool critical);
    virtual void abort(const std::exception& failure, bool critical);
    // A failure of no known type.
    virtual void abort(bool critical);
    virtual std::ostream& getReportStream() = 0;

    void push(AbortServerReporter* reporter);
    // Removes the top entry only when it is `reporter`.
    void pop(AbortServerReporter* reporter);
    const std::vector<AbortServerReporter*>& reporters() const { return reporters_; }
    bool exiting() const { return exiting_; }

private:
    enum class Kind { general, standard, unknown };
    void abortWith(Kind kind, const GeneralException* general, const std::exception* standard, bool critical);
    AbortServerReporter* takeTop();

    std::vector<AbortServerReporter*> reporters_;
    bool exiting_ = false;
};

class AbortServerReporter {
public:
    // Pushes itself onto `server`'s stack.
    explicit AbortServerReporter(AbortServer& server);
    // Pops itself if it is still on top.
    virtual ~AbortServerReporter();
    AbortServerReporter(const AbortServerReporter&) = delete;
    AbortServerReporter& operator=(const AbortServerReporter&) = delete;

    virtual void writeHeader(std::ostream& out);
    // Each returns true when this reporter has dealt with the failure.
    virtual bool report(const GeneralException& failure);
    virtual bool report(const std::exception& failure);
    virtual bool reportUnknown();
    // Never returns normally.
    virtual void abort(bool critical) = 0;

protected:
    AbortServer& server_;
};

}  // namespace Core
}  // namespace Varno
