#include "filesystem/DirectoryEntry.h"

#include "platform/win32api.h"

namespace Varno {
namespace Filesystem {

void DirectoryEntry::accept(FilesystemVisitor& visitor) {
    if (isDirectory()) {
        if (visitor.enterDirectory(*this)) {
            FilesystemError error;
            DirectoryIteratorPtr it = getIterator(error, VARNO_W("*"));
            if (it) {
                while (!it->atEnd()) {
                    DirectoryEntryPtr child = it->get(error);
                    if (!child) break;
                    child->accept(visitor);
                    if (!it->positionAtNext(error)) break;
                }
            }
        }
        visitor.leaveDirectory(*this);
    } else if (isFile()) {
        visitor.visitFile(*this);
    }
}

}  // namespace Filesystem
}  // namespace Varno
