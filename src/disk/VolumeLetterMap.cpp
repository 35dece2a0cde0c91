/*
 * Records where each lettered volume begins, as a drive number and start sector, so that a
 * partition's letter can be looked up by position. Loading asks the NT volume manager or the
 * Windows 9x drive map, and any other system yields an empty map. The shared map is loaded once
 * and does not follow later letter changes.
 */
#include "disk/VolumeLetterMap.h"

#include "core/AtExitManager.h"
#include "core/TraceStack.h"
#include "disk/BlockDeviceDosDrive.h"
#include "disk/BlockDeviceNtVolume.h"
#include "core/LittleEndian.h"
#include "platform/OsFamily.h"

namespace Varno {
namespace Disk {

namespace {

VolumeLetterMap* g_map = nullptr;

void destroyMap() {
    VARNO_TRACE("VolumeLetterMap", "destroy");
    delete g_map;
    g_map = nullptr;
}

// The drive map of 440Dh/6Fh: flags at 2, BIOS unit at 3, partition start (u64) at 8.
const unsigned kMapUnit = 3, kMapStart = 8;

}  // namespace

VolumeLetterMap VolumeLetterMap::load() {
    VARNO_TRACE("VolumeLetterMap", "load");
    VolumeLetterMap map;
    if (Win32::isWindowsNT()) {
        BlockDeviceNtVolumeManager volumes;
        for (uint32_t i = 0; i < volumes.getBlockDeviceNtVolumeCount(); ++i) {
            BlockDeviceNtVolumePtr v = volumes.getBlockDeviceNtVolume(i);
            // Only the first extent is recorded, so a volume spread over several disks is found by
            // its beginning alone.
            if (!v->getVolumeExtents().empty() && !v->getVolumePath().empty())
                map.add({v->getVolumeExtents()[0].diskNumber, v->getVolumeExtents()[0].start, v->getVolumePath()});
        }
    } else if (Win32::isWindows9x()) {
        for (char letter = 'C'; letter <= 'Z'; ++letter) {
            uint8_t info[16] = {0};
            // BIOS units from 80h up are hard disks. The unit is stored unchanged, so the second
            // disk is drive 129 here but 1 on NT.
            if (getDriveMapInfo(letter, info) && info[kMapUnit] >= 0x80)
                map.add({info[kMapUnit], le64(info + kMapStart), std::string(1, letter) + ":\\"});
        }
    }
    return map;
}

// The start must match exactly; a sector inside the volume finds nothing.
std::string VolumeLetterMap::find(uint32_t drive, uint64_t start) const {
    for (const Entry& e : entries_)
        if (e.drive == drive && e.start == start) return e.root;
    return std::string();
}

// Compares the text exactly, so "c:\" or "C:" does not match "C:\".
bool VolumeLetterMap::placesRoot(const std::string& root) const {
    for (const Entry& e : entries_)
        if (e.root == root) return true;
    return false;
}

const VolumeLetterMap& getVolumeLetterMap() {
    if (!g_map) {
        g_map = new VolumeLetterMap(VolumeLetterMap::load());
        // Registered after a successful load, so a load that throws leaves nothing to destroy and
        // is retried on the next call.
        Core::registerAtExit(destroyMap);
    }
    return *g_map;
}

}  // namespace Disk
}  // namespace Varno
