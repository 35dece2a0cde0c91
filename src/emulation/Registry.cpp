// The machine's registry: read from a .reg text at start, served read-only.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {

// Parses .reg text into a tree of keys and values under six root hives, then answers ANSI registry
// calls from that tree. parseRegistryText runs a RegFileParser over the text: the header settles
// the encoding, a key line selects or deletes a key, and value lines write into the selected key.
// Text values are held as UTF-8 and converted to ANSI when a caller reads them. The Reg* functions
// turn an HKEY into an OpenKey through resolveKey, from a root handle or from the handle table
// that RegOpenKeyExA fills and RegCloseKey empties. injectFault may then replace the result with
// an error code. machine().registry has to be set before a root handle is used.
RegistryKey* RegistryKey::find(const std::string& child) const {
    for (const auto& k : subkeys)
        if (equalsNoCase(k->name, child)) return k.get();
    return nullptr;
}

// Inserts before the first sibling whose upper-cased UTF-16 name is greater, so subkeys stay
// sorted without regard to case. RegEnumKeyExA indexes straight into this order. An existing key
// is returned with the spelling it was first given.
RegistryKey* RegistryKey::obtain(const std::string& child) {
    if (RegistryKey* k = find(child)) return k;
    std::unique_ptr<RegistryKey> key(new RegistryKey);
    key->name = child;
    std::u16string upper = upcase(utf8ToUtf16(child));
    auto at = std::find_if(subkeys.begin(), subkeys.end(), [&](const std::unique_ptr<RegistryKey>& k) {
        return upcase(utf8ToUtf16(k->name)) > upper;
    });
    return subkeys.insert(at, std::move(key))->get();
}

// Erasing the unique_ptr destroys the whole subtree, so no pointer into it may be used afterwards.
// A name that is not there changes nothing.
void RegistryKey::remove(const std::string& child) {
    subkeys.erase(std::remove_if(subkeys.begin(), subkeys.end(),
                                 [&](const std::unique_ptr<RegistryKey>& k) { return equalsNoCase(k->name, child); }),
                  subkeys.end());
}

// The pointer refers to an element of values itself, so it must not be kept across an insertion or
// erasure there.
RegistryValue* RegistryKey::findValue(const std::string& valueName) {
    for (auto& v : values)
        if (equalsNoCase(v.name, valueName)) return &v;
    return nullptr;
}

namespace {

// An entry's position must equal its index field: resolveKey looks names up by position, while
// keyLine picks the hive by index. The order follows the predefined Windows handles, so 0x80000002
// is entry 2, HKEY_LOCAL_MACHINE.
const struct {
    const char* longName;
    const char* shortName;
    int index;
} kHives[] = {
    {"HKEY_CLASSES_ROOT", "HKCR", 0}, {"HKEY_CURRENT_USER", "HKCU", 1},   {"HKEY_LOCAL_MACHINE", "HKLM", 2},
    {"HKEY_USERS", "HKU", 3},         {"HKEY_PERFORMANCE_DATA", "", 4},  {"HKEY_CURRENT_CONFIG", "HKCC", 5},
};

// Empty parts are dropped, so "A\\B\" with doubled or trailing backslashes still gives "A" and
// "B", and an empty path gives no parts at all.
std::vector<std::string> splitKeyPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Decides whether a version 5 file without UTF-16 is already UTF-8 or needs converting from the
// ANSI page. It looks at lead bytes and the continuation bytes they call for.
bool validUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // For a plain ASCII byte the limit is raised by one, so the test does not fire. A bad lead
        // byte, or a sequence running past the end, returns false: a final 0xE9 asks for two more
        // bytes that are not there.
        if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return extra == 0;
        for (int k = 1; k <= extra; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// A last unpaired byte is ignored. valueLine and decodeText both check for odd lengths themselves
// and report them as errors.
std::string utf16leToUtf8(const std::string& bytes) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return utf16ToUtf8(wide);
}

// Holds the state of one pass over one file. Keys are written into the registry as lines are read,
// so a failed parse leaves it partly filled; parseRegistryText therefore hands in a scratch
// registry.
class RegFileParser {
public:
    RegFileParser(const std::string& fileName, UINT ansiPage, Registry* registry)
        : fileName_(fileName), ansiPage_(ansiPage), registry_(registry) {}

