// The exception of every failed disk or device operation.
#pragma once

#include <ostream>
#include <string>

#include "core/GeneralException.h"

namespace Varno {
namespace Disk {

class XDiskError : public Core::XRuntime {
public:
    // `cause`: an operating-system error, a BIOS or SCSI status, a text, another failure's error.
    XDiskError(Core::SourceLocation where, Core::ErrorPtr cause);
    // A cause that is just a text.
    XDiskError(Core::SourceLocation where, const std::string& text);
    ~XDiskError() override;
    // "A disk error occurred", the cause's text, then the base report.
    std::ostream& print(std::ostream& out) const override;
    const Core::ErrorPtr& cause() const { return error(); }
};

}  // namespace Disk
}  // namespace Varno
