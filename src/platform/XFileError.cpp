#include "platform/XFileError.h"

#include <utility>

#include "platform/TextEncoding.h"

namespace Varno {
namespace ExtLib {

XFileError::XFileError(Core::SourceLocation where, Core::ErrorPtr error, WString name)
    : XRuntime(where, std::move(error)), name_(std::move(name)) {}

std::ostream& XFileError::printFileError(std::ostream& out, const char* prefix) const {
    out << prefix << Utilities::utf16ToUtf8(name_) << "\n";
    if (error()) error()->print(out);
    out << "\n";
    return XRuntime::print(out);
}

XFileOpenError::XFileOpenError(Core::SourceLocation where, Core::ErrorPtr error, WString name)
    : XFileError(where, std::move(error), std::move(name)) {}

std::ostream& XFileOpenError::print(std::ostream& out) const { return printFileError(out, "Failed to open "); }

XFileIoError::XFileIoError(Core::SourceLocation where, Core::ErrorPtr error, WString name)
    : XFileError(where, std::move(error), std::move(name)) {}

std::ostream& XFileIoError::print(std::ostream& out) const { return printFileError(out, "File IO error on file "); }

}  // namespace ExtLib
}  // namespace Varno
