// Access to a BIOS disk unit through interrupt 13h, on Windows 9x: the CHS functions 02h-04h
// (DiskDriveAccessInt13) and the extended functions 42h-44h with a disk address packet
// (DiskDriveAccessExInt13).
#pragma once

#include <cstdint>
#include <string>

#include "core/CountedPtr.h"
#include "disk/DiskDriveAccess.h"

namespace Varno {
namespace Hal {
class ConvMemoryAllocation;
class RealModeRegisters;
}
namespace Disk {

class DiskDriveAccessInt13 : public DiskDriveAccess {
public:
    // Number of fixed disks (DL = 80h) or floppies (DL = 00h) the BIOS reports; 0 on failure.
    static uint32_t getDriveCount();
    static uint32_t getFloppyCount();
    // Function 08h; false when the unit answers no geometry.
    static bool getGeometry(uint8_t unit, uint64_t& cylinders, uint64_t& heads, uint64_t& sectors);
    // `knownSize` of 0 means none is known.
    static Core::CountedPtr<DiskDriveAccessInt13> make(uint8_t unit, uint32_t unitIndex, uint64_t bytesPerSector,
                                                       uint64_t knownSize);
    ~DiskDriveAccessInt13() override;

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
    bool isBiosMapped() override;
    void reset() override;
    bool hasId(int kind) override;
    std::string getAsciiId(int kind) override;
    uint32_t getNumericId(int kind) override;
    bool hasDriveNumber() override;
    uint32_t getDriveNumber() override;
    uint32_t getSecondaryDriveNumber() override;
    int getSubPriority() override;
    int getPriority() override;
    bool isRemovable() override;
    std::string getName() override;

private:
    DiskDriveAccessInt13(uint8_t unit, uint32_t unitIndex, uint64_t bytesPerSector, uint64_t c, uint64_t h,
                         uint64_t s, int subPriority);
    void transfer(uint8_t function, uint64_t block, uint64_t count, uint8_t* buffer);
    bool physicalLock(bool take, unsigned pass);

    uint8_t unit_;
    uint32_t unitIndex_;
    uint64_t bytesPerSector_, cylinders_, heads_, sectors_;
    int subPriority_;
    unsigned held_ = 0;     // physical-volume locks held (0..2)
    unsigned nested_ = 0;   // level-3 requests granted
};

class DiskDriveAccessExInt13 : public DiskDriveAccess {
public:
    // The CX bitmap of function 41h, or 0 when the extensions are not there.
    static uint16_t getSupportedSubsets(uint8_t unit);
    static Core::CountedPtr<DiskDriveAccessExInt13> make(uint8_t unit, uint32_t unitIndex, bool* absent);
    ~DiskDriveAccessExInt13() override;

    uint64_t getBlockCount() override;
    uint64_t getBytesPerSector() override;
    uint64_t getMaxTransferBlocks() override;
    uint64_t getMaxAsyncBlocks() override;
    void read(uint64_t block, uint64_t count, void* buffer) override;
    void write(uint64_t block, uint64_t count, const void* buffer) override;
    void verify(uint64_t block, uint64_t count) override;
    bool hasGeometry() override;
    uint64_t getSectorsPerTrack() override;
    uint64_t getCylinders() override;
    uint64_t getHeads() override;
    bool hasId(int kind) override;
    std::string getAsciiId(int kind) override;
    uint32_t getNumericId(int kind) override;
    bool hasDriveNumber() override;
    uint32_t getDriveNumber() override;
    uint32_t getSecondaryDriveNumber() override;
    int getSubPriority() override;
    bool isFavoured() override;
    bool isRemovable() override;
    std::string getName() override;

private:
    DiskDriveAccessExInt13(uint8_t unit, uint32_t unitIndex, const uint8_t* parameters);
    void transfer(uint8_t function, uint64_t block, uint64_t count, uint8_t* buffer);

    uint8_t unit_;
    uint32_t unitIndex_;
    uint16_t infoFlags_;
    uint64_t cylinders_, heads_, sectors_, totalSectors_, bytesPerSector_;
};

}  // namespace Disk
}  // namespace Varno
