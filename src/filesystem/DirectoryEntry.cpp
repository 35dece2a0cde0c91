#include "filesystem/DirectoryEntry.h"

#include <algorithm>
#include <vector>

#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

namespace {

// Deeper than any path a DOS or Windows name can spell.
const size_t kMaxDepth = 256;

// The directories of the current path: a damaged volume can make a directory its own
// descendant, and the walk must not follow it round.
void walk(DirectoryEntry& entry, FilesystemVisitor& visitor, std::vector<const DirectoryEntry*>& path) {
    if (entry.isDirectory()) {
        if (path.size() >= kMaxDepth || std::find(path.begin(), path.end(), &entry) != path.end()) return;
        if (visitor.enterDirectory(entry)) {
            FilesystemError error;
            DirectoryIteratorPtr it = entry.getIterator(error, VARNO_W("*"));
            if (it) {
                path.push_back(&entry);
                while (!it->atEnd()) {
                    DirectoryEntryPtr child = it->get(error);
                    if (!child) break;
                    walk(*child, visitor, path);
                    if (!it->positionAtNext(error)) break;
                }
                path.pop_back();
            }
        }
        visitor.leaveDirectory(entry);
    } else if (entry.isFile()) {
        visitor.visitFile(entry);
    }
}

}  // namespace

void DirectoryEntry::accept(FilesystemVisitor& visitor) {
    std::vector<const DirectoryEntry*> path;
    walk(*this, visitor, path);
}

}  // namespace Filesystem
}  // namespace Varno