    bool parse(const std::string& raw, std::string* error);

private:
    // Returns false so that callers can record the error and stop in a single return statement.
    bool fail(int line, const std::string& message) {
        error_ = lineError(fileName_, line, message);
        return false;
    }
    bool keyLine(int line, const std::string& text);
    bool valueLine(int line, const std::string& text);
    bool parseQuoted(const std::string& text, size_t* pos, std::string* out);
    bool parseHexBytes(int line, const std::string& text, std::string* out);
    bool decodeText(const std::string& raw, std::string* text);
    bool headerLine(int line, const std::string& t, const std::string& raw, std::string& text, std::istringstream& in);
    // Text held in hex(2)/hex(7) bytes: UTF-16 in version 5 files, ANSI in REGEDIT4 files.
    std::string textOfBytes(const std::string& bytes) const {
        return unicode_ ? utf16leToUtf8(bytes) : codePageToUtf8(ansiPage_, bytes);
    }

    std::string fileName_;
    UINT ansiPage_;
    // Borrowed, not owned; it must outlive the parser.
    Registry* registry_;
    // The key that value lines write to. It is null before the first key line and after a
    // deletion, and anyKey_ tells these two cases apart.
    RegistryKey* current_ = nullptr;
    bool anyKey_ = false;
    // Says how text inside hex values is encoded, not how the file itself is: a version 5 file
    // saved as UTF-8 still has UTF-16 in its hex(2) bytes.
    bool unicode_ = false;
    std::string error_;
};

// Handles "[path]", which creates missing keys along the way, and "[-path]", which deletes the
// last key of the path. Either the long or the short root name is accepted, in any letter case.
bool RegFileParser::keyLine(int line, const std::string& text) {
    if (text.back() != ']') return fail(line, "key line without ']'");
    std::string path = text.substr(1, text.size() - 2);
    bool remove = !path.empty() && path[0] == '-';
    if (remove) path = path.substr(1);
    std::vector<std::string> parts = splitKeyPath(path);
    if (parts.empty()) return fail(line, "empty key name");
    int hive = -1;
    for (const auto& h : kHives)
        if (equalsNoCase(parts[0], h.longName) || (h.shortName[0] && equalsNoCase(parts[0], h.shortName)))
            hive = h.index;
    if (hive < 0) return fail(line, "unknown root key '" + parts[0] + "'");
    RegistryKey* key = &registry_->hives[hive];
    anyKey_ = true;
    if (remove) {
        // Cleared first because the selected key may lie inside the subtree about to be destroyed.
        current_ = nullptr;
        // Walks to the parent of the last part with find, not obtain, so deleting under a missing
        // key creates nothing. For "[-HKCU\A\B]" it stops at A and removes B. A bare root has no
        // parent here and is left as it is.
        for (size_t i = 1; key && i + 1 < parts.size(); ++i) key = key->find(parts[i]);
        if (key && parts.size() > 1) key->remove(parts.back());
        return true;
    }
    for (size_t i = 1; i < parts.size(); ++i) key = key->obtain(parts[i]);
    current_ = key;
    return true;
}

// Reads a quoted string starting at *pos and, on success, moves *pos just past the closing quote.
// On failure *pos is unchanged, though *out may hold part of the text.
bool RegFileParser::parseQuoted(const std::string& text, size_t* pos, std::string* out) {
    size_t i = *pos;
    if (i >= text.size() || text[i] != '"') return false;
    ++i;
    out->clear();
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            out->push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == '0' ? '\0' : n);
            i += 2;
            continue;
        }
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        out->push_back(c);
        ++i;
    }
    return false;
}

