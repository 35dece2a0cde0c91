// Makes one file of a mounted volume contiguous by moving its clusters itself, for systems whose
// filesystem driver offers no cluster moves.
#pragma once

#include <string>

namespace Varno {
namespace Filesystem {

class FilesystemDefragger {
public:
    virtual ~FilesystemDefragger() {}
    virtual int defrag() = 0;
    // `name` is a file of the root directory; `flag` is reserved. 0 on success, else a code of
    // the implementation.
    virtual int defragFile(const std::string& name, int flag) = 0;
};

}  // namespace Filesystem
}  // namespace Varno
