// The one place where the physical disks of the machine are found and turned into drives; one
// per process, chosen by the operating-system family.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "disk/DiskDrive.h"

namespace Varno {
namespace Disk {

class DiskManager {
public:
    virtual ~DiskManager();
    virtual uint32_t getDriveCount() = 0;
    virtual DiskDrivePtr getDrive(uint32_t index) = 0;
    virtual uint32_t getFloppyCount() = 0;
    virtual DiskDrivePtr getFloppy(uint32_t index) = 0;
    virtual void diagnostic(std::ostream& out);
    void completeUnsafeAsyncIos();
};

class DiskManagerNt : public DiskManager {
public:
    DiskManagerNt();
    ~DiskManagerNt() override;
    uint32_t getDriveCount() override;
    DiskDrivePtr getDrive(uint32_t index) override;
    uint32_t getFloppyCount() override;
    DiskDrivePtr getFloppy(uint32_t index) override;

private:
    void enumerate(bool floppies, std::vector<DiskDrivePtr>& drives);

    std::vector<DiskDrivePtr> fixed_;
    std::vector<DiskDrivePtr> floppies_;
    bool floppiesEnumerated_ = false;
};

class DiskManagerWin95 : public DiskManager {
public:
    DiskManagerWin95();
    ~DiskManagerWin95() override;
    uint32_t getDriveCount() override;
    DiskDrivePtr getDrive(uint32_t index) override;
    uint32_t getFloppyCount() override;
    DiskDrivePtr getFloppy(uint32_t index) override;

    // Whether a disk overlay program answers interrupt 13h function FFh for `unit`.
    static bool isDiskDriveOverlayInstalled(uint8_t unit);

private:
    void addUnit(uint8_t unit, bool floppy, std::vector<DiskDrivePtr>& drives);

    std::vector<DiskDrivePtr> fixed_;
    std::vector<DiskDrivePtr> floppies_;
};

// The process's disk manager, made on first use and destroyed by the at-exit manager.
DiskManager& getDiskManager();

}  // namespace Disk
}  // namespace Varno