// Turns "41,00" into the bytes 0x41 0x00. An empty list is valid and gives no bytes, while
// "41,,42" fails because the middle entry has no digits.
bool RegFileParser::parseHexBytes(int line, const std::string& text, std::string* out) {
    out->clear();
    std::string t = trimBlanks(text);
    if (t.empty()) return true;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        size_t start = i;
        while (i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i]))) ++i;
        size_t digits = i - start;
        // Two digits a byte, as the editor writes them: "41,0" is a byte and a half, not two.
        if (digits != 2) return fail(line, "bad hex byte list: each byte is two hex digits");
        out->push_back(static_cast<char>(std::stoi(t.substr(start, digits), nullptr, 16)));
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i < t.size()) {
            if (t[i] != ',') return fail(line, "bad hex byte list");
            ++i;
            if (i == t.size()) break;  // a trailing comma before the line ends
        }
    }
    return true;
}

// Parses one complete name=data line, with continuation lines already joined by parse. The stored
// form depends on the type: text is UTF-8 without its terminator, and ansiData puts the terminator
// back on reading.
bool RegFileParser::valueLine(int line, const std::string& text) {
    if (!anyKey_) return fail(line, "a value before any key");
    if (!current_) return true;  // values under a deleted key are ignored
    std::string name;
    size_t pos = 0;
    // "@" is the key's default value, stored under the empty name.
    if (text[0] == '@') {
        pos = 1;
    } else if (!parseQuoted(text, &pos, &name)) {
        return fail(line, "value name must be quoted");
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size() || text[pos] != '=') return fail(line, "expected '=' after the value name");
    std::string data = trimBlanks(text.substr(pos + 1));
    RegistryValue value;
    value.name = name;
    // An unquoted "-" deletes the value; it is no error if the value does not exist.
    if (data == "-") {
        current_->values.erase(std::remove_if(current_->values.begin(), current_->values.end(),
                                              [&](const RegistryValue& v) { return equalsNoCase(v.name, name); }),
                               current_->values.end());
        return true;
    }
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        std::string s;
        // Anything but blanks after the closing quote is refused.
        if (!parseQuoted(data, &p, &s) || trimBlanks(data.substr(p)) != "") return fail(line, "bad string value");
        value.type = REG_SZ;
        value.data = s;
    } else if (data.compare(0, 6, "dword:") == 0) {
        std::string digits = trimBlanks(data.substr(6));
        // Eight hex digits are at most 32 bits, so the conversion below cannot overflow.
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(line, "dword: needs up to eight hex digits");
        uint32_t n = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        value.type = REG_DWORD;
        // Stored little-endian, as a caller expects a DWORD in memory: dword:0000000a becomes 0A
        // 00 00 00.
        for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    } else if (data.compare(0, 3, "hex") == 0) {
        size_t colon = data.find(':');
        if (colon == std::string::npos) return fail(line, "hex value without ':'");
        // What stands between "hex" and the colon: empty for plain binary, or a type number in hex
        // digits such as "(7)".
        std::string kind = data.substr(3, colon - 3);
        DWORD type = REG_BINARY;
        if (!kind.empty()) {
            if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') return fail(line, "bad hex(type)");
            std::string t = kind.substr(1, kind.size() - 2);
            if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return fail(line, "bad hex(type)");
            type = static_cast<DWORD>(std::stoul(t, nullptr, 16));
        }
        std::string bytes;
        if (!parseHexBytes(line, data.substr(colon + 1), &bytes)) return false;
        value.type = type;
        // UTF-16 text needs whole two-byte units; utf16leToUtf8 would otherwise drop the last byte
        // without a word.
        if (unicode_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && bytes.size() % 2)
            return fail(line, "text of UTF-16 characters with an odd number of bytes");
        // Terminators are stripped here because ansiData appends its own. Keeping them would give
        // the caller extra NULs and a larger size.
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::string s = textOfBytes(bytes);
            while (!s.empty() && s.back() == '\0') s.pop_back();
            value.data = s;
        } else if (type == REG_MULTI_SZ) {
            std::string s = textOfBytes(bytes);
            while (!s.empty() && s.back() == '\0') s.pop_back();
            // A string list is normalised to end in exactly two NULs, whatever the file had, and
            // an empty list is a single NUL. ansiData relies on an empty entry to mark the end.
            value.data = s.empty() ? std::string(1, '\0') : s + std::string(2, '\0');
        } else {
            // Other types, including numbers written as hex(4), keep their bytes as given.
            value.data = bytes;
        }
    } else {
        return fail(line, "unknown value form '" + data.substr(0, 12) + "'");
    }
    // A repeated name replaces the earlier value in its place, so the last line wins and the
    // position seen by RegEnumValueA does not move.
    if (RegistryValue* existing = current_->findValue(name))
        *existing = value;
    else
        current_->values.push_back(value);
    return true;
}

