// Host adapters of the ASPI manager "wnaspi32.dll", and the server that finds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/AspiAdapter.h"
#include "os/win32api.h"

namespace Varno {
namespace Disk {

// Request-block layouts of the ASPI interface. Pointer fields have the host's pointer size,
// which on 32-bit Windows gives the published offsets.
namespace Srb {
const uint8_t kHostAdapterInquiry = 0, kGetDeviceType = 1, kExecScsiCommand = 2, kAbort = 3, kResetDevice = 4,
              kGetDiskInfo = 6;
const uint8_t kStatusPending = 0, kStatusComplete = 1, kStatusError = 4;
const uint8_t kFlagDataIn = 0x08, kFlagDataOut = 0x10, kFlagEventNotify = 0x40;
const unsigned kCommand = 0, kStatus = 1, kAdapter = 2, kFlags = 3, kTarget = 8, kLun = 9;
// Host-adapter inquiry.
const unsigned kInquiryCount = 8, kInquiryScsiId = 9, kInquiryManager = 10, kInquiryIdentifier = 26,
               kInquiryUnique = 42, kInquirySize = 60;
// Disk information.
const unsigned kDiskInfoFlags = 10, kDiskInfoDrive = 11, kDiskInfoSize = 16;
// Execute SCSI command.
const unsigned kPointer = sizeof(void*);
const unsigned kBufferLength = 12;                                     // u32
const unsigned kBufferPointer = 16;                                    // pointer
const unsigned kSenseLength = kBufferPointer + kPointer;               // u8
const unsigned kCdbLength = kSenseLength + 1;                          // u8
const unsigned kHostStatus = kSenseLength + 2;                         // u8
const unsigned kTargetStatus = kSenseLength + 3;                       // u8
const unsigned kPostProc = (kSenseLength + 4 + kPointer - 1) / kPointer * kPointer;  // pointer
const unsigned kCdb = kPostProc + kPointer + 20;                       // 16 bytes
const unsigned kSense = kCdb + 16;                                     // 14 + 2 bytes
const unsigned kSenseBytes = 14;
const unsigned kExecSize = kSense + 16 + 8;
}  // namespace Srb

class AspiAdapterWin32 : public AspiAdapter {
public:
    typedef DWORD(WINAPI* SendCommand)(void* srb);

    // Throws XRuntimeGeneric when the manager, its entry point, the event or the inquiry fail.
    AspiAdapterWin32(uint8_t adapter);
    ~AspiAdapterWin32() override;

    Core::ErrorPtr execute(uint8_t target, uint8_t lun, const uint8_t* cdb, unsigned cdbLength, void* data,
                           uint32_t length, Direction direction, uint32_t timeoutMilliseconds) override;
    uint64_t getMaxTransferLength() override;
    bool isAsynchronous() override;
    Core::CountedPtr<Utilities::AsyncIo> executeAsync(uint8_t target, uint8_t lun, const uint8_t* cdb,
                                                      unsigned cdbLength, void* data, uint32_t length,
                                                      Direction direction, uint32_t timeoutMilliseconds) override;
    Core::ErrorPtr resetDevice(uint8_t target, uint8_t lun) override;
    bool getDiskInfo(uint8_t target, uint8_t lun, uint8_t& driveFlags, uint8_t& unit) override;

    uint8_t getTargetCount() const { return targets_; }
    const std::string& getManagerName() const { return manager_; }

private:
    friend class AsyncIoAspiWin32;
    Core::ErrorPtr send(std::vector<uint8_t>& srb, uint32_t timeout);
    std::vector<uint8_t> executeRequest(uint8_t target, uint8_t lun, const uint8_t* cdb, unsigned cdbLength,
                                        void* data, uint32_t length, Direction direction) const;
    // What a finished request reports: null for success.
    static Core::ErrorPtr resultOf(const std::vector<uint8_t>& srb, DWORD status);
    void abortRequest(std::vector<uint8_t>& srb, HANDLE event);
    // A request the manager would not give up keeps its block, and its own event if it has one,
    // until the adapter goes: the manager may still write to them.
    void keepUntilDone(std::vector<uint8_t>& srb, HANDLE event);

    uint8_t adapter_;
    HMODULE module_ = nullptr;
    SendCommand send_ = nullptr;
    HANDLE event_ = nullptr;
    uint8_t scsiId_ = 0, targets_ = 8;
    std::string manager_, identifier_;
    bool residual_ = false;
    uint64_t maxTransfer_ = 65536;
    struct Abandoned {
        std::vector<uint8_t> srb;
        HANDLE event;
    };
    std::vector<Abandoned> abandoned_;
};

// One command request of the ASPI manager in flight, signalled by its own manual-reset event.
class AsyncIoAspiWin32 : public Utilities::AsyncIo {
public:
    // Throws XRuntimeGeneric when the event cannot be created.
    AsyncIoAspiWin32(AspiAdapterWin32& adapter, std::vector<uint8_t> srb, uint64_t bytes);
    // A request still running is aborted: the manager must not write into freed memory.
    ~AsyncIoAspiWin32() override;
    AsyncIoAspiWin32(const AsyncIoAspiWin32&) = delete;
    AsyncIoAspiWin32& operator=(const AsyncIoAspiWin32&) = delete;

    void startIo();
    bool isComplete() override;
    void wait(uint32_t timeoutMilliseconds) override;
    Core::ErrorPtr waitForResult(uint64_t* bytes) override;
    Core::ErrorPtr getResult(uint64_t* bytes) override;
    void abort() override;

private:
    AspiAdapterWin32& adapter_;
    std::vector<uint8_t> srb_;
    uint64_t bytes_;
    HANDLE event_ = nullptr;
};

class AspiAdapterNtPassThrough;

// The ASPI adapters of the machine, found once per call. Without a usable ASPI manager, an NT
// system offers its tape devices ("\\.\Tape0", ...) through SCSI pass-through instead.
class AspiServerWin32 {
public:
    AspiServerWin32();
    ~AspiServerWin32();
    const std::vector<Core::CountedPtr<AspiAdapterWin32>>& getAdapters() const { return adapters_; }
    const std::vector<Core::CountedPtr<AspiAdapterNtPassThrough>>& getPassThroughAdapters() const {
        return passThrough_;
    }

private:
    bool loadManagerAdapters();
    void loadTapeAdapters();

    std::vector<Core::CountedPtr<AspiAdapterWin32>> adapters_;
    std::vector<Core::CountedPtr<AspiAdapterNtPassThrough>> passThrough_;
};

AspiServerWin32& getAspiServer();

}  // namespace Disk
}  // namespace Varno
