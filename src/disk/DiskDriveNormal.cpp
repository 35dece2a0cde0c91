/*
 * Presents one drive on top of several access methods and keeps it working when one of them fails.
 * The constructor records the methods, picks one by rank and a test read, then derives size and
 * geometry. Reads, writes and verifies run through one loop that cuts the request to the method's
 * limit, retries a failing chunk and may change to another method of the same sector size.
 * Asynchronous transfers go straight to the current method and fall back to that loop on failure.
 * A shared list of drives lets a synchronous transfer first finish the unsafe transfers pending on
 * all of them.
 */
#include "disk/DiskDriveNormal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "core/ConfigurationServer.h"
#include "core/TraceStack.h"
#include "disk/XDiskError.h"
#include "platform/KeepAliveManager.h"

namespace Varno {
namespace Disk {

namespace {

// Every live drive, so that a transfer on one can first finish the unsafe transfers of all.
std::vector<DiskDriveNormal*>& liveDrives() {
    // Built on first use, so it exists whichever code creates the first drive. It does not own the
    // pointers: the constructor adds one as its last step and the destructor removes it.
    static std::vector<DiskDriveNormal*> drives;
    return drives;
}
// Set when a transfer starts on a method marked asyncUnsafe. While it is false,
// completeAllUnsafeAsyncIos skips the walk over the drives.
bool g_unsafePending = false;

// Pads to 25 columns so that the values in the diagnostic line up; a longer text would be cut.
std::string label(const char* text) {
    std::string s(text);
    s.resize(25, ' ');
    return s;
}

// A transfer that was started on a method, or already done synchronously.
class DiskAsyncIoNormal : public DiskAsyncIo {
public:
    // A null `io` means the work is already done. The object keeps plain pointers to the drive and
    // the buffer, so both must stay alive until complete has run, which may use them for a second
    // try.
    DiskAsyncIoNormal(DiskDriveNormal* drive, Core::CountedPtr<Utilities::AsyncIo> io, uint64_t block,
                      uint64_t count, uint8_t* buffer, bool write, uint64_t bytes)
        : drive_(drive), io_(io), block_(block), count_(count), buffer_(buffer), write_(write), bytes_(bytes) {}
    bool isComplete() override { return !io_ || io_->isComplete(); }
    void complete(uint32_t timeout) override {
        VARNO_TRACE("DiskAsyncIoNormal", "complete");
        if (!io_) return;
        io_->wait(timeout);
        // A transfer that outlasts the caller's timeout is aborted and given a second wait. If it
        // is still not complete, its result is not asked for and an error text takes its place.
        if (!io_->isComplete()) {
            io_->abort();
            io_->wait(1000);
        }
        uint64_t done = 0;
        Core::ErrorPtr error = io_->isComplete() ? io_->getResult(&done) : Core::ErrorPtr(new Core::ErrorString("Transfer did not complete"));
        // Dropping the transfer makes a second call to complete return at once.
        io_.reset();
        // A byte count that differs from the request is treated like an error.
        if (!error && done == bytes_) return;
        // Errors surface as from a synchronous transfer.
        drive_->reset();
        // Runs the whole request again through the synchronous loop, where retries apply and a
        // lasting failure throws. Bypass can be false because startAsync takes this path for
        // blocks above 62, where modeFor ignores it.
        if (write_)
            drive_->write(block_, count_, buffer_, false);
        else
            drive_->read(block_, count_, buffer_, false);
    }

private:
    DiskDriveNormal* drive_;
    Core::CountedPtr<Utilities::AsyncIo> io_;
    uint64_t block_, count_;
    uint8_t* buffer_;
    bool write_;
    uint64_t bytes_;
};

}  // namespace

void DiskDriveNormal::completeAllUnsafeAsyncIos() {
    if (!g_unsafePending) return;
    // Cleared before the walk, so a transfer that sets the flag during it is still noticed by the
    // next call.
    g_unsafePending = false;
    for (DiskDriveNormal* drive : liveDrives()) drive->completeUnsafeAsyncIos();
}

DiskDriveNormal::DiskDriveNormal(const std::vector<DiskDriveAccessPtr>& methods, DiskDriveAccessPtr resetMethod,
                                 DiskDriveAccessPtr lockMethod, DiskDriveAccessPtr geometryMethod,
                                 DiskDriveAccessPtr numberingMethod, DiskDriveAccessPtr resizeMethod,
                                 uint64_t reportedBlockCount, uint32_t isFloppy, bool overlayInstalled)
    : isFloppy_(isFloppy), resetMethod_(resetMethod), lockMethod_(lockMethod), resizeMethod_(resizeMethod),
      overlayInstalled_(overlayInstalled) {
    VARNO_TRACE("DiskDriveNormal", "constructor");
    // The order matters: the choice needs the recorded methods, the overlay modes start from the
    // chosen one, the block count uses its sector size, and the computed geometry needs the block
    // count.
    recordMethods(methods);
    chooseReadableMethod();
    chooseOverlayModes();
    measureBlockCount(reportedBlockCount);
    takeGeometry(geometryMethod);
    if (numberingMethod) {
        hasDriveNumber_ = true;
        driveNumber_ = numberingMethod->getDriveNumber();
        secondaryDriveNumber_ = numberingMethod->getSecondaryDriveNumber();
    }
    if (resizeMethod_) resizeBlockCount_ = resizeMethod_->getBlockCount();
    // Comes last, so a constructor that throws leaves no dangling pointer in the list; the
    // destructor does not run in that case.
    liveDrives().push_back(this);
}

void DiskDriveNormal::recordMethods(const std::vector<DiskDriveAccessPtr>& methods) {
    // Null entries are skipped. Model and serial number come from the first method that has one,
    // so their sources may differ, and a single removable method makes the whole drive removable.
    // The transfer limits are stored here and not asked for again.
    for (const DiskDriveAccessPtr& method : methods) {
        if (!method) continue;
        AccessMethodRecord record;
        record.method = method;
        record.maxTransferBlocks = method->getMaxTransferBlocks();
        record.supportsAsync = method->supportsAsyncIo();
        record.maxAsyncBlocks = method->getMaxAsyncBlocks();
        record.asyncUnsafe = method->isAsyncIoUnsafe();
        if (record.asyncUnsafe) unsafeMethods_.push_back(method);
        if (!hasModelNumber_ && method->hasModelNumber()) {
            hasModelNumber_ = true;
            modelNumber_ = method->getModelNumber();
        }
        if (!hasSerialNumber_ && method->hasSerialNumber()) {
            hasSerialNumber_ = true;
            serialNumber_ = method->getSerialNumber();
        }
        removable_ = removable_ || method->isRemovable();
        methods_.push_back(record);
    }
    if (methods_.empty()) throw XDiskError(Core::SourceLocation{"DiskDriveNormal", 171}, "No access method");
}

// The best-ranked method that reads block 0 serves the normal mode; each one that fails is marked
// failed and the drive reset before the next is tried. A removable drive is not read here, since
// it may hold no medium yet.
void DiskDriveNormal::chooseReadableMethod() {
    Core::ErrorPtr lastError;
    for (;;) {
        // No sector size is demanded yet, since measureBlockCount takes it from the method chosen
        // here. The loop ends because chooseMethod passes over methods marked failed.
        int index = chooseMethod(ModeNormal, -1, false);
        if (index < 0) throw XDiskError(Core::SourceLocation{"DiskDriveNormal", 171}, lastError);
        AccessMethodRecord& record = methods_[index];
        Core::ErrorPtr error = removable_ ? Core::ErrorPtr() : record.method->testReadAccess();
        if (!error) {
            // One success is credited for the test read, and also to a removable drive that was
            // not read.
            record.successCount = 1;
            modeMethod_[ModeNormal] = index;
            return;
        }
        if (Core::traceMessagesWanted()) traceMessage("Disk error\n%s\n", error->toString().c_str());
        record.lastError = error;
        record.otherErrorCount = 1;
        record.failed = true;
        lastError = error;
        if (resetMethod_) resetMethod_->reset();
    }
}

void DiskDriveNormal::chooseOverlayModes() {
    // Without an overlay the three modes share one method. With one, the other two get their own
    // choice, and keep the normal method if chooseMethod finds none.
    modeMethod_[ModeBypass] = modeMethod_[ModeNonBypass] = modeMethod_[ModeNormal];
    if (!overlayInstalled_) return;
    int bypass = chooseMethod(ModeBypass, -1, false), nonBypass = chooseMethod(ModeNonBypass, -1, false);
    if (bypass >= 0) modeMethod_[ModeBypass] = bypass;
    if (nonBypass >= 0) modeMethod_[ModeNonBypass] = nonBypass;
}

// The first method of the chosen sector size that knows the exact count gives it; otherwise the
// largest count any of them reports.
void DiskDriveNormal::measureBlockCount(uint64_t reportedBlockCount) {
    bytesPerSector_ = methods_[modeMethod_[ModeNormal]].method->getBytesPerSector();
    for (AccessMethodRecord& record : methods_) {
        // Counts in another sector size cannot be compared with this one.
        if (record.method->getBytesPerSector() != bytesPerSector_) continue;
        if (record.method->isBlockCountExact()) {
            // An exact count replaces a larger one seen earlier: 1,000 followed by an exact 900
            // gives 900.
            blockCount_ = record.method->getBlockCount();
            isBlockCountExact_ = true;
            break;
        }
        blockCount_ = std::max(blockCount_, record.method->getBlockCount());
    }
    // The reported count is capped, so it cannot exceed the measured one.
    reportedBlockCount_ = std::min(reportedBlockCount, blockCount_);
}

// Without a method that reports it, the geometry is the smallest one whose cylinder count fits
// 1,024, growing sectors to 32, then heads to 64, then jumping to 255 heads of 63 sectors.
void DiskDriveNormal::takeGeometry(const DiskDriveAccessPtr& geometryMethod) {
    if (geometryMethod) {
        cylinders_ = geometryMethod->getCylinders();
        heads_ = geometryMethod->getHeads();
        sectorsPerTrack_ = geometryMethod->getSectorsPerTrack();
        return;
    }
    uint64_t sectors = 1, heads = 1;
    // For 2,097,152 blocks sectors grow to 32, then heads to 64, where 2,097,152 / 2,048 = 1,024
    // ends the search. For 20,000,000 blocks that division still gives 9,765, so the jump to 255 x
    // 63 follows; the cylinder count is then 1,244, above 1,024, because no larger shape is tried.
    while (sectors < 63) {
        if (heads > 254 || blockCount_ / (heads * sectors) < 1025) break;
        if (sectors <= 31)
            ++sectors;
        else if (heads < 64)
            ++heads;
        else {
            heads = 255;
            sectors = 63;
        }
    }
    heads_ = heads;
    sectorsPerTrack_ = sectors;
    // The division drops a partial last cylinder. A block count of 0 gives 0 cylinders with 1 head
    // and 1 sector.
    cylinders_ = blockCount_ / (heads * sectors);
}

DiskDriveNormal::~DiskDriveNormal() {
    VARNO_TRACE("DiskDriveNormal", "destructor");
    std::vector<DiskDriveNormal*>& drives = liveDrives();
    // Without this, completeAllUnsafeAsyncIos would call through a pointer to a destroyed drive.
    drives.erase(std::remove(drives.begin(), drives.end(), this), drives.end());
}

// Ranks the methods that have not failed: outside ModeNormal by whether they bypass the BIOS as
// the mode wants, then favoured ones, then priority, then sub-priority. Returns -1 when no method
// is eligible. The mode is a preference and not a filter, so a method of the other sort can still
// be returned.
int DiskDriveNormal::chooseMethod(int mode, int excluded, bool requireSectorSize) const {
    struct Rank {
        bool bypasses, favoured;
        int priority, subPriority;
    } best{false, false, INT_MIN, INT_MIN};
    int chosen = -1, first = -1;
    for (size_t i = 0; i < methods_.size(); ++i) {
        const AccessMethodRecord& record = methods_[i];
        if (record.failed || static_cast<int>(i) == excluded) continue;
        // A change in the middle of a transfer must keep the sector size, because block numbers
        // and buffer steps are counted in it.
        if (requireSectorSize && record.method->getBytesPerSector() != bytesPerSector_) continue;
        // Needed for ModeNonBypass: `best` starts as not bypassing, so a bypassing candidate
        // cannot replace it. If all eligible methods bypass, `chosen` stays -1 and the first of
        // them is returned.
        if (first < 0) first = static_cast<int>(i);
        Rank candidate{record.method->bypassesBios(), record.method->isFavoured(), record.method->getPriority(),
                       record.method->getSubPriority()};
        bool replace;
        if (mode != ModeNormal && candidate.bypasses != best.bypasses) {
            replace = mode == ModeBypass ? candidate.bypasses : !candidate.bypasses;
        } else if (candidate.favoured != best.favoured) {
            replace = candidate.favoured;
        } else {
            // The comparisons are strict, so on a full tie the method earlier in the list stays.
            replace = candidate.priority > best.priority ||
                      (candidate.priority == best.priority && candidate.subPriority > best.subPriority);
        }
        if (replace) {
            best = candidate;
            chosen = static_cast<int>(i);
        }
    }
    return chosen >= 0 ? chosen : first;
}

DiskDriveNormal::Mode DiskDriveNormal::modeFor(uint64_t block, bool bypass) const {
    // Special modes apply to blocks 0 to 62 of a drive with an overlay. transfer asks once, with
    // the first block of the request, and keeps the answer to its end.
    if (!overlayInstalled_ || block > 62) return ModeNormal;
    return (bypass || secondBypass_) ? ModeBypass : ModeNonBypass;
}

void DiskDriveNormal::recordError(AccessMethodRecord& record, const Core::ErrorPtr& error) {
    if (Core::traceMessagesWanted()) traceMessage("Disk error\n%s\n", error ? error->toString().c_str() : "");
    record.lastError = error;
    ++record.errorCount;
    // An error without a cause counts as other than medium. otherErrorCount is a part of
    // errorCount, which diagnostic relies on when it subtracts the two.
    if (!(error && error->isMediumError())) ++record.otherErrorCount;
}

// Works through the request chunk by chunk with the mode's current method. A failing chunk gets
// three attempts in total and the third failure is rethrown; chunks finished before it stay done.
void DiskDriveNormal::transfer(Kind kind, uint64_t block, uint64_t count, uint8_t* buffer, bool bypass) {
    Utilities::getKeepAliveManager().tick();
    lastTransferEnd_ = block + count;
    // Covers the other drives as well as this one, and happens even when the count is zero.
    completeAllUnsafeAsyncIos();
    Mode mode = modeFor(block, bypass);
    int m = modeMethod_[mode];
    unsigned attempts = 0;
    while (count > 0) {
        AccessMethodRecord& record = methods_[m];
        // ModeNonBypass moves one block per call. In the other modes the method's limit applies,
        // raised to 1 if it reports 0 so that the loop advances.
        uint64_t chunk = mode == ModeNonBypass ? 1 : std::min(count, std::max<uint64_t>(record.maxTransferBlocks, 1));
        chunk = std::min(chunk, count);
        try {
            if (kind == KindRead)
                record.method->read(block, chunk, buffer);
            else if (kind == KindWrite)
                record.method->write(block, chunk, buffer);
            else
                record.method->verify(block, chunk);
        } catch (const XDiskError& error) {
            Core::ErrorPtr cause = error.cause();
            recordError(record, cause);
            // The drive is reset before the next attempt and also before the error is passed on.
            reset();
            if (++attempts == 3) throw;
            // A medium error stays with the same method, as the fault is in the disk and not in
            // the access path.
            if (!(cause && cause->isMediumError())) {
                bool change;
                // A second failure of the chunk asks for another method. On the first, one other
                // error in the record is tolerated; beyond that the change comes at one error per
                // 1,000 successes: 2 errors against 2,000 successes give 1 and change, against
                // 2,001 they give 0 and stay.
                if (attempts == 2)
                    change = true;
                else if (record.otherErrorCount <= 1)
                    change = false;
                else
                    change = record.successCount == 0 || record.otherErrorCount * 1000 / record.successCount >= 1;
                if (change) {
                    // The current method is excluded from the choice; when nothing else fits, it
                    // is tried again.
                    int other = chooseMethod(mode, m, true);
                    if (other >= 0 && other != m) m = other;
                }
            }
            // Block, count and buffer have not moved, so the same place is tried again, with the
            // chunk size worked out anew for the method now in use.
            continue;
        }
        ++record.successCount;
        block += chunk;
        count -= chunk;
        // Verify passes no buffer, so there is nothing to advance.
        if (buffer) buffer += chunk * bytesPerSector_;
        // The three attempts are granted per chunk, not per request.
        attempts = 0;
    }
    // Reached when the whole request has succeeded. A method that took over becomes the mode's
    // choice and the old one is marked failed, which keeps chooseMethod from picking it again. A
    // request that throws changes neither.
    if (m != modeMethod_[mode]) {
        methods_[modeMethod_[mode]].failed = true;
        modeMethod_[mode] = m;
    }
}

void DiskDriveNormal::read(uint64_t block, uint64_t count, void* buffer, bool bypass) {
    VARNO_TRACE("DiskDriveNormal", "read");
    transfer(KindRead, block, count, static_cast<uint8_t*>(buffer), bypass);
}

void DiskDriveNormal::write(uint64_t block, uint64_t count, const void* buffer, bool bypass) {
    VARNO_TRACE("DiskDriveNormal", "write");
    // The methods take the buffer as const for writes; one loop serves every kind.
    transfer(KindWrite, block, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), bypass);
}

void DiskDriveNormal::verify(uint64_t block, uint64_t count, bool bypass) {
    VARNO_TRACE("DiskDriveNormal", "verify");
    transfer(KindVerify, block, count, nullptr, bypass);
}

uint64_t DiskDriveNormal::getBlockCount() { return blockCount_; }
uint64_t DiskDriveNormal::getBytesPerSector() { return bytesPerSector_; }
uint64_t DiskDriveNormal::getCylinders() { return cylinders_; }
uint64_t DiskDriveNormal::getHeads() { return heads_; }
uint64_t DiskDriveNormal::getSectorsPerTrack() { return sectorsPerTrack_; }
uint32_t DiskDriveNormal::isFloppy() { return isFloppy_; }
bool DiskDriveNormal::hasModelNumber() { return hasModelNumber_; }
std::string DiskDriveNormal::getModelNumber() { return modelNumber_; }
bool DiskDriveNormal::hasSerialNumber() { return hasSerialNumber_; }
std::string DiskDriveNormal::getSerialNumber() { return serialNumber_; }
bool DiskDriveNormal::hasDriveNumber() { return hasDriveNumber_; }
uint32_t DiskDriveNormal::getDriveNumber() { return driveNumber_; }
uint32_t DiskDriveNormal::getSecondaryDriveNumber() { return secondaryDriveNumber_; }

bool DiskDriveNormal::hasId(int kind) {
    // The methods are asked in list order and the first with this kind answers, whether or not it
    // serves the transfers. getAsciiId and getNumericId follow the same order, so they agree with
    // this result.
    for (AccessMethodRecord& record : methods_)
        if (record.method->hasId(kind)) return true;
    return false;
}

std::string DiskDriveNormal::getAsciiId(int kind) {
    for (AccessMethodRecord& record : methods_)
        if (record.method->hasId(kind)) return record.method->getAsciiId(kind);
    return std::string();
}

uint32_t DiskDriveNormal::getNumericId(int kind) {
    for (AccessMethodRecord& record : methods_)
        if (record.method->hasId(kind)) return record.method->getNumericId(kind);
    return 0;
}

uint64_t DiskDriveNormal::getReportedBlockCount() { return reportedBlockCount_; }

uint64_t DiskDriveNormal::getMaximumBlockCount() {
    return resizeMethod_ ? resizeMethod_->getMaximumBlockCount() : getBlockCount();
}

bool DiskDriveNormal::setBlockCount(uint64_t count, bool) {
    VARNO_TRACE("DiskDriveNormal", "setBlockCount");
    // Without a resize method, or when it refuses, nothing changes.
    if (!resizeMethod_ || !resizeMethod_->setBlockCount(count)) return false;
    // The new size is kept apart: getBlockCount still returns the count measured by the
    // constructor.
    resizeBlockCount_ = count;
    return true;
}

// In ModeNormal a request of this size fits one method call. The value can change when a transfer
// settles on another method.
uint64_t DiskDriveNormal::getPreferredBlockCount() { return methods_[modeMethod_[ModeNormal]].maxTransferBlocks; }
// A drive without a lock method has nothing to lock, so lock and unlock report success.
bool DiskDriveNormal::lock(int level) { return lockMethod_ ? lockMethod_->lock(level) : true; }
bool DiskDriveNormal::unlock(int level) { return lockMethod_ ? lockMethod_->unlock(level) : true; }

void DiskDriveNormal::reset() {
    VARNO_TRACE("DiskDriveNormal", "reset");
    if (resetMethod_) resetMethod_->reset();
}

bool DiskDriveNormal::canUseAsyncIo() {
    // The setting is looked up at each call, so a change takes effect with the next transfer.
    if (Core::ConfigurationServer::instance().getBool("DiskDrive::disableAsyncIo", false)) return false;
    return methods_[modeMethod_[ModeNormal]].supportsAsync;
}

bool DiskDriveNormal::hasUnsafeAsyncIos() { return !unsafeMethods_.empty(); }

void DiskDriveNormal::completeUnsafeAsyncIos() {
    VARNO_TRACE("DiskDriveNormal", "completeUnsafeAsyncIos");
    // Covers the methods recorded as unsafe, including one that no longer serves transfers.
    for (DiskDriveAccessPtr& method : unsafeMethods_) method->completeUnsafeAsyncIos();
}

uint64_t DiskDriveNormal::getPreferredAsyncBlockCount() { return methods_[modeMethod_[ModeNormal]].maxAsyncBlocks; }

DiskAsyncIoPtr DiskDriveNormal::startAsync(bool write, uint64_t block, uint64_t count, uint8_t* buffer, bool bypass) {
    // Blocks up to 62 go the synchronous way because an overlay may need another method there;
    // above that the mode is normal and its method can be used directly. Larger requests are not
    // split here, they go to the synchronous loop, which splits them.
    if (canUseAsyncIo() && count != 0 && count <= getPreferredAsyncBlockCount() && block > 62) {
        AccessMethodRecord& record = methods_[modeMethod_[ModeNormal]];
        try {
            Core::CountedPtr<Utilities::AsyncIo> io = write ? record.method->asyncWrite(block, count, buffer)
                                                            : record.method->asyncRead(block, count, buffer);
            if (io) {
                // Makes the next synchronous transfer, on whichever drive, finish this one first.
                if (record.asyncUnsafe) g_unsafePending = true;
                return DiskAsyncIoPtr(
                    new DiskAsyncIoNormal(this, io, block, count, buffer, write, count * bytesPerSector_));
            }
        } catch (const XDiskError&) {
            // A start that throws is not final: after the reset the request continues below as a
            // synchronous one. A null `io` gets there without a reset.
            reset();
        }
    }
    if (write)
        this->write(block, count, buffer, bypass);
    else
        read(block, count, buffer, bypass);
    // The work is done by now, so the object reports completion at once. A synchronous failure has
    // already thrown from this function and not from complete.
    return DiskAsyncIoPtr(new DiskAsyncIoNormal(this, Core::CountedPtr<Utilities::AsyncIo>(), block, count, buffer,
                                                write, count * bytesPerSector_));
}

DiskAsyncIoPtr DiskDriveNormal::asyncRead(uint64_t block, uint64_t count, void* buffer, bool bypass) {
    VARNO_TRACE("DiskDriveNormal", "asyncRead");
    return startAsync(false, block, count, static_cast<uint8_t*>(buffer), bypass);
}

DiskAsyncIoPtr DiskDriveNormal::asyncWrite(uint64_t block, uint64_t count, const void* buffer, bool bypass) {
    VARNO_TRACE("DiskDriveNormal", "asyncWrite");
    return startAsync(true, block, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), bypass);
}

