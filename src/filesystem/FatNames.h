// FAT name rules: case mapping, 8.3 and long-name validity, the 11-byte name field, and the
// generation of unique short names.
#pragma once

#include <cstdint>

#include "platform/StringConverter.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

WCHAR toUpper(WCHAR c);
WCHAR toLower(WCHAR c);
void toUpper(WString& text);
void toLower(WString& text);
WString toUpperCopy(const WString& text);

// Characters the OEM code page cannot hold make a name invalid: they would be stored as the
// code page's default character and the entry could not be found by its name again.
bool isValidShortName(const WString& name, Utilities::StringConverter& oem);
bool isValidLongName(const WString& name);

// The name Windows works with: leading blanks and trailing blanks and dots dropped. Creation
// and lookup both go through it, so a name is found by the name it was created with.
WString normaliseName(const WString& name);
// A valid short name whose 11-byte field reads back as the same name: AB .TXT is valid but
// reads AB.TXT, so it is kept as a long name instead.
bool storesAsShortName(const WString& name, Utilities::StringConverter& oem);

// `name` must be a valid short name.
void placeShortName(const WString& name, uint8_t field[11], Utilities::StringConverter& oem);
// The same for a directory slot, where a first byte E5h would mark the slot deleted: it is
// stored as 05h.
void placeSlotName(const WString& name, uint8_t field[11], Utilities::StringConverter& oem);
// README  TXT reads README.TXT; a first byte 05h reads as E5h.
WString shortNameDisplay(const uint8_t field[11], Utilities::StringConverter& oem);
// The name of an entry without a long name as Windows shows it: the short name with its base
// and/or extension in lower case when the entry's case bits (Dir::NtReserved) say so.
WString withCaseBits(const WString& shortName, uint8_t caseBits);
// Empty when nothing of the name survives (a name of dots and blanks).
WString createShortName(const WString& longName, Utilities::StringConverter& oem);
// LONGFI~1.TXT -> LONGFI~2.TXT; README -> README~1.
void incrementShortName(WString& name);
uint8_t shortNameChecksum(const uint8_t field[11]);

// The converter of the OEM code page for callers without a volume (per-call singleton).
Utilities::StringConverter& fatNameConverter();

}  // namespace Filesystem
}  // namespace Varno
