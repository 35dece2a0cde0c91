// Error values: small shared objects that an exception carries (an OS error number, a BIOS
// status, a filesystem error).
#pragma once

#include <ostream>
#include <string>

#include "core/CountedPtr.h"

namespace Varno {
namespace Core {

class GenericError {
public:
    virtual ~GenericError();
    virtual bool isMediumError() const;
    virtual bool isAccessDenied() const;
    virtual bool isVolumeFull() const;
    virtual std::ostream& print(std::ostream& out) const = 0;

    // The print text as a string.
    std::string toString() const;
};

typedef CountedPtr<GenericError> ErrorPtr;

class ErrorString : public GenericError {
public:
    explicit ErrorString(std::string text);
    std::ostream& print(std::ostream& out) const override;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A C library error number.
class ErrorErrno : public GenericError {
public:
    explicit ErrorErrno(int number);
    bool isAccessDenied() const override;
    bool isVolumeFull() const override;
    std::ostream& print(std::ostream& out) const override;
    int number() const { return number_; }

private:
    int number_;
};

}  // namespace Core
}  // namespace Varno
