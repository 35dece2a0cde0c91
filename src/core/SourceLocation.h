// Where a failure was raised: the throwing source file's name without directory and extension,
// and the line. Throw sites whose location is fixed by the system's reports pass it literally.
#pragma once

namespace Varno {
namespace Core {

struct SourceLocation {
    const char* file;
    int line;
};

// Base name of a path without its extension, at compile time where the compiler allows.
constexpr const char* sourceBaseStart(const char* path) {
    const char* start = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') start = p + 1;
    return start;
}

}  // namespace Core
}  // namespace Varno

// The current file and line. The name keeps its extension out by carrying its length.
#define VARNO_HERE (::Varno::Core::SourceLocation{::Varno::Core::sourceLocationName(__FILE__), __LINE__})

namespace Varno {
namespace Core {
// Returns a static, interned copy of the base name of `path` without extension.
const char* sourceLocationName(const char* path);
}  // namespace Core
}  // namespace Varno
