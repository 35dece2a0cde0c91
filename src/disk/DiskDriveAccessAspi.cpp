/*
 * Reaches a SCSI disk by sending it command blocks through an AspiAdapter. The factory make probes
 * the unit in a fixed order: INQUIRY, spin-up, capacity, identity; an object is handed out only
 * after the first three succeed. The block length and command size found then shape every later
 * transfer. Reads, writes and verifies share transfer, which builds the command, retries on
 * passing conditions and throws XDiskError. Asynchronous requests go through startAsync instead,
 * which keeps at most one in flight per object. The default behaviour of AspiAdapter for adapters
 * without asynchronous calls is defined here too.
 */
#include "disk/DiskDriveAccessAspi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ConfigurationServer.h"
#include "core/TraceStack.h"
#include "disk/AspiAdapterWin32.h"
#include "disk/ErrorScsi.h"
#include "disk/XDiskError.h"

namespace Varno {
namespace Disk {

namespace {

// The short timeout serves the readiness, INQUIRY and mode commands, the long one START UNIT,
// capacity and normal transfers, which may have to wait for the medium. The third is used by
// testReadAccess alone, so that a probe gives up sooner than a real read.
const uint32_t kShortTimeout = 100;
const uint32_t kLongTimeout = 15000;
const uint32_t kTestTimeout = 500;

// Gives -1 both for a null error and for an error that is not a SCSI one. Real sense keys run from
// 0 to 15, so callers can compare with 2 or 6 without testing for success first.
int senseKeyOf(const Core::ErrorPtr& error) {
    const ErrorScsi* scsi = dynamic_cast<const ErrorScsi*>(error.get());
    return scsi ? scsi->senseKey() : -1;
}

// Fixed-width SCSI text fields may be padded with blanks or zero bytes. Anything outside
// 0x20..0x7E becomes a blank, then both ends are trimmed, so "AB", a zero byte and "C " give "AB
// C". A field of padding alone gives an empty string, which the has... methods take as absent.
std::string printable(const uint8_t* p, size_t n) {
    std::string text(reinterpret_cast<const char*>(p), n);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// SCSI fields are big-endian: value 0x1234 with bytes 2 is stored as 12 34. Higher bits that do
// not fit are dropped silently, so the caller must keep the value in range.
void putBe(uint8_t* p, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Reverse of putBe: the bytes 00 00 02 00 give 512.
uint64_t getBe(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

AspiAdapter::~AspiAdapter() {}
bool AspiAdapter::isAsynchronous() { return false; }

// Fallback that runs the command synchronously, so the work is over when this returns. An error is
// not returned directly but stored in the result object with a length of 0; success reports the
// full requested length.
Core::CountedPtr<Utilities::AsyncIo> AspiAdapter::executeAsync(uint8_t target, uint8_t lun, const uint8_t* cdb,
                                                               unsigned cdbLength, void* data, uint32_t length,
                                                               Direction direction, uint32_t timeout) {
    Core::CountedPtr<Utilities::AsyncIoComplete> io(new Utilities::AsyncIoComplete);
    Core::ErrorPtr error = execute(target, lun, cdb, cdbLength, data, length, direction, timeout);
    io->setResult(error, error ? 0 : length);
    return io;
}
// Answers "unknown" and leaves both outputs untouched, which is why the callers set them to 0
// beforehand.
bool AspiAdapter::getDiskInfo(uint8_t, uint8_t, uint8_t&, uint8_t&) { return false; }

Core::CountedPtr<DiskDriveAccessAspi> DiskDriveAccessAspi::make(AspiAdapterPtr adapter, uint8_t target, uint8_t lun,
                                                                uint32_t unitIndex, bool writeCache) {
    VARNO_TRACE("DiskDriveAccessAspi", "make");
    Core::CountedPtr<DiskDriveAccessAspi> none;
    if (!adapter || Core::ConfigurationServer::instance().getBool("DiskDriveAccessAspi::disable", false)) return none;
    Core::CountedPtr<DiskDriveAccessAspi> method(new DiskDriveAccessAspi(adapter, target, lun, unitIndex));
    uint8_t inquiry[36] = {0};
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    // INQUIRY comes first because a unit answers it even while it is not ready. The 36 bytes are
    // kept for the version checks and for identify.
    if (method->command(cdb, 6, inquiry, sizeof inquiry, AspiAdapter::DataIn, kShortTimeout)) return none;
    // The low five bits are the device type, the upper three the peripheral qualifier. Accepted
    // are direct access (0), write-once (4), optical memory (7) and simplified direct access (14);
    // a CD-ROM (5) or the "no device" answer 0x7F, which masks to 31, is refused.
    uint8_t type = inquiry[0] & 0x1F;
    if (type != 0 && type != 4 && type != 7 && type != 14) return none;
    // bringUp reports nothing, so the test after it decides whether the unit is usable. Capacity
    // is read only then, since a unit that is not ready cannot give it.
    method->bringUp();
    if (method->testUnitReady()) return none;
    if (!method->readCapacity()) return none;
    method->identify(inquiry);
    // Version 0 claims conformance to no standard, so such a unit is not sent mode commands. A
    // failure to change the cache does not make the factory fail.
    if (writeCache && (inquiry[2] & 0x07)) method->enableWriteCache();
    return method;
}

// MODE SENSE(6) of the caching page without block descriptors, then MODE SELECT(6) with the
// write cache on and the read cache not disabled. A unit that refuses keeps its setting.
void DiskDriveAccessAspi::enableWriteCache() {
    VARNO_TRACE("DiskDriveAccessAspi", "enableWriteCache");
    // Mode parameter header (6): data length, medium type, device parameter, descriptor length.
    const unsigned kHeader = 4;
    // Caching page: code (bit 7 PS), length, flags (bit 2 WCE, bit 0 RCD).
    const uint8_t kCachingPage = 0x08, kWce = 0x04, kRcd = 0x01, kPs = 0x80;
    uint8_t head[kHeader] = {0};
    const uint8_t probe[6] = {0x1A, 0x08, kCachingPage, 0, kHeader, 0};
    // The first request fetches just the header, to learn how long the whole answer is.
    if (command(probe, 6, head, kHeader, AspiAdapter::DataIn, kShortTimeout)) return;
    // The mode data length does not count its own byte: 23 in head[0] means 24 bytes in all.
    std::vector<uint8_t> data(head[0] + 1u, 0);
    const uint8_t sense[6] = {0x1A, 0x08, kCachingPage, 0, static_cast<uint8_t>(data.size()), 0};
    // The allocation length in the command is a single byte, so an answer of 256 bytes cannot be
    // asked for and ends the attempt.
    if (data.size() > 255 || command(sense, 6, data.data(), static_cast<uint32_t>(data.size()), AspiAdapter::DataIn,
                                     kShortTimeout))
        return;
    size_t page = kHeader + data[3];
    // The size tests stand before the reads of data[page], so the page code, length and flags are
    // touched only when all three lie inside the answer. Without descriptors the page starts at 4
    // and the flags are at 6.
    if (data.size() <= 14 || page + 3 > data.size() || (data[page] & 0x3F) != kCachingPage || data[page + 1] <= 9)
        return;
    uint8_t& flags = data[page + 2];
    // Flags 0x04 are already as wanted and nothing is sent. Flags 0x00, 0x01 and 0x05 all go on
    // and end up as 0x04 in these two bits.
    if ((flags & kWce) && !(flags & kRcd)) return;
    flags = static_cast<uint8_t>((flags | kWce) & ~kRcd);
    // PS is meaningful in the MODE SENSE answer only and is reserved in MODE SELECT, so it must be
    // cleared before the page goes back.
    data[page] &= static_cast<uint8_t>(~kPs);
    // The mode data length is likewise reserved in MODE SELECT; a unit may reject the list if it
    // is not 0.
    data[0] = 0;
    // 0x10 is the page format bit. The save bit (0x01) stays clear, so the unit is not asked to
    // keep the setting in its saved pages.
    const uint8_t select[6] = {0x15, 0x10, 0, 0, static_cast<uint8_t>(data.size()), 0};
    command(select, 6, data.data(), static_cast<uint32_t>(data.size()), AspiAdapter::DataOut, kShortTimeout);
}

Core::CountedPtr<DiskDriveAccessAspi> DiskDriveAccessAspi::makeBios(uint8_t unit, uint32_t unitIndex) {
    VARNO_TRACE("DiskDriveAccessAspi", "makeBios");
    if (Core::ConfigurationServer::instance().getBool("DiskDriveAccessAspi::disable", false))
        return Core::CountedPtr<DiskDriveAccessAspi>();
    for (const Core::CountedPtr<AspiAdapterWin32>& adapter : getAspiServer().getAdapters()) {
        for (uint8_t target = 0; target < adapter->getTargetCount(); ++target) {
            // Reset for each target, so that an adapter that leaves them alone cannot pass on the
            // previous target's answer.
            uint8_t flags = 0, mapped = 0;
            // The mapped number counts only with flags 1 or 2, the same rule as in identify. Only
            // LUN 0 is looked at.
            if (!adapter->getDiskInfo(target, 0, flags, mapped) || (flags != 1 && flags != 2) || mapped != unit) continue;
            Core::CountedPtr<DiskDriveAccessAspi> method = make(adapter, target, 0, unitIndex);
            // A matching target that make rejects does not end the search; the remaining targets
            // and adapters are still tried.
            if (method) return method;
        }
    }
    return Core::CountedPtr<DiskDriveAccessAspi>();
}

DiskDriveAccessAspi::DiskDriveAccessAspi(AspiAdapterPtr adapter, uint8_t target, uint8_t lun, uint32_t unitIndex)
    : adapter_(adapter), target_(target), lun_(lun), unitIndex_(unitIndex) {
    VARNO_TRACE("DiskDriveAccessAspi", "constructor");
}

DiskDriveAccessAspi::~DiskDriveAccessAspi() { VARNO_TRACE("DiskDriveAccessAspi", "destructor"); }

// Adds this unit's address to a synchronous command. A null result means success, so "if
// (command(...))" reads as "if it failed".
Core::ErrorPtr DiskDriveAccessAspi::command(const uint8_t* cdb, unsigned length, void* data, uint32_t bytes,
                                            AspiAdapter::Direction direction, uint32_t timeout) {
    return adapter_->execute(target_, lun_, cdb, length, data, bytes, direction, timeout);
}

Core::ErrorPtr DiskDriveAccessAspi::testUnitReady() {
    const uint8_t cdb[6] = {0};
    return command(cdb, 6, nullptr, 0, AspiAdapter::NoData, kShortTimeout);
}

// Takes up to three rounds. Each repeats the readiness test while it reports unit attention (6),
// then starts the unit if it is not ready (2). With the answers 6, 2, start, ready, the second
// round returns. Any other result, success included, ends it at once, and the caller has to find
// out the final state itself.
void DiskDriveAccessAspi::bringUp() {
    VARNO_TRACE("DiskDriveAccessAspi", "bringUp");
    for (int pass = 0; pass < 3; ++pass) {
        Core::ErrorPtr error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            error = testUnitReady();
            if (senseKeyOf(error) != 6) break;
        }
        if (senseKeyOf(error) != 2) return;
        // START UNIT with the start bit in byte 4. The immediate bit in byte 1 is clear, so the
        // command lasts until the unit has started, hence the long timeout.
        const uint8_t start[6] = {0x1B, 0, 0, 0, 1, 0};
        if (command(start, 6, nullptr, 0, AspiAdapter::NoData, kLongTimeout)) return;
    }
}

bool DiskDriveAccessAspi::readCapacity() {
    uint8_t answer[12] = {0};
    uint8_t cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (command(cdb, 10, answer, 8, AspiAdapter::DataIn, kLongTimeout)) return false;
    uint64_t last = getBe(answer, 4);
    blockLength_ = getBe(answer + 4, 4);
    // All ones means that the last block does not fit in 32 bits. The command is repeated in its
    // long form, whose answer holds an 8-byte block number and a 4-byte length, and from here on
    // the disk gets 16-byte commands.
    if (last == 0xFFFFFFFFu) {
        cdb[1] = 0x02;
        std::memset(answer, 0, sizeof answer);
        if (command(cdb, 10, answer, 12, AspiAdapter::DataIn, kLongTimeout)) return false;
        last = getBe(answer, 8);
        blockLength_ = getBe(answer + 8, 4);
        long_ = true;
    }
    // The unit reports the last block address, not a count: 999 means 1000 blocks. A 64-bit answer
    // of all ones wraps to 0 and is refused below, as is a zero block length, by which other
    // methods divide.
    blockCount_ = last + 1;
    return blockCount_ != 0 && blockLength_ != 0;
}

void DiskDriveAccessAspi::identify(const uint8_t* inquiry) {
    removable_ = (inquiry[1] & 0x80) != 0;
    ids_[0] = printable(inquiry + 8, 8);
    ids_[1] = printable(inquiry + 16, 16);
    ids_[2] = printable(inquiry + 32, 4);
    // The length is that of the three parts plus the two blanks between them: 4, 4 and 3
    // characters give 13. Going through printable again removes the outer blanks left by an empty
    // vendor or revision.
    model_ = printable(reinterpret_cast<const uint8_t*>((ids_[0] + " " + ids_[1] + " " + ids_[2]).c_str()),
                       ids_[0].size() + ids_[1].size() + ids_[2].size() + 2);
    if ((inquiry[2] & 0x07) && Core::ConfigurationServer::instance().getBool("DiskDriveAccessAspi::GetSerialNumber", true)) {
        uint8_t page[36] = {0};
        const uint8_t cdb[6] = {0x12, 0x01, 0x80, 0, 36, 0};
        // A unit that ignores the vital-product-data bit answers with its standard INQUIRY data.
        // Comparing with the first answer keeps that text from being taken for a serial number.
        if (!command(cdb, 6, page, sizeof page, AspiAdapter::DataIn, kShortTimeout) &&
            std::memcmp(page, inquiry, 36) != 0) {
            uint8_t head[4] = {0};
            const uint8_t first[6] = {0x12, 0x01, 0x80, 0, 4, 0};
            // The page header is read again on its own for the page length in byte 3; a length of
            // 20 leads to a final request of 24 bytes. If any step fails, ids_[3] stays empty and
            // the disk counts as having no serial number.
            if (!command(first, 6, head, 4, AspiAdapter::DataIn, kShortTimeout)) {
                std::vector<uint8_t> full(head[3] + 4u, 0);
                const uint8_t all[6] = {0x12, 0x01, 0x80, 0, static_cast<uint8_t>(full.size()), 0};
                if (!command(all, 6, full.data(), static_cast<uint32_t>(full.size()), AspiAdapter::DataIn,
                             kShortTimeout))
                    ids_[3] = printable(full.data() + 4, full.size() - 4);
            }
        }
    }
    uint8_t flags = 0, unit = 0;
    if (adapter_->getDiskInfo(target_, lun_, flags, unit) && (flags == 1 || flags == 2)) {
        mapped_ = true;
        unit_ = unit;
    }
}

// Returns the command length. The 10-byte form has the block in bytes 2..5 and the count in 7..8,
// the 16-byte form in 2..9 and 10..13. Block 0x12345 with count 8 gives 00 01 23 45 and 00 08 in
// the short form. That form holds at most 65535 blocks.
unsigned DiskDriveAccessAspi::transferCommand(uint8_t op10, uint8_t op16, uint64_t block, uint64_t count,
                                              uint8_t cdb[16]) const {
    std::memset(cdb, 0, 16);
    if (long_) {
        cdb[0] = op16;
        putBe(cdb + 2, block, 8);
        putBe(cdb + 10, count, 4);
        return 16;
    }
    cdb[0] = op10;
    putBe(cdb + 2, block, 4);
    putBe(cdb + 7, count, 2);
    return 10;
}

// Sends the request as one command without splitting it, so callers must respect
// getMaxTransferBlocks. The `line` argument serves only as the location in the exception.
void DiskDriveAccessAspi::transfer(uint8_t op10, uint8_t op16, int line, uint64_t block, uint64_t count, void* data,
                                   AspiAdapter::Direction direction, uint32_t timeout) {
    if (count == 0) return;
    uint8_t cdb[16];
    unsigned length = transferCommand(op10, op16, block, count, cdb);
    // Without a buffer, as for verify, the length must be 0 however many blocks are named.
    uint32_t bytes = data ? static_cast<uint32_t>(count * blockLength_) : 0;
    Core::ErrorPtr error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = command(cdb, length, data, bytes, direction, timeout);
        if (!error) return;
        // Not ready: bring the unit up again; unit attention: just try again.
        int key = senseKeyOf(error);
        if (key == 2)
            bringUp();
        else if (key != 6)
            break;
    }
    // Reached only with an error in hand: either one that a retry would not cure or the last of
    // three attempts.
    throw XDiskError(Core::SourceLocation{"DiskDriveAccessAspi", line}, error);
}

void DiskDriveAccessAspi::read(uint64_t block, uint64_t count, void* buffer) {
    VARNO_TRACE("DiskDriveAccessAspi", "read");
    transfer(0x28, 0x88, 387, block, count, buffer, AspiAdapter::DataIn, kLongTimeout);
}

void DiskDriveAccessAspi::write(uint64_t block, uint64_t count, const void* buffer) {
    VARNO_TRACE("DiskDriveAccessAspi", "write");
    transfer(0x2A, 0x8A, 446, block, count, const_cast<void*>(buffer), AspiAdapter::DataOut, kLongTimeout);
}

bool DiskDriveAccessAspi::supportsAsyncIo() { return adapter_->isAsynchronous(); }
// The manager writes into the caller's buffer after the call returns.
bool DiskDriveAccessAspi::isAsyncIoUnsafe() { return true; }

void DiskDriveAccessAspi::completeUnsafeAsyncIos() {
    VARNO_TRACE("DiskDriveAccessAspi", "completeUnsafeAsyncIos");
    // An unfinished transfer gets the long timeout to end and is then aborted. Its result is not
    // examined here; whoever started it holds a reference of their own.
    if (!outstanding_) return;
    if (!outstanding_->isComplete()) outstanding_->wait(kLongTimeout);
    if (!outstanding_->isComplete()) outstanding_->abort();
    outstanding_.reset();
}

Core::CountedPtr<Utilities::AsyncIo> DiskDriveAccessAspi::startAsync(uint8_t op10, uint8_t op16, uint64_t block,
                                                                      uint64_t count, void* data,
                                                                      AspiAdapter::Direction direction) {
    // One transfer at a time per unit: the previous one finishes first.
    completeUnsafeAsyncIos();
    // Null tells the caller that this request cannot run asynchronously. By then the previous
    // transfer has already been finished.
    if (count == 0 || count > getMaxAsyncBlocks()) return Core::CountedPtr<Utilities::AsyncIo>();
    uint8_t cdb[16];
    unsigned length = transferCommand(op10, op16, block, count, cdb);
    outstanding_ = adapter_->executeAsync(target_, lun_, cdb, length, data, static_cast<uint32_t>(count * blockLength_),
                                          direction, kLongTimeout);
    return outstanding_;
}

Core::CountedPtr<Utilities::AsyncIo> DiskDriveAccessAspi::asyncRead(uint64_t block, uint64_t count, void* buffer) {
    VARNO_TRACE("DiskDriveAccessAspi", "asyncRead");
    return startAsync(0x28, 0x88, block, count, buffer, AspiAdapter::DataIn);
}

Core::CountedPtr<Utilities::AsyncIo> DiskDriveAccessAspi::asyncWrite(uint64_t block, uint64_t count,
                                                                      const void* buffer) {
    VARNO_TRACE("DiskDriveAccessAspi", "asyncWrite");
    return startAsync(0x2A, 0x8A, block, count, const_cast<void*>(buffer), AspiAdapter::DataOut);
}

// VERIFY with the byte check bit clear makes the unit check its medium by itself, so no data
// crosses the bus.
void DiskDriveAccessAspi::verify(uint64_t block, uint64_t count) {
    VARNO_TRACE("DiskDriveAccessAspi", "verify");
    transfer(0x2F, 0x8F, 478, block, count, nullptr, AspiAdapter::NoData, kLongTimeout);
}

// Reads block 0 and turns the exception back into its cause, so null means readable. It goes
// through transfer and thus gets the same retries and bring-up.
Core::ErrorPtr DiskDriveAccessAspi::testReadAccess() {
    VARNO_TRACE("DiskDriveAccessAspi", "testReadAccess");
    std::vector<uint8_t> sector(blockLength_);
    try {
        transfer(0x28, 0x88, 387, 0, 1, sector.data(), AspiAdapter::DataIn, kTestTimeout);
    } catch (const XDiskError& error) {
        return error.cause();
    }
    return Core::ErrorPtr();
}

uint64_t DiskDriveAccessAspi::getBlockCount() { return blockCount_; }
uint64_t DiskDriveAccessAspi::getBytesPerSector() { return blockLength_; }
// Limits a command to 64 KiB: 128 blocks of 512 bytes or 16 of 4096.
uint64_t DiskDriveAccessAspi::getMaxTransferBlocks() { return 65536 / blockLength_; }
uint64_t DiskDriveAccessAspi::getMaxAsyncBlocks() {
    // With 16-byte commands the limit is 0, so such disks transfer synchronously.
    if (long_) return 0;
    // 65535 is the largest count that the 16-bit field of a 10-byte command can hold.
    return std::min<uint64_t>(adapter_->getMaxTransferLength() / blockLength_, 65535);
}
bool DiskDriveAccessAspi::bypassesBios() { return true; }
bool DiskDriveAccessAspi::isBiosMapped() { return true; }

void DiskDriveAccessAspi::reset() {
    VARNO_TRACE("DiskDriveAccessAspi", "reset");
    adapter_->resetDevice(target_, lun_);
}

// The four SCSI kinds are consecutive and in the order of ids_, so the difference is the index.
// The range test must come first to keep it within 0..3.
bool DiskDriveAccessAspi::hasId(int kind) {
    if (kind == IdBiosUnit) return mapped_;
    return kind >= IdScsiVendor && kind <= IdScsiSerial && !ids_[kind - IdScsiVendor].empty();
}

std::string DiskDriveAccessAspi::getAsciiId(int kind) {
    return kind >= IdScsiVendor && kind <= IdScsiSerial ? ids_[kind - IdScsiVendor] : std::string();
}

// 0 is also a valid unit number, so hasId must be asked to tell it from "not mapped".
uint32_t DiskDriveAccessAspi::getNumericId(int kind) { return kind == IdBiosUnit && mapped_ ? unit_ : 0; }
bool DiskDriveAccessAspi::hasSerialNumber() { return !ids_[3].empty(); }
std::string DiskDriveAccessAspi::getSerialNumber() { return ids_[3]; }
bool DiskDriveAccessAspi::hasModelNumber() { return !model_.empty(); }
std::string DiskDriveAccessAspi::getModelNumber() { return model_; }
bool DiskDriveAccessAspi::hasDriveNumber() { return mapped_; }
uint32_t DiskDriveAccessAspi::getDriveNumber() { return mapped_ ? unit_ : 0; }
uint32_t DiskDriveAccessAspi::getSecondaryDriveNumber() { return unitIndex_; }
int DiskDriveAccessAspi::getSubPriority() { return -5; }
int DiskDriveAccessAspi::getPriority() { return 10; }
bool DiskDriveAccessAspi::isFavoured() {
    return Core::ConfigurationServer::instance().getBool("DiskDriveAccessAspi::favour", false);
}
bool DiskDriveAccessAspi::isBlockCountExact() { return true; }
bool DiskDriveAccessAspi::isRemovable() { return removable_; }
std::string DiskDriveAccessAspi::getName() { return "ASPI"; }

}  // namespace Disk
}  // namespace Varno
