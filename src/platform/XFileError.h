// Failures of host files and devices; the error value is the ErrorWin32 of the failure.
#pragma once

#include <ostream>

#include "core/GeneralException.h"
#include "os/win32api.h"

namespace Varno {
namespace ExtLib {

class XFileError : public Core::XRuntime {
public:
    XFileError(Core::SourceLocation where, Core::ErrorPtr error, WString name);
    const WString& name() const { return name_; }

protected:
    // The shared text: `prefix`, the name in UTF-8, the error value, then the base report.
    std::ostream& printFileError(std::ostream& out, const char* prefix) const;

private:
    WString name_;
};

class XFileOpenError : public XFileError {
public:
    XFileOpenError(Core::SourceLocation where, Core::ErrorPtr error, WString name);
    std::ostream& print(std::ostream& out) const override;
};

class XFileIoError : public XFileError {
public:
    XFileIoError(Core::SourceLocation where, Core::ErrorPtr error, WString name);
    std::ostream& print(std::ostream& out) const override;
};

}  // namespace ExtLib
}  // namespace Varno
