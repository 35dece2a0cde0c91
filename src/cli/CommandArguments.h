// What the subcommands over the boot-disk exports share: argument counts, sizes in megabytes and
// 512-byte sector files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"

namespace Varno {
namespace Cli {

// The positional arguments when there are exactly `count` of them; otherwise the usage line.
inline bool positionals(const char* command, const char* synopsis, const std::vector<std::string>& arguments,
                        size_t count, ParsedArguments& parsed) {
    (void)synopsis;
    return parseArguments(command, arguments, {}, {}, parsed) && checkCount(command, parsed.positional, count, count);
}

// A decimal count of megabytes that fits the exports' unsigned parameter.
inline bool parseMegabytes(const char* command, const std::string& text, unsigned& value) {
    unsigned long long v = 0;
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || v > 0xFFFFFFFFull) {
        std::fprintf(stderr, "varnovp %s: '%s' is not a size in megabytes\n", command, text.c_str());
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

// Reads a file of exactly 512 bytes (a path of this computer).
inline bool readSectorFile(const char* command, const std::string& path, std::vector<unsigned char>& sector) {
    sector.assign(513, 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "varnovp %s: cannot open %s\n", command, path.c_str());
        return false;
    }
    size_t n = std::fread(sector.data(), 1, sector.size(), f);
    std::fclose(f);
    if (n != 512) {
        std::fprintf(stderr, "varnovp %s: %s is not one 512-byte sector\n", command, path.c_str());
        return false;
    }
    sector.resize(512);
    return true;
}

inline bool writeSectorFile(const char* command, const std::string& path, const std::vector<unsigned char>& sector) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(sector.data(), 1, sector.size(), f) == sector.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "varnovp %s: cannot write %s\n", command, path.c_str());
    return ok;
}

}  // namespace Cli
}  // namespace Varno
