// The identity string of one partition, found by its volume label or its drive letter among the
// volumes of all disks.
#pragma once

#include <string>

#include "os/win32api.h"

namespace Varno {
namespace Service {

enum class VolumeKey { label = 1, driveLetter = 2 };

// 0 with the string in `result`, 3 when no partition matches, 4 when more than one does, 5 when
// the match lacks what identifies it. Any other `kind` matches nothing.
int findAttributeString(const WString& text, int kind, WString& result);

// Case folding for the comparison of labels and letters: ASCII and Latin-1 letters.
WCHAR foldCase(WCHAR c);

}  // namespace Service
}  // namespace Varno
