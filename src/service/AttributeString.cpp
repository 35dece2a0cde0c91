#include "service/AttributeString.h"

#include "core/TraceStack.h"
#include "disk/IdentityAttributeRecord.h"
#include "disk/UniversalVolumeSet.h"
#include "filesystem/FilesystemManager.h"
#include "platform/StringConverter.h"

namespace Varno {
namespace Service {

namespace {

constexpr int kNoMatch = 3;
constexpr int kAmbiguous = 4;
constexpr int kNotIdentified = 5;

bool equalFolded(const WString& a, const WString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldCase(a[i]) != foldCase(b[i])) return false;
    return true;
}

bool matches(const Disk::UniversalVolume& volume, const WString& text, int kind) {
    if (kind == static_cast<int>(VolumeKey::label)) {
        WString label = Filesystem::FilesystemManager::instance().getVolumeName(volume.partition);
        return equalFolded(label, text);
    }
    if (kind == static_cast<int>(VolumeKey::driveLetter)) {
        if (volume.volumePath.empty() || text.empty()) return false;
        return foldCase(static_cast<WCHAR>(static_cast<unsigned char>(volume.volumePath[0]))) == foldCase(text[0]);
    }
    return false;
}

}  // namespace

WCHAR foldCase(WCHAR c) {
    if (c >= 'a' && c <= 'z') return static_cast<WCHAR>(c - 'a' + 'A');
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return static_cast<WCHAR>(0x178);
    return c;
}

int findAttributeString(const WString& text, int kind, WString& result) {
    VARNO_TRACE("AttributeString", "findAttributeString");
    // The set is made for the call: it holds every disk's partitions, matched with the letters
    // the system gives them.
    const Disk::UniversalVolumeSet& set = Disk::getUniversalVolumeSet();
    bool matched = false;
    for (const Disk::UniversalVolume& volume : set.volumes()) {
        if (!volume.partition || !matches(volume, text, kind)) continue;
        if (matched) return kAmbiguous;
        matched = true;
        const Disk::IdentityAttributeRecord& identity = volume.identity;
        if (!identity.has(Disk::IdentityAttributeRecord::DiskKnown) ||
            !identity.has(Disk::IdentityAttributeRecord::VolumeKnown))
            return kNotIdentified;
        result = Utilities::wide(identity.toAttributeString());
    }
    return matched ? 0 : kNoMatch;
}

}  // namespace Service
}  // namespace Varno
