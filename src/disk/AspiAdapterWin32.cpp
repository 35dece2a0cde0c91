/*
 * Sends SCSI commands to the ASPI manager as request blocks passed to the entry point of its DLL.
 * A blocking command goes from execute() through executeRequest() to send(), which waits on the
 * adapter's one shared event; an asynchronous command has its own block and event in an
 * AsyncIoAspiWin32. Both paths turn the final status into an error with resultOf(), where null
 * means success. A block still pending after its abort moves to abandoned_, so its memory stays
 * valid. getAspiServer() finds the adapters on first use.
 */
#include "disk/AspiAdapterWin32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/AspiAdapterNtPassThrough.h"
#include "disk/ErrorScsi.h"
#include "core/LittleEndian.h"
#include "platform/FileVersionInfo.h"
#include "platform/OsFamily.h"
#include "platform/ProcAddress.h"

namespace Varno {
namespace Disk {

namespace {

const char kLibrary[] = "wnaspi32.dll";
typedef DWORD(WINAPI* SupportInfo)();

// Throws from within a constructor, whose destructor then does not run, so the caller must release
// its handles before calling.
[[noreturn]] void fail(int line, const char* text) {
    throw Core::XRuntimeGeneric(Core::SourceLocation{"AspiAdapterWin32", line},
                                Core::ErrorPtr(new Core::ErrorString(text)));
}

// Stores the address lowest byte first, in 4 or 8 bytes by pointer size: 0x00401000 becomes 00 10
// 40 00 on a 32-bit build.
void putPointer(uint8_t* p, const void* pointer) {
    uintptr_t v = reinterpret_cast<uintptr_t>(pointer);
    for (unsigned i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads a fixed-width field that need not be terminated: it ends at the first NUL or after n
// bytes, then loses its trailing spaces.
std::string text(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    size_t end = s.find('\0');
    if (end != std::string::npos) s.resize(end);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

AspiServerWin32* g_server = nullptr;

void destroyServer() {
    VARNO_TRACE("AspiServerWin32", "destroy");
    delete g_server;
    g_server = nullptr;
}

}  // namespace

// Each failure branch frees by hand what was acquired before it, the module first and later also
// the event, because a throwing constructor gets no destructor call.
AspiAdapterWin32::AspiAdapterWin32(uint8_t adapter) : adapter_(adapter) {
    VARNO_TRACE("AspiAdapterWin32", "constructor");
    module_ = LoadLibraryA(kLibrary);
    if (!module_) fail(63, "Can't load the ASPI manager");
    send_ = Win32::procAddress<SendCommand>(module_, "SendASPI32Command");
    if (!send_) {
        FreeLibrary(module_);
        fail(68, "The ASPI manager has no SendASPI32Command");
    }
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event_) {
        FreeLibrary(module_);
        fail(86, "Can't create the ASPI completion event");
    }
    std::vector<uint8_t> srb(Srb::kInquirySize, 0);
    srb[Srb::kCommand] = Srb::kHostAdapterInquiry;
    srb[Srb::kAdapter] = adapter_;
    if (send(srb, 10000)) {
        CloseHandle(event_);
        FreeLibrary(module_);
        fail(95, "The ASPI host adapter inquiry failed");
    }
    scsiId_ = srb[Srb::kInquiryScsiId];
    manager_ = text(&srb[Srb::kInquiryManager], 16);
    identifier_ = text(&srb[Srb::kInquiryIdentifier], 16);
    const uint8_t* unique = &srb[Srb::kInquiryUnique];
    residual_ = (unique[2] & 0x02) != 0;
    targets_ = unique[3] ? unique[3] : 8;
    // A reported limit below 64 KiB is raised: 0 gives 65536, while 131072 is kept.
    maxTransfer_ = std::max<uint64_t>(le32(unique + 4), 65536);
}

AspiAdapterWin32::~AspiAdapterWin32() {
    VARNO_TRACE("AspiAdapterWin32", "destructor");
    // An entry without an event came from send() and used event_, which is closed once below; the
    // others own the event of an asynchronous request.
    for (Abandoned& a : abandoned_)
        if (a.event) CloseHandle(a.event);
    if (event_) CloseHandle(event_);
    if (module_) FreeLibrary(module_);
}

// Uses the shared event_, so calls on one adapter must not overlap. If even the abort does not end
// the request, the block is moved out of srb.
Core::ErrorPtr AspiAdapterWin32::send(std::vector<uint8_t>& srb, uint32_t timeout) {
    ResetEvent(event_);
    // Only these two commands get an event and a wait; for the others the value send_ returns is
    // final and the timeout plays no part.
    bool notify = srb[Srb::kCommand] == Srb::kExecScsiCommand || srb[Srb::kCommand] == Srb::kResetDevice;
    if (notify) {
        srb[Srb::kFlags] |= Srb::kFlagEventNotify;
        putPointer(&srb[Srb::kPostProc], event_);
    }
    DWORD status = send_(srb.data());
    if (status == Srb::kStatusPending && notify) {
        if (WaitForSingleObject(event_, timeout) != WAIT_OBJECT_0) abortRequest(srb, event_);
        status = srb[Srb::kStatus];
    }
    // The error is built before keepUntilDone() moves the block away, because resultOf() reads
    // from it.
    Core::ErrorPtr result = resultOf(srb, status);
    if (status == Srb::kStatusPending && notify) keepUntilDone(srb, nullptr);
    return result;
}

void AspiAdapterWin32::keepUntilDone(std::vector<uint8_t>& srb, HANDLE event) {
    VARNO_TRACE("AspiAdapterWin32", "keepUntilDone");
    traceMessage("ASPI request not ended by its abort: its block is kept");
    // First drops kept blocks that have finished since. An erase slides the next entry into place
    // i, so i advances only past a pending one.
    for (size_t i = 0; i < abandoned_.size();) {
        if (abandoned_[i].srb[Srb::kStatus] == Srb::kStatusPending) {
            ++i;
            continue;
        }
        if (abandoned_[i].event) CloseHandle(abandoned_[i].event);
        abandoned_.erase(abandoned_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Moving a vector keeps its buffer where the manager saw it.
    abandoned_.push_back(Abandoned{std::move(srb), event});
}

// Sends a second block that names the first by address, then waits up to 10 seconds on the first
// one's event. Nothing is returned, so the caller must check the status byte of srb.
void AspiAdapterWin32::abortRequest(std::vector<uint8_t>& srb, HANDLE event) {
    std::vector<uint8_t> abort(16, 0);
    abort[Srb::kCommand] = Srb::kAbort;
    abort[Srb::kAdapter] = adapter_;
    putPointer(&abort[8], srb.data());
    send_(abort.data());
    WaitForSingleObject(event, 10000);
}

Core::ErrorPtr AspiAdapterWin32::resultOf(const std::vector<uint8_t>& srb, DWORD status) {
    if (status == Srb::kStatusComplete) return Core::ErrorPtr();
    // Sense and CDB bytes exist only in an execute block; the inquiry and disk information blocks
    // are too short to hold them.
    if (status == Srb::kStatusError && srb[Srb::kCommand] == Srb::kExecScsiCommand)
        return Core::ErrorPtr(new ErrorScsi(srb[Srb::kHostStatus], srb[Srb::kTargetStatus], &srb[Srb::kSense],
                                            Srb::kSenseBytes, &srb[Srb::kCdb], srb[Srb::kCdbLength]));
    return Core::ErrorPtr(new ErrorAspi(static_cast<uint8_t>(status)));
}

// Builds the block without sending it. The CDB is copied, at most 16 bytes of it, but only the
// address of data is stored, so that buffer must stay valid until the request ends.
std::vector<uint8_t> AspiAdapterWin32::executeRequest(uint8_t target, uint8_t lun, const uint8_t* cdb,
                                                      unsigned cdbLength, void* data, uint32_t length,
                                                      Direction direction) const {
    std::vector<uint8_t> srb(Srb::kExecSize, 0);
    srb[Srb::kCommand] = Srb::kExecScsiCommand;
    srb[Srb::kAdapter] = adapter_;
    srb[Srb::kFlags] = direction == DataIn ? Srb::kFlagDataIn : direction == DataOut ? Srb::kFlagDataOut : 0;
    srb[Srb::kTarget] = target;
    srb[Srb::kLun] = lun;
    putLe32(&srb[Srb::kBufferLength], length);
    putPointer(&srb[Srb::kBufferPointer], data);
    srb[Srb::kSenseLength] = Srb::kSenseBytes;
    srb[Srb::kCdbLength] = static_cast<uint8_t>(std::min(cdbLength, 16u));
    std::memcpy(&srb[Srb::kCdb], cdb, srb[Srb::kCdbLength]);
    return srb;
}

Core::ErrorPtr AspiAdapterWin32::execute(uint8_t target, uint8_t lun, const uint8_t* cdb, unsigned cdbLength,
                                         void* data, uint32_t length, Direction direction, uint32_t timeout) {
    VARNO_TRACE("AspiAdapterWin32", "execute");
    std::vector<uint8_t> srb = executeRequest(target, lun, cdb, cdbLength, data, length, direction);
    return send(srb, timeout);
}

bool AspiAdapterWin32::isAsynchronous() { return true; }

// The timeout is not used here; callers limit their waiting with wait(). The returned object holds
// a plain reference to this adapter, which must outlive it.
Core::CountedPtr<Utilities::AsyncIo> AspiAdapterWin32::executeAsync(uint8_t target, uint8_t lun, const uint8_t* cdb,
                                                                    unsigned cdbLength, void* data, uint32_t length,
                                                                    Direction direction, uint32_t) {
    VARNO_TRACE("AspiAdapterWin32", "executeAsync");
    Core::CountedPtr<AsyncIoAspiWin32> io(
        new AsyncIoAspiWin32(*this, executeRequest(target, lun, cdb, cdbLength, data, length, direction), length));
    io->startIo();
    return io;
}

// ---- asynchronous requests --------------------------------------------------------------------

AsyncIoAspiWin32::AsyncIoAspiWin32(AspiAdapterWin32& adapter, std::vector<uint8_t> srb, uint64_t bytes)
    : adapter_(adapter), srb_(std::move(srb)), bytes_(bytes) {
    VARNO_TRACE("AsyncIoAspiWin32", "constructor");
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event_)
        throw Core::XRuntimeGeneric(VARNO_HERE, Core::ErrorPtr(new Core::ErrorString("Can't create ASPI event")));
}

AsyncIoAspiWin32::~AsyncIoAspiWin32() {
    VARNO_TRACE("AsyncIoAspiWin32", "destructor");
    // The status is tested again below because the abort may have ended the request. If not, block
    // and event pass together to the adapter.
    if (!isComplete()) adapter_.abortRequest(srb_, event_);
    if (isComplete())
        CloseHandle(event_);
    else
        adapter_.keepUntilDone(srb_, event_);
}

void AsyncIoAspiWin32::startIo() {
    VARNO_TRACE("AsyncIoAspiWin32", "startIo");
    // Set before the call, since the manager may write the final status before send_ returns, and
    // a later assignment would erase it.
    srb_[Srb::kStatus] = Srb::kStatusPending;
    srb_[Srb::kFlags] |= Srb::kFlagEventNotify;
    putPointer(&srb_[Srb::kPostProc], event_);
    DWORD status = adapter_.send_(srb_.data());
    // isComplete() looks only at the block, so a request that ends or is refused at once has its
    // status copied there.
    if (status != Srb::kStatusPending) srb_[Srb::kStatus] = static_cast<uint8_t>(status);
}

bool AsyncIoAspiWin32::isComplete() { return srb_[Srb::kStatus] != Srb::kStatusPending; }

void AsyncIoAspiWin32::wait(uint32_t timeout) {
    if (!isComplete()) WaitForSingleObject(event_, timeout);
}

Core::ErrorPtr AsyncIoAspiWin32::waitForResult(uint64_t* bytes) {
    wait(INFINITE);
    return getResult(bytes);
}

// Does not wait: a running request gives an error with the pending status and a count of 0. On
// success the count is the length given at construction.
Core::ErrorPtr AsyncIoAspiWin32::getResult(uint64_t* bytes) {
    if (bytes) *bytes = 0;
    if (!isComplete()) return Core::ErrorPtr(new ErrorAspi(Srb::kStatusPending));
    Core::ErrorPtr error = AspiAdapterWin32::resultOf(srb_, srb_[Srb::kStatus]);
    if (!error && bytes) *bytes = bytes_;
    return error;
}

void AsyncIoAspiWin32::abort() {
    VARNO_TRACE("AsyncIoAspiWin32", "abort");
    if (!isComplete()) adapter_.abortRequest(srb_, event_);
}

uint64_t AspiAdapterWin32::getMaxTransferLength() { return maxTransfer_; }

Core::ErrorPtr AspiAdapterWin32::resetDevice(uint8_t target, uint8_t lun) {
    VARNO_TRACE("AspiAdapterWin32", "resetDevice");
    // The full execute size is used because send() writes the event handle at kPostProc, which
    // must lie inside the block.
    std::vector<uint8_t> srb(Srb::kExecSize, 0);
    srb[Srb::kCommand] = Srb::kResetDevice;
    srb[Srb::kAdapter] = adapter_;
    srb[Srb::kTarget] = target;
    srb[Srb::kLun] = lun;
    return send(srb, 15000);
}

bool AspiAdapterWin32::getDiskInfo(uint8_t target, uint8_t lun, uint8_t& driveFlags, uint8_t& unit) {
    std::vector<uint8_t> srb(Srb::kDiskInfoSize, 0);
    srb[Srb::kCommand] = Srb::kGetDiskInfo;
    srb[Srb::kAdapter] = adapter_;
    srb[Srb::kTarget] = target;
    srb[Srb::kLun] = lun;
    if (send(srb, 1000)) return false;
    driveFlags = srb[Srb::kDiskInfoFlags];
    unit = srb[Srb::kDiskInfoDrive];
    return true;
}

AspiServerWin32::AspiServerWin32() {
    VARNO_TRACE("AspiServerWin32", "initialise");
    if (Core::ConfigurationServer::instance().getBool("AspiServer::disable", false)) return;
    // Tapes are tried only when loadManagerAdapters() returns false, not when a working manager
    // reports zero adapters.
    if (!loadManagerAdapters() && Win32::isWindowsNT()) loadTapeAdapters();
}

AspiServerWin32::~AspiServerWin32() {}

bool AspiServerWin32::loadManagerAdapters() {
    // A manager that carries no version information is taken as it reports itself.
    Core::CountedPtr<Win32::FileVersionInfo> version = Win32::FileVersionInfo::make(kLibrary);
    // Versions up to 1.0 are refused: 0.9 and 1.0 return false, 1.1 and 4.6 go on.
    if (version && version->getFileMajorVersion() <= 1 &&
        !(version->getFileMajorVersion() == 1 && version->getFileMinorVersion() > 0))
        return false;
    HMODULE module = LoadLibraryA(kLibrary);
    if (!module) return false;
    SupportInfo support = Win32::procAddress<SupportInfo>(module, "GetASPI32SupportInfo");
    DWORD info = support ? support() : 0;
    // Can be released already, because each adapter loads the library again and holds its own
    // reference.
    FreeLibrary(module);
    // The second byte is the status and the lowest the adapter count: 0x0102 means complete, with
    // adapters 0 and 1. Without the entry point info is 0 and fails here.
    if (((info >> 8) & 0xFF) != Srb::kStatusComplete) return false;
    for (unsigned i = 0; i < (info & 0xFF); ++i)
        adapters_.push_back(Core::CountedPtr<AspiAdapterWin32>(new AspiAdapterWin32(static_cast<uint8_t>(i))));
    return true;
}

void AspiServerWin32::loadTapeAdapters() {
    VARNO_TRACE("AspiServerWin32", "loadTapeAdapters");
    // Tape numbers have no gaps: the first that does not open ends the list.
    for (unsigned i = 0; i < 256; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "%s%u", "\\\\.\\Tape", i);
        Core::CountedPtr<AspiAdapterNtPassThrough> adapter = AspiAdapterNtPassThrough::make(path);
        if (!adapter) break;
        passThrough_.push_back(adapter);
    }
}

// The check takes no lock, so the first call must not run alongside another.
AspiServerWin32& getAspiServer() {
    if (!g_server) {
        g_server = new AspiServerWin32();
        Core::registerAtExit(destroyServer);
    }
    return *g_server;
}

}  // namespace Disk
}  // namespace Varno
