// Volume names of the emulated NT machine ("\\?\Volume{...}\"): one per volume device, found
// with FindFirstVolumeW/FindNextVolumeW, and the name behind a drive letter's root.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulation/EmulatedDisk.h"
#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// The letter is the last byte of the identifier, so a name leads back to its letter.
std::string nameOf(char letter) {
    char text[64];
    // The letter goes in as two hex digits of its upper-case code: `C` is 0x43, so its name ends
    // in `000000000043}`. Both cases of a letter give the same name, 44 characters long.
    std::snprintf(text, sizeof text, "Volume{7e4a0c1d-5b2f-4e8a-9c3d-0000000000%02x}",
                  static_cast<unsigned>(std::toupper(static_cast<unsigned char>(letter))));
    return text;
}

std::vector<char> volumeLetters() {
    std::vector<char> letters;
    for (char c = 'A'; c <= 'Z'; ++c)
        if (emulatedVolumeExists(c)) letters.push_back(c);
    return letters;
}

// "\\?\" + name + "\", as the system writes it, or ERROR_FILENAME_EXCED_RANGE.
DWORD putName(char letter, LPWSTR out, DWORD size) {
    std::string text = "\\\\?\\" + nameOf(letter) + "\\";
    // `size` counts characters, not bytes. The text has 4 + 44 + 1 = 49 of them, so 50 are needed
    // with the terminator; a smaller buffer is left unwritten.
    if (!out || size < text.size() + 1) return ERROR_FILENAME_EXCED_RANGE;
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
    out[text.size()] = 0;
    return ERROR_SUCCESS;
}

// State behind a search handle: the letters found when the search began, and the index of the one
// to return next. The list is not refreshed during the search.
class VolumeSearch : public KernelObject {
public:
    std::vector<char> letters;
    size_t next = 0;
};

}  // namespace

char emulatedVolumeLetter(const std::string& name) {
    // Takes the name without the leading `\\?\` and the closing backslash. The equal length lets
    // the loop below index both strings with one counter.
    if (name.size() != nameOf('A').size() || name.compare(0, 7, "Volume{") != 0) return 0;
    for (char c = 'A'; c <= 'Z'; ++c) {
        std::string candidate = nameOf(c);
        bool same = true;
        // Compares without case, so hex digits typed in upper case still match; the `Volume{`
        // prefix was compared exactly above.
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(candidate[i]));
        if (same) return c;
    }
    return 0;
}

}  // namespace Emulation
}  // namespace Varno

using namespace Varno::Emulation;

HANDLE FindFirstVolumeW(LPWSTR name, DWORD size) {
    if (injectFault("FindFirstVolumeW")) return INVALID_HANDLE_VALUE;
    auto search = std::make_shared<VolumeSearch>();
    search->letters = volumeLetters();
    if (search->letters.empty()) {
        setError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // The name is written before a handle exists, so a buffer that is too small leaves no search
    // open.
    DWORD error = putName(search->letters[0], name, size);
    if (error) {
        setError(error);
        return INVALID_HANDLE_VALUE;
    }
    search->next = 1;
    setError(ERROR_SUCCESS);
    return insertHandle(search);
}

BOOL FindNextVolumeW(HANDLE handle, LPWSTR name, DWORD size) {
    std::shared_ptr<VolumeSearch> search = lookupHandleAs<VolumeSearch>(handle);
    if (!search) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectFault("FindNextVolumeW")) return FALSE;
    if (search->next >= search->letters.size()) {
        setError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    DWORD error = putName(search->letters[search->next], name, size);
    // Returns without advancing, so a retry with a larger buffer gets the same volume instead of
    // skipping it.
    if (error) {
        setError(error);
        return FALSE;
    }
    ++search->next;
    setError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FindVolumeClose(HANDLE handle) {
    // The type check comes first, so a handle of another kind is refused and stays open.
    if (!lookupHandleAs<VolumeSearch>(handle) || !removeHandle(handle)) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR name, DWORD size) {
    if (injectFault("GetVolumeNameForVolumeMountPointW")) return FALSE;
    // Only drive roots are mount points here: "X:\".
    if (!mountPoint || mountPoint[0] > 0x7F || !std::isalpha(static_cast<int>(mountPoint[0])) || mountPoint[1] != ':' ||
        mountPoint[2] != '\\' || mountPoint[3] != 0) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reached with an ASCII letter: the 0x7F test ran before isalpha, which is undefined for
    // values beyond an unsigned char. The left-to-right tests also stop at the terminator of a
    // short string.
    char letter = static_cast<char>(std::toupper(static_cast<int>(mountPoint[0])));
    if (!emulatedVolumeExists(letter)) {
        setError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    DWORD error = putName(letter, name, size);
    setError(error);
    return error == ERROR_SUCCESS;
}
