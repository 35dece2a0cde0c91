// What recognition found on a partition: the type number and the volume name.
#pragma once

#include "core/CountedPtr.h"
#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

enum FilesystemTypeNumber {
    TypeFat12 = 1,
    TypeFat16 = 2,
    TypeFat32 = 3,
    TypeNtfs12BigBoot = 5,
    TypeNtfs12 = 6,
    TypeNtfs30 = 7,
    TypeNtfs31 = 8,
    TypeUnrecognised = 0x7FFF,
};

struct FilesystemRecognition {
    int type = TypeUnrecognised;
    WString volumeName;

    FilesystemRecognition() = default;
    FilesystemRecognition(int t, const WString& name) : type(t), volumeName(name) {}
};

typedef Core::CountedPtr<FilesystemRecognition> FilesystemRecognitionPtr;

}  // namespace Filesystem
}  // namespace Varno
