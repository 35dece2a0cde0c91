// The result of an ordinary filesystem operation: a code and an optional operating-system cause.
#pragma once

#include <ostream>
#include <string>

#include "core/CountedPtr.h"
#include "core/GenericError.h"

namespace Varno {
namespace Filesystem {

class FilesystemError {
public:
    enum Code {
        NoError = 0,
        AlreadyExists = 1,
        DoesNotExist = 2,
        InUse = 3,
        NotReadable = 4,
        NotWriteable = 5,
        NotADirectory = 6,
        DirectoryNotEmpty = 7,
        UnsupportedStreamId = 8,
        StreamExists = 9,
        StreamDoesNotExist = 10,
        StreamNotReadable = 11,
        StreamNotWriteable = 12,
        StreamNotDeletable = 13,
        RootNotDeletable = 14,
        RootDirectoryFull = 15,
        NotRecognized = 16,
        FilesystemNotWriteable = 17,
        MayNotBeConsistent = 18,
        LogNotFlushed = 19,
        VersionNotSupported = 20,
        MountForced = 21,
        VolumeFull = 22,
        VolumeTooSmall = 23,
        VolumeTooLarge = 24,
        BadMedium = 25,
        PermissionDenied = 26,
        ShareViolation = 27,
        NotSupported = 28,
        NotImplemented = 29,
        InvalidName = 30,
        InvalidAttribute = 31,
        InvalidArgument = 32,
        InsufficientResource = 33,
        LogMismatch = 34,
    };

    FilesystemError() = default;
    explicit FilesystemError(int code, Core::ErrorPtr detail = Core::ErrorPtr())
        : code_(code), detail_(detail) {}

    void set(int code, Core::ErrorPtr detail = Core::ErrorPtr()) {
        code_ = code;
        detail_ = detail;
    }
    void clear() { set(NoError); }
    int code() const { return code_; }
    const Core::ErrorPtr& detail() const { return detail_; }
    bool ok() const { return code_ == NoError; }
    bool failed() const { return code_ != NoError; }

    // The code's text, ": " and the detail's text when there is one, and a line end.
    std::ostream& print(std::ostream& out) const;
    // The same text without the line end.
    std::string text() const;

private:
    int code_ = NoError;
    Core::ErrorPtr detail_;
};

// "Unknown error type" for codes outside the table.
const char* filesystemErrorText(int code);

// The cause a caller attaches to an exception when it gives up on a filesystem operation.
class ErrorFilesystemError : public Core::GenericError {
public:
    explicit ErrorFilesystemError(const FilesystemError& error);
    ~ErrorFilesystemError() override;
    bool isMediumError() const override;
    bool isAccessDenied() const override;
    bool isVolumeFull() const override;
    std::ostream& print(std::ostream& out) const override;
    const FilesystemError& error() const { return error_; }

private:
    FilesystemError error_;
};

}  // namespace Filesystem
}  // namespace Varno