// The file's text as UTF-8 from its byte-order mark; a code-page file is converted once its
// header has said which kind it is.
bool RegFileParser::decodeText(const std::string& raw, std::string* text) {
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        if (raw.size() % 2) {
            // Counted in lines of the text it would be, like every other error of the file.
            std::string whole = utf16leToUtf8(raw.substr(2));
            int last = 1 + static_cast<int>(std::count(whole.begin(), whole.end(), '\n'));
            // A final newline does not start another line: "a\nb\n" counts 1 + 2 and is brought
            // back to 2.
            if (!whole.empty() && whole.back() == '\n') --last;
            return fail(last, "UTF-16 file with an odd trailing byte");
        }
        *text = utf16leToUtf8(raw.substr(2));
    } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        *text = raw.substr(3);
    } else {
        *text = raw;
    }
    return true;
}

// The first line that says something: which kind of file this is. Text in the ANSI code page is
// converted, and `in` reads on from the line after the header in the converted text.
bool RegFileParser::headerLine(int line, const std::string& t, const std::string& raw, std::string& text,
                               std::istringstream& in) {
    // Tested on the raw bytes, since decodeText has already removed the mark from the text.
    const bool utf16 = raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF;
    bool convert = false;
    if (t == "REGEDIT4") {
        unicode_ = utf16;
        // A REGEDIT4 file counts as ANSI unless a byte-order mark says otherwise; a version 5 file
        // is converted only if its bytes are not valid UTF-8.
        convert = !unicode_ && raw.compare(0, 3, "\xEF\xBB\xBF") != 0;
    } else if (t == "Windows Registry Editor Version 5.00") {
        unicode_ = true;
        convert = !utf16 && !validUtf8(text);
    } else {
        return fail(line, "not a registry file: expected \"REGEDIT4\" or "
                          "\"Windows Registry Editor Version 5.00\"");
    }
    if (convert) {
        text = codePageToUtf8(ansiPage_, text);
        in.str(text);
        // Replacing the buffer does not reset the stream's state. If the header was the last line
        // without a newline, the end-of-file flag would still be set and the skipping below would
        // read nothing.
        in.clear();
        std::string skipped;
        // Skips as many lines as parse has read, header included, so its line count still fits the
        // converted text.
        for (int i = 0; i < line; ++i) std::getline(in, skipped);
    }
    return true;
}

// Reads line by line until the first error. Blank lines and lines starting with ';' are skipped,
// the first remaining line must be the header, and a value broken with trailing backslashes is
// joined before it is parsed.
bool RegFileParser::parse(const std::string& raw, std::string* error) {
    std::string text;
    if (!decodeText(raw, &text)) {
        if (error) *error = error_;
        return false;
    }
    std::istringstream in(text);
    std::string lineText;
    int line = 0;
    bool header = false;
    bool ok = true;
    std::string pending;
    int pendingLine = 0;
    while (ok && std::getline(in, lineText)) {
        ++line;
        std::string t = trimBlanks(lineText);
        if (!pending.empty()) {
            pending += t;
            if (!pending.empty() && pending.back() == '\\') {
                pending.pop_back();
                continue;
            }
            // Errors are reported at the line where the value began, not where it ended.
            ok = valueLine(pendingLine, pending);
            pending.clear();
            continue;
        }
        if (t.empty() || t[0] == ';') continue;
        if (!header) {
            ok = headerLine(line, t, raw, text, in);
            header = true;
            if (!ok) break;
            continue;
        }
        if (t[0] == '[') {
            ok = keyLine(line, t);
        } else if (t[0] == '"' || t[0] == '@') {
            // The backslash continues a line only if "hex" occurs in it; other lines go to
            // valueLine as they are.
            if (t.back() == '\\' && t.find("hex") != std::string::npos) {
                pending = t.substr(0, t.size() - 1);
                pendingLine = line;
                continue;
            }
            ok = valueLine(line, t);
        } else {
            ok = fail(line, "unexpected text '" + t.substr(0, 20) + "'");
        }
    }
    if (ok && !pending.empty()) ok = fail(pendingLine, "the value continues ('\\') past the end of the file");
    if (ok && !header) ok = fail(line == 0 ? 1 : line, "empty registry file");
    if (!ok && error) *error = error_;
    return ok;
}

