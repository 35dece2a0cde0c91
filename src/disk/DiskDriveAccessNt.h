// Access to a physical disk through the NT device interface ("\\.\PhysicalDriveN").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/BlockDevice.h"
#include "disk/DiskDriveAccess.h"

namespace Varno {
namespace Win32 {
class Win32File;
}
namespace Disk {

// Objects come from make, because the constructor does not query the device and leaves the sizes
// at zero. Calls on one object share the file position, the bounce buffer and the lock counts, so
// they must not overlap.
class DiskDriveAccessNt : public DiskDriveAccess {
public:
    // Null (with `absent` set when the device does not exist) if the disk cannot be used;
    // access denied throws XDiskError.
    static Core::CountedPtr<DiskDriveAccessNt> make(const std::string& path, uint32_t driveNumber,
                                                    uint32_t secondaryNumber, bool floppy, bool* absent);
    ~DiskDriveAccessNt() override;

    uint64_t getBlockCount() override;
    uint64_t getBytesPerSector() override;
    uint64_t getMaxTransferBlocks() override;
    uint64_t getMaxAsyncBlocks() override;
    void read(uint64_t block, uint64_t count, void* buffer) override;
    void write(uint64_t block, uint64_t count, const void* buffer) override;
    void verify(uint64_t block, uint64_t count) override;
    bool supportsLocking() override;
    bool lock(int level) override;
    bool unlock(int level) override;
    bool hasGeometry() override;
    uint64_t getSectorsPerTrack() override;
    uint64_t getCylinders() override;
    uint64_t getHeads() override;
    bool hasId(int kind) override;
    std::string getAsciiId(int kind) override;
    uint32_t getNumericId(int kind) override;
    bool hasSerialNumber() override;
    std::string getSerialNumber() override;
    bool hasModelNumber() override;
    std::string getModelNumber() override;
    bool hasDriveNumber() override;
    uint32_t getDriveNumber() override;
    uint32_t getSecondaryDriveNumber() override;
    int getSubPriority() override;
    int getPriority() override;
    bool isRemovable() override;
    std::string getName() override;

    const std::string& getPath() const { return path_; }

private:
    DiskDriveAccessNt(Core::CountedPtr<Win32::Win32File> file, const std::string& path, uint32_t driveNumber,
                      uint32_t secondaryNumber, bool floppy);
    // Must succeed before identify, transfer or verify, which rely on the sizes it sets.
    bool readGeometry();
    void identify();
    void identifyFromRegistry();
    void transfer(bool write, uint64_t block, uint64_t count, uint8_t* buffer);
    // Moves level_ one step at a time; false when the volumes could not be locked, with level_
    // left at 2.
    bool setLevel(int target);
    bool lockVolumes();
    void unlockVolumes();

    Core::CountedPtr<Win32::Win32File> file_;
    std::string path_;
    uint32_t driveNumber_, secondaryNumber_;
    bool floppy_;
    // identify may raise blockCount_, so it need not equal cylinders times heads times sectors.
    uint64_t blockCount_ = 0, bytesPerSector_ = 0, cylinders_ = 0, heads_ = 0, sectors_ = 0;
    uint32_t mediaType_ = 0;
    std::string ids_[4];  // kinds 1..3
    // Printable, trimmed texts, empty when unknown. The registry can fill them while ids_ stays
    // empty.
    std::string model_, serial_;
    // Allocated by the first transfer with an unaligned buffer, then kept for later ones.
    std::vector<uint8_t> bounce_;
    // The level reached, 0 to 3; it can be below the highest request when a volume refused its
    // lock.
    int level_ = 0;
    // Open requests by level. Index 0 is counted but does not influence the level.
    unsigned lockCounts_[4] = {0, 0, 0, 0};
    // The volumes on this disk, locked for writing while the disk is at level 3.
    std::vector<Core::CountedPtr<BlockDevice>> lockedVolumes_;
};

}  // namespace Disk
}  // namespace Varno
