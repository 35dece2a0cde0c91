/*
 * Carries the filesystem's name alongside the underlying error and, for a failed mount, prints
 * both ahead of the trace.
 */
#include "core/XFilesystemDefraggerError.h"

#include <utility>

namespace Varno {
namespace Core {

XFilesystemDefraggerError::XFilesystemDefraggerError(SourceLocation where, ErrorPtr error, std::string filesystemName)
    : XRuntime(where, std::move(error)), filesystemName_(std::move(filesystemName)) {}

XFilesystemDefraggerError::~XFilesystemDefraggerError() {}

XFilesystemDefraggerMountError::XFilesystemDefraggerMountError(SourceLocation where, ErrorPtr error,
                                                               std::string filesystemName)
    : XFilesystemDefraggerError(where, std::move(error), std::move(filesystemName)) {}

XFilesystemDefraggerMountError::~XFilesystemDefraggerMountError() {}

std::ostream& XFilesystemDefraggerMountError::print(std::ostream& out) const {
    out << "Failed to mount " << filesystemName() << " filesystem \n";
    // The error may be null. The newline after it is written either way, so without an error an
    // empty line separates the headline from the trace.
    if (error()) error()->print(out);
    out << "\n";
    return printTraced(out);
}

}  // namespace Core
}  // namespace Varno
