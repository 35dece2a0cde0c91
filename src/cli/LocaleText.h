// The command's texts in the encoding of the user's locale (UTF-8 as a rule): arguments read in
// it, names and messages printed in it; and the code pages the library speaks (the emulated PC's
// ANSI page for paths handed to exports, its OEM page for labels).
#pragma once

#include <string>

#include "os/win32api.h"

namespace Varno {
namespace Cli {

// Reads the locale from the environment (LC_ALL, LC_CTYPE, LANG); once, at start.
void setUpLocale();

// Locale text to UTF-16; false (with `problem` naming the byte) for bytes the locale's encoding
// does not allow.
bool fromLocale(const std::string& text, WString& wide, std::string* problem = nullptr);
// UTF-16 to the locale's encoding; a character it cannot hold becomes "?".
std::string toLocale(const WString& wide);

// Locale text in the emulated PC's ANSI code page, for the exports' narrow paths; false with
// `problem` naming the first character the page cannot hold.
bool localeToAnsi(const std::string& text, std::string& ansi, std::string& problem);
// Text in the ANSI code page (the exports' last-error texts) to the locale's encoding.
std::string ansiToLocale(const std::string& ansi);

// The last-error text as the command wrote it (in the locale's encoding), used by printFailure
// while the library's own text is still its ANSI form.
void setCommandErrorText(const std::string& text);
// The last-error text for printing: the command's own when it is the current one, else the
// library's converted from the ANSI code page.
std::string lastErrorForPrinting(const std::string& ansiText);

// The first character of `wide` that the OEM code page cannot hold, as "'X' (U+XXXX)"; empty
// when it holds them all.
std::string oemMisfit(const WString& wide);

// "'X' (U+XXXX)" for a character, as the refusals name it.
std::string describeCharacter(WCHAR c);

}  // namespace Cli
}  // namespace Varno
