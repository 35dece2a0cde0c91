/*
 * Checks and prints names that the program did not choose. hostFileNameRefusal returns the first
 * reason against a name, or an empty string, and changes nothing; escapedForTerminal makes a
 * printable copy and refuses nothing.
 */
#include "platform/HostFileNames.h"

#include <cstdio>

namespace Varno {
namespace Win32 {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens the device whatever extension follows and whatever blanks precede it.
bool isDeviceName(const std::string& name) {
    // Cutting at the first dot and then dropping trailing blanks reduces "con .tar.gz" to "con",
    // which matches CON after the upper-casing.
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = upper(c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    // The size test keeps longer names such as COM10 and COMMON out of the match, and the digit
    // test does so for COM0.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

std::string hostFileNameRefusal(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (name.find_first_not_of(". ") == std::string::npos) return "the name is only dots and blanks";
    // With a signed char, bytes from 0x80 up would be negative and count as control bytes below
    // 0x20.
    for (unsigned char c : name) {
        if (c == '\\' || c == '/') return "the name holds a path separator";
        if (c == ':') return "the name holds a drive or stream colon";
        if (c < 0x20 || c == 0x7F) return "the name holds a control byte";
    }
    if (isDeviceName(name)) return "the name is a device's";
    return std::string();
}

std::string escapedForTerminal(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        switch (c) {
        // Doubling the backslash keeps a real one in the name distinct from the start of an
        // escape.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case 0x1B: out += "\\033"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char octal[8];
                // Three fixed digits keep a digit that follows in the name apart from the escape:
                // byte 1 before "7" prints as \0017.
                std::snprintf(octal, sizeof octal, "\\%03o", c);
                out += octal;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace Win32
}  // namespace Varno
