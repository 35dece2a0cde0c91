/*
 * Converts file names between wide strings and the 11-byte name field of a FAT directory entry,
 * and checks, folds and shortens them. Lengths of short names are measured in bytes of the code
 * page, not in characters, so most functions take the converter; fatNameConverter supplies a
 * shared one for the OEM code page. A long name gets its first alias from createShortName, and
 * incrementShortName turns an alias into the next candidate. placeShortName and shortNameDisplay
 * are the two directions between text and field.
 */
#include "filesystem/FatNames.h"

#include <vector>

#include "core/AtExitManager.h"
#include "core/TraceStack.h"
#include "filesystem/FatCaseTables.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Filesystem {

namespace {

// A flat table with one entry for each 16-bit value, so a lookup needs no search or bounds check.
// It starts as the identity, and the pairs then replace the characters that change.
struct CaseMap {
    std::vector<uint16_t> map;
    CaseMap(const CasePair* pairs, unsigned count) : map(0x10000) {
        for (unsigned i = 0; i < 0x10000; ++i) map[i] = static_cast<uint16_t>(i);
        for (unsigned i = 0; i < count; ++i) map[pairs[i].from] = pairs[i].to;
    }
};

const CaseMap& upperMap() {
    // Built on first use, so it is ready even for a call made during static initialisation.
    static const CaseMap m(kFatUpperCasePairs, kFatUpperCasePairsCount);
    return m;
}

const CaseMap& lowerMap() {
    static const CaseMap m(kFatLowerCasePairs, kFatLowerCasePairsCount);
    return m;
}

bool isControl(WCHAR c) { return static_cast<uint32_t>(c) < 0x20; }

bool isIn(WCHAR c, const char* set) {
    for (const char* p = set; *p; ++p)
        if (static_cast<WCHAR>(*p) == c) return true;
    return false;
}

// A code page may replace a character it lacks with a similar one or a question mark, so only a
// round trip that returns the same character counts.
bool representable(WCHAR c, Utilities::StringConverter& oem) {
    if (static_cast<uint32_t>(c) < 0x80) return true;
    WString one(1, c);
    std::string narrow = oem.toNarrow(one, nullptr);
    return !narrow.empty() && oem.toWide(narrow, nullptr) == one;
}

bool isAscii(const WString& text) {
    for (WCHAR c : text)
        if (static_cast<uint32_t>(c) >= 0x80) return false;
    return true;
}

// The code page's bytes for `text`; ASCII, the common case, needs no conversion call.
std::string narrow(const WString& text, Utilities::StringConverter& oem) {
    // Copying each character into one byte is right only because every value is below 80h.
    if (isAscii(text)) return std::string(text.begin(), text.end());
    return oem.toNarrow(text, nullptr);
}

// Keeps at most `limit` bytes and never ends on the lead byte of a double-byte character.
std::string cutOem(const std::string& text, size_t limit, Utilities::StringConverter& oem) {
    if (text.size() <= limit) return text;
    size_t keep = limit;
    // Walk from the start: only there is it known which bytes are lead bytes.
    size_t i = 0;
    while (i < keep) {
        size_t step = oem.isLeadByte(static_cast<uint8_t>(text[i])) ? 2 : 1;
        // A double-byte character that would cross the limit is left out whole: with a limit of 6
        // and a lead byte at index 5, five bytes are kept.
        if (i + step > keep) break;
        i += step;
    }
    return text.substr(0, i);
}

Utilities::StringConverter* nameConverter = nullptr;
// The holder keeps the counted reference that owns the converter; nameConverter is a plain pointer
// to the same object and must be cleared along with it.
Core::CountedPtr<Utilities::StringConverter>* nameConverterHolder = nullptr;

void destroyNameConverter() {
    VARNO_TRACE("FatNameConverter", "destroy");
    delete nameConverterHolder;
    nameConverterHolder = nullptr;
    nameConverter = nullptr;
}

}  // namespace

WCHAR toUpper(WCHAR c) { return static_cast<WCHAR>(upperMap().map[static_cast<uint16_t>(c)]); }

WCHAR toLower(WCHAR c) { return static_cast<WCHAR>(lowerMap().map[static_cast<uint16_t>(c)]); }

void toUpper(WString& text) {
    const std::vector<uint16_t>& m = upperMap().map;
    for (WCHAR& c : text) c = static_cast<WCHAR>(m[static_cast<uint16_t>(c)]);
}

void toLower(WString& text) {
    const std::vector<uint16_t>& m = lowerMap().map;
    for (WCHAR& c : text) c = static_cast<WCHAR>(m[static_cast<uint16_t>(c)]);
}

