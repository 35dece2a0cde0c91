/*
 * Turns path text into a list of components and back into host path text, with append() applying
 * the rules for "." and "..".
 */
#include "filesystem/LfoPath.h"

namespace Varno {
namespace Filesystem {

LfoPath LfoPath::fromString(const WString& text) {
    LfoPath path;
    size_t end = text.size();
    if (end > 0 && text[end - 1] == WCHAR('"')) --end;
    size_t start = 0;
    while (start < end) {
        size_t stop = start;
        while (stop < end && text[stop] != WCHAR('\\') && text[stop] != WCHAR('/')) ++stop;
        // For a\..\..\b this appends a, removes it, ignores the second ".." on the empty list and
        // leaves just b.
        if (stop > start) path.append(text.substr(start, stop - start));
        start = stop + 1;
    }
    return path;
}

void LfoPath::append(const WString& component) {
    if (component.empty() || component == VARNO_W(".")) return;
    if (component == VARNO_W("..")) {
        if (!components_.empty()) components_.pop_back();
        return;
    }
    components_.push_back(component);
}

WString LfoPath::fullPath(const WString& rootPath) const {
    WString full = rootPath;
    for (size_t i = 0; i < components_.size(); ++i) {
        // No separator before the first component, as rootPath already ends in one.
        if (i) full += WCHAR('\\');
        full += components_[i];
    }
    return full;
}

}  // namespace Filesystem
}  // namespace Varno