// ---- open keys --------------------------------------------------------------------------------

struct OpenKey {
    std::shared_ptr<Registry> registry;
    RegistryKey* key;
    std::string path;
};

std::map<uintptr_t, OpenKey>& openKeys() {
    static std::map<uintptr_t, OpenKey> keys;
    return keys;
}
// Rises by 4 for each opened key and is not wound back on close, so a closed handle is not given
// to a later key.
uintptr_t g_nextKey = 0x3000;

// Root handles resolve against the machine's present registry, opened ones against the registry
// they were opened in. The result is a copy, which holds its own reference to the registry during
// the call.
bool resolveKey(HKEY key, OpenKey* out) {
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    if (value >= 0x80000000u && value <= 0x80000005u) {
        out->registry = machine().registry;
        out->key = &out->registry->hives[value - 0x80000000u];
        out->path = kHives[value - 0x80000000u].longName;
        return true;
    }
    auto it = openKeys().find(value);
    if (it == openKeys().end()) return false;
    *out = it->second;
    return true;
}

// Follows the Win32 size rules. Without a buffer it reports the size needed, or just succeeds if
// size is null too. A buffer that is too small gets nothing but the needed size: "abc" takes 4
// bytes with its NUL, so a size of 3 is set to 4 and ERROR_MORE_DATA returned.
LONG copyOut(const std::string& bytes, LPBYTE data, LPDWORD size) {
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD needed = static_cast<DWORD>(bytes.size());
    if (!data) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *size = needed;
    return ERROR_SUCCESS;
}

// The bytes an ANSI caller sees for a value.
std::string ansiData(const RegistryValue& v) {
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return utf8ToAnsi(v.data) + std::string(1, '\0');
    // Entries are converted one at a time so that the NULs between them survive. "a\0b\0\0" comes
    // out in the same shape, and an empty list as a single NUL.
    if (v.type == REG_MULTI_SZ) {
        std::string out;
        size_t start = 0;
        while (start < v.data.size()) {
            size_t end = v.data.find('\0', start);
            if (end == std::string::npos) end = v.data.size();
            // An empty entry is the end of the list.
            if (end == start) break;
            out += utf8ToAnsi(v.data.substr(start, end - start));
            out.push_back('\0');
            start = end + 1;
        }
        out.push_back('\0');
        return out;
    }
    return v.data;
}

}  // namespace