WString toUpperCopy(const WString& text) {
    WString copy(text);
    toUpper(copy);
    return copy;
}

// Accepts only names already in upper case, with at most one dot. A trailing dot, as in "ABC.",
// passes here and is caught by storesAsShortName.
bool isValidShortName(const WString& name, Utilities::StringConverter& oem) {
    if (name.empty() || name[0] == '.' || name[0] == ' ') return false;
    size_t dot = WString::npos;
    for (size_t i = 0; i < name.size(); ++i) {
        WCHAR c = name[i];
        if (isControl(c) || isIn(c, "\"*+,/:;<=>?[\\]|")) return false;
        if (toUpper(c) != c) return false;
        if (c == '.') {
            if (dot != WString::npos) return false;
            dot = i;
        }
        if (!representable(c, oem)) return false;
    }
    WString base = name.substr(0, dot);
    // Five double-byte characters take ten bytes and fail, though they are fewer than eight
    // characters.
    if (narrow(base, oem).size() > 8) return false;
    if (dot != WString::npos && dot + 1 < name.size()) {
        if (narrow(name.substr(dot + 1), oem).size() > 3) return false;
    }
    return true;
}

// Allows + , ; = [ ] as well as lower case and several dots, which a short name may not have. The
// limit of 255 counts 16-bit units.
bool isValidLongName(const WString& name) {
    if (name.empty() || name.size() > 255) return false;
    for (WCHAR c : name)
        if (isControl(c) || isIn(c, "\"*/:<>?\\|")) return false;
    return true;
}

// Removes spaces in front, and spaces and dots at the end: " a.txt. " becomes "a.txt". Leading
// dots stay, but a name of only dots and spaces becomes empty, so callers must expect that.
WString normaliseName(const WString& name) {
    size_t begin = name.find_first_not_of(static_cast<WCHAR>(' '));
    size_t end = name.find_last_not_of(VARNO_W(" ."));
    if (begin == WString::npos || end == WString::npos || end < begin) return WString();
    if (begin == 0 && end + 1 == name.size()) return name;
    return name.substr(begin, end - begin + 1);
}

bool storesAsShortName(const WString& name, Utilities::StringConverter& oem) {
    if (!isValidShortName(name, oem)) return false;
    uint8_t field[11];
    placeShortName(name, field, oem);
    // The round trip catches what the field cannot record: "ABC." is stored like "ABC" and comes
    // back without its dot.
    return shortNameDisplay(field, oem) == name;
}

// Splits at the first dot and pads with spaces. Bytes beyond eight and three are dropped without
// notice, so a name that must survive whole has to be checked beforehand.
void placeShortName(const WString& name, uint8_t field[11], Utilities::StringConverter& oem) {
    VARNO_TRACE("placeShortName");
    for (int i = 0; i < 11; ++i) field[i] = ' ';
    size_t dot = name.find(static_cast<WCHAR>('.'));
    std::string base = narrow(name.substr(0, dot), oem);
    for (size_t i = 0; i < base.size() && i < 8; ++i) field[i] = static_cast<uint8_t>(base[i]);
    if (dot != WString::npos && dot + 1 < name.size()) {
        std::string ext = narrow(name.substr(dot + 1), oem);
        for (size_t i = 0; i < ext.size() && i < 3; ++i) field[8 + i] = static_cast<uint8_t>(ext[i]);
    }
}

void placeSlotName(const WString& name, uint8_t field[11], Utilities::StringConverter& oem) {
    placeShortName(name, field, oem);
    // A first byte of E5h would mark the slot as deleted. shortNameDisplay reverses the
    // replacement.
    if (field[0] == Dir::kDeleted) field[0] = Dir::kDeletedStoredAs;
}

WString shortNameDisplay(const uint8_t field[11], Utilities::StringConverter& oem) {
    std::string text(reinterpret_cast<const char*>(field), 8);
    while (text.size() > 1 && text.back() == ' ') text.pop_back();
    // The dot is added even for an empty extension and taken off again below: "MAKEFILE" with
    // three blanks goes through "MAKEFILE." to "MAKEFILE".
    text += '.';
    text.append(reinterpret_cast<const char*>(field + 8), 3);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    // Must come before the ASCII test, since E5h needs the code page conversion.
    if (!text.empty() && static_cast<uint8_t>(text[0]) == 0x05) text[0] = static_cast<char>(0xE5);
    bool ascii = true;
    for (char c : text)
        if (static_cast<uint8_t>(c) >= 0x80) ascii = false;
    if (ascii) return WString(text.begin(), text.end());
    return oem.toWide(text, nullptr);
}

