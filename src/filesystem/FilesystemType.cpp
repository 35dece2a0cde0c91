/*
 * Numbers the facet classes and keeps each type builder in the registry for as long as the builder
 * lives.
 */
#include "filesystem/FilesystemType.h"

#include "filesystem/FatNames.h"

namespace Varno {
namespace Filesystem {

int allocateFacetId() {
    static int next = 1;
    return next++;
}

// Insertion sorts at once through getPriority(), so priority_ must already be set.
FilesystemTypeBuilder::FilesystemTypeBuilder(int priority) : priority_(priority) { FilesystemTypeRegistry::insert(this); }

FilesystemTypeBuilder::~FilesystemTypeBuilder() { FilesystemTypeRegistry::erase(this); }

bool FatTraitsFacet::isValidName(const WString& name) {
    return isValidLongName(name) || isValidShortName(name, fatNameConverter());
}

}  // namespace Filesystem
}  // namespace Varno
