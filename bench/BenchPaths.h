// Host paths as the library names them: on Linux the emulated system sees the host's root as Z:.
#pragma once

#include <string>

inline std::string windowsName(const std::string& path) {
#ifdef _WIN32
    std::string name = path;
#else
    std::string name = "Z:" + path;
#endif
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}