bool DiskDriveNormal::isBlockCountExact() { return isBlockCountExact_; }
bool DiskDriveNormal::isRemovable() { return removable_; }

void DiskDriveNormal::diagnostic(std::ostream& out) {
    VARNO_TRACE("DiskDriveNormal", "diagnostic");
    out << "Drive";
    if (hasDriveNumber_) out << " " << driveNumber_;
    if (hasModelNumber_) out << " " << modelNumber_;
    if (hasSerialNumber_) out << " " << serialNumber_;
    out << "\n";
    for (size_t i = 0; i < methods_.size(); ++i) {
        AccessMethodRecord& record = methods_[i];
        DiskDriveAccess& method = *record.method;
        out << method.getName();
        // Without an overlay the other two modes mirror the normal one, so their marks are left
        // out.
        if (static_cast<int>(i) == modeMethod_[ModeNormal]) out << " (Active)";
        if (overlayInstalled_ && static_cast<int>(i) == modeMethod_[ModeBypass]) out << " (Bypass)";
        if (overlayInstalled_ && static_cast<int>(i) == modeMethod_[ModeNonBypass]) out << " (Non-Bypass)";
        out << "\n";
        // Size and geometry are the method's own answers and can differ from the drive's values.
        uint64_t total = method.getBlockCount(), bytes = method.getBytesPerSector();
        out << label("Total Sectors") << total << "\n";
        out << label("Bytes per Sector") << bytes << "\n";
        // Counts units of 1,048,576 bytes, rounded down: 2,097,152 sectors of 512 bytes print
        // 1024.
        out << label("MB") << total * bytes / 1048576 << "\n";
        if (method.hasGeometry()) {
            out << label("Cylinders") << method.getCylinders() << "\n";
            out << label("Heads") << method.getHeads() << "\n";
            out << label("Sectors per Track") << method.getSectorsPerTrack() << "\n";
        }
        if (record.failed) out << "Failed\n";
        out << label("Successful IO Count") << record.successCount << "\n";
        if (record.errorCount != 0) {
            // Medium errors have no counter of their own; they are what remains after the other
            // errors.
            out << label("Error Count (bad media)") << record.errorCount - record.otherErrorCount << "\n";
            out << label("Error Count (other)") << record.otherErrorCount << "\n";
            out << "Last Error\n" << (record.lastError ? record.lastError->toString() : std::string()) << "\n";
        }
        out << "\n";
    }
}

}  // namespace Disk
}  // namespace Varno
