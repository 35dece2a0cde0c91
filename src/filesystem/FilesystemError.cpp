/*
 * Turns filesystem result codes into text and carries such a result as an exception cause.
 * FilesystemError::print is the one place where code text and detail are joined; text() and
 * ErrorFilesystemError::print both go through it, so a change of format there reaches all three.
 * The cause class also sorts codes into the broad questions a GenericError answers, such as
 * whether access was denied.
 */
#include "filesystem/FilesystemError.h"

#include <sstream>

namespace Varno {
namespace Filesystem {

namespace {
// Indexed by FilesystemError::Code, so the order must match the enum: VolumeFull is 22 and finds
// "Volume full". A new code needs its text at the same position.
const char* const kTexts[] = {
    "No error",
    "File or directory already exists",
    "File or directory does not exist",
    "File or directory is in use",
    "File or directory is not readable",
    "File or directory is not writeable",
    "Path does not reference a directory",
    "Directory is not empty",
    "Unsupported stream id",
    "Stream already exists",
    "Stream does not exist",
    "Stream is not readable",
    "Stream is not writeable",
    "Stream is not deletable",
    "The root directory cannot be deleted",
    "Root directory full",
    "Filesystem is not recognized",
    "Filesystem is not writeable",
    "Filesystem may not be consistent",
    "Filesystem log file not flushed",
    "Filesystem version not supported",
    "Filesystem mount was forced",
    "Volume full",
    "Volume too small",
    "Volume too large",
    "Bad medium",
    "Permission denied",
    "Share violation",
    "Operation not supported",
    "Functionality not implemented",
    "Invalid path or file name",
    "Invalid attribute",
    "Invalid argument",
    "Insufficient resource",
    "Log Mismatch",
};
}  // namespace

const char* filesystemErrorText(int code) {
    // Codes are plain ints, so any value can arrive. The table has 35 texts: 34 is the last valid
    // index, and 35 or -1 gets the fallback.
    if (code < 0 || code >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) return "Unknown error type";
    return kTexts[code];
}

std::ostream& FilesystemError::print(std::ostream& out) const {
    out << filesystemErrorText(code_);
    if (detail_) {
        // Error values may end their own text with a line end; the line is ended once.
        std::string text = detail_->toString();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out << ": " << text;
    }
    return out << '\n';
}

std::string FilesystemError::text() const {
    std::ostringstream out;
    print(out);
    std::string s = out.str();
    // Drops the single line end that print adds.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Keeps its own copy, so the cause stays valid after the caller's error variable is cleared or
// gone.
ErrorFilesystemError::ErrorFilesystemError(const FilesystemError& error) : error_(error) {}

ErrorFilesystemError::~ErrorFilesystemError() {}

bool ErrorFilesystemError::isMediumError() const { return false; }

// A share violation counts as denied access as well as a missing permission.
bool ErrorFilesystemError::isAccessDenied() const {
    return error_.code() == FilesystemError::PermissionDenied || error_.code() == FilesystemError::ShareViolation;
}

bool ErrorFilesystemError::isVolumeFull() const { return error_.code() == FilesystemError::VolumeFull; }

// Only the prefix is added here; the line end comes from the inner print.
std::ostream& ErrorFilesystemError::print(std::ostream& out) const {
    out << "Filesystem error: ";
    return error_.print(out);
}

}  // namespace Filesystem
}  // namespace Varno