// Applies the lower-case bits separately to base and extension: "README.TXT" with 08h becomes
// "readme.TXT". Other bits are ignored.
WString withCaseBits(const WString& shortName, uint8_t caseBits) {
    if (!(caseBits & (Dir::LowerCaseBase | Dir::LowerCaseExtension))) return shortName;
    WString name = shortName;
    size_t dot = name.find(static_cast<WCHAR>('.'));
    size_t baseEnd = dot == WString::npos ? name.size() : dot;
    for (size_t i = 0; i < name.size(); ++i)
        if (caseBits & (i < baseEnd ? Dir::LowerCaseBase : Dir::LowerCaseExtension)) name[i] = toLower(name[i]);
    return name;
}

// Example: "My file+1.tar.gz" becomes "MYFILE_1.TAR.GZ" after the loop and is lossy because of the
// plus; the base is cut to "MYFILE", gets "~1", and the last extension makes it "MYFILE~1.GZ".
// Dropped spaces and mere cutting do not count as lossy. The result is empty when nothing usable
// is left.
WString createShortName(const WString& longName, Utilities::StringConverter& oem) {
    VARNO_TRACE("FatDirectoryEntry", "createShortName");
    WString upper = toUpperCopy(longName);
    WString text;
    bool lossy = false;
    for (WCHAR c : upper) {
        if (isIn(c, "+,;=[]")) {
            text += static_cast<WCHAR>('_');
            lossy = true;
        } else if (c == '.' && text.empty()) {
            continue;
        } else if (c == ' ') {
            continue;
        } else if (!representable(c, oem)) {
            // A character the short name cannot hold faithfully: the alias becomes lossy.
            text += static_cast<WCHAR>('_');
            lossy = true;
        } else {
            text += c;
        }
    }
    size_t firstDot = text.find(static_cast<WCHAR>('.'));
    // A lossy base is cut to 6 bytes, so that "~1" still fits within 8.
    std::string base = cutOem(oem.toNarrow(text.substr(0, firstDot), nullptr), lossy ? 6 : 8, oem);
    if (lossy) base += "~1";
    if (firstDot != WString::npos) {
        size_t lastDot = text.rfind(static_cast<WCHAR>('.'));
        // The limit of 4 includes the dot; a dot with nothing after it is dropped.
        std::string ext = cutOem(oem.toNarrow(text.substr(lastDot), nullptr), 4, oem);
        if (ext.size() > 1) base += ext;
    }
    if (base.empty() || base[0] == '.') return WString();
    return oem.toWide(base, nullptr);
}

void incrementShortName(WString& name) {
    VARNO_TRACE("FatDirectoryEntry", "incrementShortName");
    size_t d = name.find(static_cast<WCHAR>('.'));
    if (d == WString::npos) d = name.size();
    size_t i = d;
    uint64_t number = 0;
    uint64_t scale = 1;
    bool allNines = true;
    // Reads the number backwards from the end of the base. Stopping at index 1 keeps the first
    // character out of the number.
    while (i > 1 && name[i - 1] >= '0' && name[i - 1] <= '9') {
        --i;
        number += scale * static_cast<uint64_t>(name[i] - '0');
        scale *= 10;
        if (name[i] != '9') allNines = false;
    }
    if (i < d && name[i - 1] == '~') {
        std::string digits = "~" + std::to_string(number + 1);
        size_t start = i - 1;
        // A number of only nines grows by a digit, so one more character of the base gives way:
        // "MYFILE~9.GZ" becomes "MYFIL~10.GZ".
        if (allNines && start > 0) --start;
        WString replacement(digits.begin(), digits.end());
        name.replace(start, d - start, replacement);
    } else {
        // Without a numbered tail the base keeps up to six characters: "LONGFILE.TXT" becomes
        // "LONGFI~1.TXT".
        size_t start = d < 6 ? d : 6;
        name.replace(start, d - start, VARNO_W("~1"));
    }
}

uint8_t shortNameChecksum(const uint8_t field[11]) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the byte modulo 256: after "A" it is 41h, which
    // rotates to A0h, and "B" makes it E2h. The padding spaces count too.
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + field[i]);
    return sum;
}

Utilities::StringConverter& fatNameConverter() {
    if (!nameConverter) {
        nameConverterHolder = new Core::CountedPtr<Utilities::StringConverter>(
            Utilities::makeStringConverter(Utilities::getCodePageIdServer().getOemCodePageId()));
        nameConverter = nameConverterHolder->get();
        // Registered only when a converter is built, so each one has its matching clean-up.
        Core::registerAtExit(destroyNameConverter);
    }
    return *nameConverter;
}

}  // namespace Filesystem
}  // namespace Varno
