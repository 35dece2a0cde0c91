// Conversions to and from UTF-8, for texts that leave the system as UTF-8 (reports, logs).
#pragma once

#include <string>

#include "os/win32api.h"

namespace Varno {
namespace Utilities {

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(const WString& text);
// UTF-8 to UTF-16. Malformed sequences become U+FFFD.
WString utf8ToUtf16(const std::string& text);
// Text in the process's ANSI code page to UTF-8.
std::string narrowToUtf8(const std::string& text);

}  // namespace Utilities
}  // namespace Varno
