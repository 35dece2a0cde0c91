#include "core/SourceLocation.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace Varno {
namespace Core {

const char* sourceLocationName(const char* path) {
    if (!path) return "";
    // __FILE__ of one translation unit is one literal, so its pointer is a cheap first key.
    static std::map<const char*, const char*> byPointer;
    static std::set<std::string> names;
    auto known = byPointer.find(path);
    if (known != byPointer.end()) return known->second;
    std::string name = sourceBaseStart(path);
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    const char* interned = names.insert(name).first->c_str();
    byPointer[path] = interned;
    return interned;
}

}  // namespace Core
}  // namespace Varno
