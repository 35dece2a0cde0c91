/*
 * Hands the cause of a failed disk operation to the base class, wrapping a plain text as an error
 * object first; printing skips the cause when it is null.
 */
#include "disk/XDiskError.h"

#include <utility>

namespace Varno {
namespace Disk {

XDiskError::XDiskError(Core::SourceLocation where, Core::ErrorPtr cause)
    : XRuntime(where, std::move(cause)) {}

XDiskError::XDiskError(Core::SourceLocation where, const std::string& text)
    : XRuntime(where, Core::ErrorPtr(new Core::ErrorString(text))) {}

XDiskError::~XDiskError() {}

std::ostream& XDiskError::print(std::ostream& out) const {
    out << "A disk error occurred\n";
    if (error()) error()->print(out);
    return XRuntime::print(out);
}

}  // namespace Disk
}  // namespace Varno