// Parses into a fresh registry and moves the hives over only on success, so a bad file leaves *out
// as it was. error may be null; out may not.
bool parseRegistryText(const std::string& text, const std::string& fileName, UINT ansiCodePage, Registry* out,
                       std::string* error) {
    Registry fresh;
    RegFileParser parser(fileName, ansiCodePage, &fresh);
    if (!parser.parse(text, error)) return false;
    for (int i = 0; i < 6; ++i) out->hives[i] = std::move(fresh.hives[i]);
    return true;
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

// The path is walked from the parent key, and an empty subkey gives a second, independent handle
// to the parent itself. Invalid handles are reported before an injected fault, and an injected
// fault before the access and path checks.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, ACCESS_MASK access, PHKEY result) {
    (void)options;
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey parent;
    if (!resolveKey(key, &parent)) return ERROR_INVALID_HANDLE;
    std::string sub = ansiToUtf8(subKey);
    std::string path = sub.empty() ? parent.path : parent.path + "\\" + sub;
    DWORD code = 0;
    if (injectFault("RegOpenKeyExA", path, &code)) return static_cast<LONG>(code);
    // The registry is read-only: asking for the right to change it is refused as Windows
    // refuses a key the caller may not write.
    if (access & (KEY_SET_VALUE | 0x0004u /* KEY_CREATE_SUB_KEY */ | 0x00010000u /* DELETE */))
        return ERROR_ACCESS_DENIED;
    if (!sub.empty() && sub[0] == '\\') return ERROR_BAD_PATHNAME;
    RegistryKey* k = parent.key;
    for (const auto& part : splitKeyPath(sub)) {
        // find, not obtain: opening a key must not create it.
        k = k->find(part);
        if (!k) return ERROR_FILE_NOT_FOUND;
    }
    uintptr_t handle = g_nextKey;
    g_nextKey += 4;
    openKeys()[handle] = OpenKey{parent.registry, k, path};
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

// Root handles are not in the table, so closing one succeeds and does nothing. Closing an opened
// handle drops its reference to the registry; closing it twice gives ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key) {
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    if (value >= 0x80000000u && value <= 0x80000005u) return ERROR_SUCCESS;
    return openKeys().erase(value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (!resolveKey(key, &k)) return ERROR_INVALID_HANDLE;
    std::string name = ansiToUtf8(valueName);
    DWORD code = 0;
    if (injectFault("RegQueryValueExA", k.path + "\\" + name, &code)) return static_cast<LONG>(code);
    RegistryValue* v = k.key->findValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    // Set before the copy, so the caller learns the type even when the buffer is missing or too
    // small.
    if (type) *type = v->type;
    return copyOut(ansiData(*v), data, size);
}

// The index counts values in stored order, which is the order they first appeared in the file, not
// sorted by name.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
    if (reserved || !valueName || !valueNameSize) return ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (!resolveKey(key, &k)) return ERROR_INVALID_HANDLE;
    DWORD code = 0;
    if (injectFault("RegEnumValueA", k.path, &code)) return static_cast<LONG>(code);
    if (index >= k.key->values.size()) return ERROR_NO_MORE_ITEMS;
    const RegistryValue& v = k.key->values[index];
    std::string name = utf8ToAnsi(v.name);
    // The size going in must leave room for the NUL, but the size coming back leaves it out:
    // "Path" needs at least 5 and returns 4. On failure the size is left unchanged.
    if (*valueNameSize <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(valueName, name.c_str(), name.size() + 1);
    *valueNameSize = static_cast<DWORD>(name.size());
    if (type) *type = v.type;
    // The name, its length and the type are already written by now, even if the data turns out not
    // to fit.
    return copyOut(ansiData(v), data, dataSize);
}

// The index follows the case-insensitive order that obtain keeps. Name sizes work as in
// RegEnumValueA.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, PFILETIME lastWrite) {
    if (reserved || !name || !nameSize) return ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (!resolveKey(key, &k)) return ERROR_INVALID_HANDLE;
    DWORD code = 0;
    if (injectFault("RegEnumKeyExA", k.path, &code)) return static_cast<LONG>(code);
    if (index >= k.key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    std::string n = utf8ToAnsi(k.key->subkeys[index]->name);
    if (*nameSize <= n.size()) return ERROR_MORE_DATA;
    std::memcpy(name, n.c_str(), n.size() + 1);
    *nameSize = static_cast<DWORD>(n.size());
    // The tree holds no class names or write times, so the class comes back empty and the time as
    // zero.
    if (className && classSize && *classSize > 0) className[0] = 0;
    if (classSize) *classSize = 0;
    if (lastWrite) {
        lastWrite->dwLowDateTime = 0;
        lastWrite->dwHighDateTime = 0;
    }
    return ERROR_SUCCESS;
}
