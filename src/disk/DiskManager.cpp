/*
 * Builds the lists of physical drives on first use and hands out drives by index. One of two
 * managers is chosen by Windows family: the NT one opens device paths by number, the 9x one goes
 * through BIOS units and INT 13h. Both gather the access methods that answer for a disk and wrap
 * them in a DiskDriveNormal, leaving the disk out when that throws XDiskError. Fixed drives are
 * found in the constructor, while NT floppies wait until they are first asked for. Skipped disks
 * leave no hole in a list, so an index need not equal the physical number.
 */
#include "disk/DiskManager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/AspiAdapterNtPassThrough.h"
#include "disk/DiskDriveAccessAspi.h"
#include "disk/DiskDriveAccessInt13.h"
#include "disk/DiskDriveAccessNt.h"
#include "disk/DiskDriveNormal.h"
#include "disk/XDiskError.h"
#include "platform/OsFamily.h"
#include "platform/RealModeRegisters.h"

namespace Varno {
namespace Disk {

namespace {

DiskManager* g_manager = nullptr;

void destroyManager() {
    VARNO_TRACE("DiskManager", "destroy");
    delete g_manager;
    // With the pointer cleared, a later getDiskManager call builds a new manager instead of
    // returning a deleted one.
    g_manager = nullptr;
}

}  // namespace

DiskManager& getDiskManager() {
    if (!g_manager) {
        VARNO_TRACE("DiskManager", "getDiskManager");
        if (Win32::isWindowsNT())
            g_manager = new DiskManagerNt();
        else if (Win32::isWindows9x())
            g_manager = new DiskManagerWin95();
        else
            throw Core::XRuntimeGeneric(Core::SourceLocation{"DiskManagerWin32", 38},
                                        Core::ErrorPtr(new Core::ErrorString("Unsupported windows version.")));
        // Reached only after construction has succeeded. If a constructor or the version check
        // throws, g_manager stays null and the next call tries again.
        Core::registerAtExit(destroyManager);
    }
    return *g_manager;
}

DiskManager::~DiskManager() {}

void DiskManager::diagnostic(std::ostream& out) {
    VARNO_TRACE("DiskManager", "diagnostic");
    out << "Fixed Drives\n\n";
    for (uint32_t i = 0; i < getDriveCount(); ++i) getDrive(i)->diagnostic(out);
    out << "Floppy Drives\n\n";
    for (uint32_t i = 0; i < getFloppyCount(); ++i) getFloppy(i)->diagnostic(out);
}

void DiskManager::completeUnsafeAsyncIos() {
    for (uint32_t i = 0; i < getDriveCount(); ++i) getDrive(i)->completeUnsafeAsyncIos();
    // On NT, asking for the floppy count runs the floppy search if it has not happened yet.
    for (uint32_t i = 0; i < getFloppyCount(); ++i) getFloppy(i)->completeUnsafeAsyncIos();
}

DiskManagerNt::DiskManagerNt() {
    VARNO_TRACE("DiskManagerNt", "constructor");
    enumerate(false, fixed_);
}

DiskManagerNt::~DiskManagerNt() { VARNO_TRACE("DiskManagerNt", "destructor"); }

void DiskManagerNt::enumerate(bool floppies, std::vector<DiskDrivePtr>& drives) {
    VARNO_TRACE("DiskManagerNt", "enumerate");
    // A negative value means probing until enough numbers in a row are absent; zero or more fixes
    // how many numbers are tried, gaps included. The setting is not consulted for floppies.
    int configured = floppies ? -1 : Core::ConfigurationServer::instance().getInt("DiskManager::driveCount", -1);
    unsigned misses = 0;
    for (uint32_t i = 0;; ++i) {
        if (configured >= 0 && i >= static_cast<uint32_t>(configured)) break;
        // With disks 0 and 1 present, numbers 2 to 9 make eight misses and the loop ends at 10. A
        // shorter gap is bridged, because a number that is not absent sets the count back to 0.
        if (configured < 0 && misses >= 8) break;
        std::string path = std::string(floppies ? "\\\\.\\GLOBALROOT\\Device\\Floppy" : "\\\\.\\PhysicalDrive") +
                           std::to_string(i);
        bool absent = false;
        Core::CountedPtr<DiskDriveAccessNt> nt = DiskDriveAccessNt::make(path, i, i, floppies, &absent);
        if (absent) {
            ++misses;
            continue;
        }
        misses = 0;
        if (!nt) continue;
        std::vector<DiskDriveAccessPtr> methods;
        // Without an ATA identity the disk may answer SCSI commands through pass-through.
        if (!nt->hasId(IdModel)) {
            Core::CountedPtr<AspiAdapterNtPassThrough> adapter = AspiAdapterNtPassThrough::make(path);
            uint8_t target = 0, lun = 0;
            if (adapter && adapter->getAddress(target, lun)) {
                Core::CountedPtr<DiskDriveAccessAspi> aspi = DiskDriveAccessAspi::make(adapter, target, lun, i);
                if (aspi) methods.push_back(aspi);
            }
        }
        methods.push_back(nt);
        try {
            // The NT method also serves for locking, geometry and numbering; there is no reset or
            // resize method here.
            drives.push_back(DiskDrivePtr(new DiskDriveNormal(methods, DiskDriveAccessPtr(), nt, nt, nt,
                                                              DiskDriveAccessPtr(), nt->getBlockCount(),
                                                              floppies ? 1 : 0, false)));
        } catch (const XDiskError&) {
        }
    }
}

uint32_t DiskManagerNt::getDriveCount() { return static_cast<uint32_t>(fixed_.size()); }
DiskDrivePtr DiskManagerNt::getDrive(uint32_t index) { return index < fixed_.size() ? fixed_[index] : DiskDrivePtr(); }

uint32_t DiskManagerNt::getFloppyCount() {
    if (!floppiesEnumerated_) {
        // Set before the search, so that finding no floppies also counts as done and the probing
        // is not repeated.
        floppiesEnumerated_ = true;
        enumerate(true, floppies_);
    }
    return static_cast<uint32_t>(floppies_.size());
}

DiskDrivePtr DiskManagerNt::getFloppy(uint32_t index) {
    // Called for its side effect: it fills floppies_ before the index is tested.
    getFloppyCount();
    return index < floppies_.size() ? floppies_[index] : DiskDrivePtr();
}

// ---- Windows 9x --------------------------------------------------------------------------------

DiskManagerWin95::DiskManagerWin95() {
    VARNO_TRACE("DiskManagerWin95", "constructor");
    uint32_t floppies = DiskDriveAccessInt13::getFloppyCount();
    // Units below 0x80 are floppies, so the bound keeps this loop out of the fixed-disk range.
    for (uint32_t i = 0; i < floppies && i < 0x80; ++i) addUnit(static_cast<uint8_t>(i), true, floppies_);
    int fixed = Core::ConfigurationServer::instance().getInt("DiskManager::driveCount",
                                                               static_cast<int>(DiskDriveAccessInt13::getDriveCount()));
    // The bound keeps the unit within a byte, 0xFF at most. Unlike on NT, a negative configured
    // count gives no fixed drives.
    for (int i = 0; i < fixed && i < 0x80; ++i) addUnit(static_cast<uint8_t>(0x80 + i), false, fixed_);
}

DiskManagerWin95::~DiskManagerWin95() { VARNO_TRACE("DiskManagerWin95", "destructor"); }

void DiskManagerWin95::addUnit(uint8_t unit, bool floppy, std::vector<DiskDrivePtr>& drives) {
    VARNO_TRACE("DiskManagerWin95", "addUnit");
    const uint64_t kSlack = 64260;  // four cylinders of 255 heads and 63 sectors
    uint32_t index = floppy ? unit : unit - 0x80u;
    try {
        bool absent = false;
        Core::CountedPtr<DiskDriveAccessExInt13> extended = DiskDriveAccessExInt13::make(unit, index, &absent);
        if (absent) return;
        uint64_t x = extended ? extended->getBlockCount() : 0;
        uint64_t bytesPerSector = extended ? extended->getBytesPerSector() : 512;
        Core::CountedPtr<DiskDriveAccessAspi> aspi = floppy ? Core::CountedPtr<DiskDriveAccessAspi>()
                                                            : DiskDriveAccessAspi::makeBios(unit, index);
        uint64_t a = aspi ? aspi->getBlockCount() : 0;
        // The INT 13h method is given the ASPI block count if there is one, otherwise the extended
        // count, which is 0 when that method is missing too.
        Core::CountedPtr<DiskDriveAccessInt13> int13 =
            DiskDriveAccessInt13::make(unit, index, bytesPerSector, aspi ? a : x);
        // The other methods are optional but this one is not: it also serves the drive for reset,
        // locking, geometry and numbering.
        if (!int13) return;
        uint64_t i = int13->getBlockCount();
        std::vector<DiskDriveAccessPtr> methods{int13};
        if (extended) methods.push_back(extended);
        if (aspi) methods.push_back(aspi);
        uint64_t chosen = i;
        // Counts within the slack of each other yield the smaller: i = 1000000 gives i for x =
        // 1030000 and x for x = 970000. Beyond the slack the larger wins, so x = 2000000 gives x,
        // and x = 900000 leaves i.
        if (extended) {
            if (x >= i && x <= i + kSlack)
                chosen = i;
            else if (x < i && x + kSlack >= i)
                chosen = x;
            else if (x > i + kSlack)
                chosen = x;
        }
        uint64_t largest = std::max({i, x, a});
        // Changes the result only when x was chosen slightly below i and the ASPI count is far
        // larger. With 1024 cylinders, i = 16450560, x = 16434495 and a = 78165360, the choice
        // moves from x back to i.
        if (largest > chosen + kSlack && int13->getCylinders() >= 1022 && i >= chosen) chosen = i;
        drives.push_back(DiskDrivePtr(new DiskDriveNormal(methods, int13, int13, int13, int13, DiskDriveAccessPtr(),
                                                          chosen, floppy ? 1 : 0, isDiskDriveOverlayInstalled(unit))));
    } catch (const XDiskError&) {
    }
}

bool DiskManagerWin95::isDiskDriveOverlayInstalled(uint8_t unit) {
    VARNO_TRACE("DiskManagerWin95", "isDiskDriveOverlayInstalled");
    Hal::RealModeRegisters r;
    r.setAh(0xFF);
    r.setDl(unit);
    // An overlay must pass three tests: the call succeeds, AX holds the marker in either byte
    // order, and ES:BX points to the signature text.
    if (!r.interrupt(0x13)) return false;
    if (r.ax() != 0xAA55 && r.ax() != 0x55AA) return false;
    // Far pointers are linear addresses of this process (segment in the high word).
    uint32_t address = Hal::makePointer(r.es(), r.bx());
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    // The zero test must stay first, since it keeps memcmp from reading through a null pointer.
    return address != 0 && std::memcmp(text, "AERMH13", 7) == 0;
}

uint32_t DiskManagerWin95::getDriveCount() { return static_cast<uint32_t>(fixed_.size()); }
DiskDrivePtr DiskManagerWin95::getDrive(uint32_t index) {
    return index < fixed_.size() ? fixed_[index] : DiskDrivePtr();
}
uint32_t DiskManagerWin95::getFloppyCount() { return static_cast<uint32_t>(floppies_.size()); }
DiskDrivePtr DiskManagerWin95::getFloppy(uint32_t index) {
    return index < floppies_.size() ? floppies_[index] : DiskDrivePtr();
}

}  // namespace Disk
}  // namespace Varno
