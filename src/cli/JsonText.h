// Text for the subcommands' JSON output.
#pragma once

#include <cstdio>
#include <string>

namespace Varno {
namespace Cli {

// A JSON string: quotes, backslashes and control bytes escaped; the text is the locale's UTF-8.
inline std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace Cli
}  // namespace Varno
