// The drive: one physical disk over its access methods. It ranks the methods for each kind of
// transfer, counts their successes and errors, retries failed chunks and switches methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/GenericError.h"
#include "disk/DiskDrive.h"
#include "disk/DiskDriveAccess.h"

namespace Varno {
namespace Disk {

struct AccessMethodRecord {
    DiskDriveAccessPtr method;
    uint64_t maxTransferBlocks = 0;
    bool supportsAsync = false;
    bool asyncUnsafe = false;
    uint64_t maxAsyncBlocks = 0;
    uint64_t successCount = 0;
    uint64_t errorCount = 0;       // all errors
    uint64_t otherErrorCount = 0;  // errors that are not media errors
    Core::ErrorPtr lastError;
    bool failed = false;
};

class DiskDriveNormal : public DiskDrive {
public:
    enum Mode { ModeBypass = 0, ModeNonBypass = 1, ModeNormal = 2 };

    // Throws XDiskError when no method passes its test read.
    DiskDriveNormal(const std::vector<DiskDriveAccessPtr>& methods, DiskDriveAccessPtr resetMethod,
                    DiskDriveAccessPtr lockMethod, DiskDriveAccessPtr geometryMethod,
                    DiskDriveAccessPtr numberingMethod, DiskDriveAccessPtr resizeMethod, uint64_t reportedBlockCount,
                    uint32_t isFloppy, bool overlayInstalled);
    ~DiskDriveNormal() override;

    uint64_t getBlockCount() override;
    uint64_t getBytesPerSector() override;
    uint64_t getCylinders() override;
    uint64_t getHeads() override;
    uint64_t getSectorsPerTrack() override;
    bool hasId(int kind) override;
    std::string getAsciiId(int kind) override;
    uint32_t getNumericId(int kind) override;
    uint32_t isFloppy() override;
    bool hasModelNumber() override;
    std::string getModelNumber() override;
    bool hasSerialNumber() override;
    std::string getSerialNumber() override;
    bool hasDriveNumber() override;
    uint32_t getDriveNumber() override;
    uint32_t getSecondaryDriveNumber() override;

    uint64_t getReportedBlockCount() override;
    uint64_t getMaximumBlockCount() override;
    bool setBlockCount(uint64_t count, bool persistent) override;
    uint64_t getPreferredBlockCount() override;
    void read(uint64_t block, uint64_t count, void* buffer, bool bypass) override;
    void write(uint64_t block, uint64_t count, const void* buffer, bool bypass) override;
    void verify(uint64_t block, uint64_t count, bool bypass) override;
    bool lock(int level) override;
    bool unlock(int level) override;
    void reset() override;
    bool canUseAsyncIo() override;
    bool hasUnsafeAsyncIos() override;
    void completeUnsafeAsyncIos() override;
    uint64_t getPreferredAsyncBlockCount() override;
    DiskAsyncIoPtr asyncRead(uint64_t block, uint64_t count, void* buffer, bool bypass) override;
    DiskAsyncIoPtr asyncWrite(uint64_t block, uint64_t count, const void* buffer, bool bypass) override;
    bool isBlockCountExact() override;
    void diagnostic(std::ostream& out) override;
    bool isRemovable() override;

    // For tests and the diagnostic: the method table and the index each mode uses.
    const std::vector<AccessMethodRecord>& getMethods() const { return methods_; }
    int getModeMethod(Mode mode) const { return modeMethod_[mode]; }
    void setSecondBypass(bool bypass) { secondBypass_ = bypass; }

    // The ranking of a mode among the methods that `usable` accepts; -1 when none is.
    int chooseMethod(int mode, int excluded, bool requireSectorSize) const;

    // Completes the unsafe asynchronous transfers of every drive when any were started.
    static void completeAllUnsafeAsyncIos();

private:
    // The constructor's steps, in order.
    void recordMethods(const std::vector<DiskDriveAccessPtr>& methods);
    void chooseReadableMethod();
    void chooseOverlayModes();
    void measureBlockCount(uint64_t reportedBlockCount);
    void takeGeometry(const DiskDriveAccessPtr& geometryMethod);

    enum Kind { KindRead, KindWrite, KindVerify };
    void transfer(Kind kind, uint64_t block, uint64_t count, uint8_t* buffer, bool bypass);
    Mode modeFor(uint64_t block, bool bypass) const;
    void recordError(AccessMethodRecord& record, const Core::ErrorPtr& error);
    DiskAsyncIoPtr startAsync(bool write, uint64_t block, uint64_t count, uint8_t* buffer, bool bypass);

    uint64_t blockCount_ = 0;
    uint64_t reportedBlockCount_ = 0;
    uint64_t resizeBlockCount_ = 0;
    uint64_t bytesPerSector_ = 0;
    uint64_t cylinders_ = 0, heads_ = 0, sectorsPerTrack_ = 0;
    bool isBlockCountExact_ = false;
    std::string modelNumber_;
    bool hasModelNumber_ = false;
    std::string serialNumber_;
    bool hasSerialNumber_ = false;
    bool hasDriveNumber_ = false;
    uint32_t driveNumber_ = 0;
    uint32_t secondaryDriveNumber_ = 0;
    uint32_t isFloppy_ = 0;
    std::vector<AccessMethodRecord> methods_;
    std::vector<DiskDriveAccessPtr> unsafeMethods_;
    int modeMethod_[3] = {0, 0, 0};
    DiskDriveAccessPtr resetMethod_, lockMethod_, resizeMethod_;
    bool overlayInstalled_ = false;
    bool secondBypass_ = false;
    bool removable_ = false;
    uint64_t lastTransferEnd_ = 0;
};

}  // namespace Disk
}  // namespace Varno
