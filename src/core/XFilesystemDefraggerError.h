// Failures of the cluster mover that works on a locked Windows 9x volume.
#pragma once

#include <ostream>
#include <string>

#include "core/GeneralException.h"

namespace Varno {
namespace Core {

class XFilesystemDefraggerError : public XRuntime {
public:
    XFilesystemDefraggerError(SourceLocation where, ErrorPtr error, std::string filesystemName);
    ~XFilesystemDefraggerError() override;
    const std::string& filesystemName() const { return filesystemName_; }

private:
    std::string filesystemName_;
};

// The volume's filesystem could not be mounted (again).
class XFilesystemDefraggerMountError : public XFilesystemDefraggerError {
public:
    XFilesystemDefraggerMountError(SourceLocation where, ErrorPtr error, std::string filesystemName);
    ~XFilesystemDefraggerMountError() override;
    // "Failed to mount FAT filesystem \n", the error's text and a newline, then the trace.
    std::ostream& print(std::ostream& out) const override;
};

}  // namespace Core
}  // namespace Varno
