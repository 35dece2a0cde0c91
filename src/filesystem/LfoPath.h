// A path below a host filesystem's root, as a list of components.
#pragma once

#include <vector>

#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class LfoPath {
public:
    LfoPath() = default;
    // Drops one trailing quotation mark and splits on backslashes (and slashes, which the host
    // takes as backslashes), skipping empty components. "." is dropped and ".." removes the
    // component before it, never climbing above the root, so a path can only name something
    // under its root.
    static LfoPath fromString(const WString& text);

    // The root path (ending in a backslash) followed by the components joined with backslashes;
    // the root itself for an empty path.
    WString fullPath(const WString& rootPath) const;

    const std::vector<WString>& components() const { return components_; }
    bool empty() const { return components_.empty(); }
    void append(const WString& component);

    friend bool operator==(const LfoPath& a, const LfoPath& b) { return a.components_ == b.components_; }

private:
    std::vector<WString> components_;
};

}  // namespace Filesystem
}  // namespace Varno
