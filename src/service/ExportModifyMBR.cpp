// modifyMBR: enters the virtual partition file's sectors, cylinder-aligned, into the chosen slot,
// saves that sector and puts our boot program in front of the table.
#include <cstring>
#include <string>
#include <vector>

#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "core/TraceStack.h"
#include "filesystem/FatBpb.h"
#include "platform/Win32File.h"
#include "service/BootDriveSector.h"
#include "service/BootPath.h"
#include "service/CallFrame.h"
#include "service/MbrBootProgram.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "service/VirtualPartitionPlacement.h"
#include "varnovp.h"

namespace {

using Varno::Disk::BiosBootRecord;
using Varno::Disk::BiosChs;

const uint64_t kMegabyte = 1048576;
const DWORD kZeroBlock = 1024;
const uint64_t kLastChsCylinder = 1023;
const uint8_t kTypeFat16 = 0x04;
const uint8_t kTypeFat16Lba = 0x0E;
const uint64_t kLimit32 = 0xFFFFFFFFu;

[[noreturn]] void refuse(const std::string& why) {
    throw Varno::Core::XRuntimeGeneric(VARNO_HERE, Varno::Core::ErrorPtr(new Varno::Core::ErrorString(why)));
}

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Zeros from the file's start through the block where the partition begins: the logs are later
// found by the first boot sector in the file, so nothing in front of the partition may look like
// one. A write that fails leaves an old boot sector there, so it is a failure of the call.
void zeroPartitionFileStart(const std::string& path, uint32_t fileOffset) {
    Varno::Core::CountedPtr<Varno::Win32::Win32File> file = Varno::Win32::Win32File::attemptOpen(
        path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) refuse("The start of " + path + " cannot be opened to be cleared");
    const std::vector<uint8_t> zeros(kZeroBlock, 0);
    for (uint32_t block = 0; block < fileOffset / kZeroBlock + 1; ++block) {
        DWORD done = 0;
        if (file->writeNoThrow(kZeroBlock, zeros.data(), &done) || done != kZeroBlock)
            refuse("The start of " + path + " cannot be cleared");
    }
}

// The sector with the new entry, for the DOS side to restore from: a copy that cannot be written
// is a failure before anything else changes.
void saveSector(const char* path, const unsigned char* sector) {
    if (!path) return;
    Varno::Core::CountedPtr<Varno::Win32::Win32File> file = Varno::Win32::Win32File::attemptOpen(
        std::string(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    if (!file || file->writeNoThrow(Varno::Service::BootSector::kSize, sector, &done) ||
        done != Varno::Service::BootSector::kSize || !FlushFileBuffers(file->getHandle()))
        refuse(std::string("The copy of sector 0 cannot be written to ") + path);
}

BiosChs chsOf(uint64_t block, uint64_t heads, uint64_t sectorsPerTrack) {
    BiosChs chs;
    chs.sector = static_cast<int64_t>(block % sectorsPerTrack);  // counted from 0 here
    chs.head = static_cast<int64_t>(block / sectorsPerTrack % heads);
    chs.cylinder = static_cast<int64_t>(block / sectorsPerTrack / heads);
    return chs;
}

void replaceBootProgram(unsigned char* mbr) {
    using namespace Varno::Service::BootSector;
    unsigned char kept[4], signature[4];
    std::memcpy(kept, mbr + kKeptBytes, sizeof kept);
    std::memcpy(signature, mbr + kDiskSignature, sizeof signature);
    std::memcpy(mbr, mbrBootProgram, kProgramSize);
    std::memcpy(mbr + kKeptBytes, kept, sizeof kept);
    std::memcpy(mbr + kDiskSignature, signature, sizeof signature);
}

}  // namespace

int modifyMBR(unsigned char* mbr, const char* savedMbrFile) {
    using namespace Varno::Service;
    return runExport(FrameKind::sharedReporter, Result::lowLevelAbortReported, [&]() -> int {
        traceMessage("in modifyMBR");
        requireBuffer(mbr, "sector 0");
        Varno::Disk::DiskDrivePtr drive;
        if (int code = getBootSectorDrive(drive)) return code;
        BiosBootRecord record(mbr, BootSector::kSize, true);

        VirtualPartitionState& state = virtualPartitionState();
        const uint64_t cylinder = state.sectorsPerCylinder, bytesPerSector = state.bytesPerSector;
        if (cylinder == 0 || bytesPerSector == 0)
            refuse("The boot disk's geometry is not known: the partition file was not prepared");
        if (state.slot >= record.getEntryCount()) refuse("No partition-table slot was chosen");
        const uint64_t heads = drive->getHeads(), sectorsPerTrack = drive->getSectorsPerTrack();
        if (heads == 0 || sectorsPerTrack == 0) refuse("The boot disk reports no geometry");
        uint64_t volumeStart = 0;
        if (int code = bootVolumeFileOrigin(drive, volumeStart)) return code;

        const uint64_t fileStart = volumeStart + state.fileStartSector;
        const uint64_t fileEnd = state.requestedSizeMegabytes * kMegabyte / bytesPerSector + fileStart;
        const uint64_t start = roundUp(fileStart, cylinder);
        uint64_t end = roundUp(fileEnd, cylinder);
        if (end == start) end = start + cylinder;
        const uint64_t fileOffset = (start - fileStart) * bytesPerSector;
        // A partition table counts sectors in 32 bits: past that the entry would name other sectors.
        if (end > kLimit32 || fileOffset > kLimit32)
            refuse("The virtual partition lies beyond the reach of a partition table");
        state.partitionStartSector = static_cast<uint32_t>(start);
        state.partitionEndSector = static_cast<uint32_t>(end);
        state.fileOffset = static_cast<uint32_t>(fileOffset);

        std::string partitionFile;
        if (int code = getVirtualPartitionPath(partitionFile)) return code;
        zeroPartitionFileStart(partitionFile, state.fileOffset);

        traceMessage("startSector = %lu endSector = %lu", static_cast<unsigned long>(fileStart),
                     static_cast<unsigned long>(fileEnd));
        traceMessage("kalvxStartSector = %lu kalvxEndSector = %lu", static_cast<unsigned long>(start),
                     static_cast<unsigned long>(end));
        traceMessage("Setting VP to boot");

        BiosChs first = chsOf(start, heads, sectorsPerTrack);
        BiosChs last = chsOf(end - 1, heads, sectorsPerTrack);
        // Kept as written: only the first cylinder decides. A partition that starts below cylinder
        // 1024 and ends past it stays type 04h, its last cylinder stored in the field's ten bits.
        uint8_t type = kTypeFat16;
        if (static_cast<uint64_t>(first.cylinder) > kLastChsCylinder) {
            first.cylinder = last.cylinder = static_cast<int64_t>(kLastChsCylinder);
            type = kTypeFat16Lba;
        }
        record.setEntry(state.slot, 0, type, static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), first,
                        last);
        unsigned char sector[BootSector::kSize];
        std::memcpy(sector, mbr, BootSector::kSize);
        std::memcpy(sector + BiosBootRecord::kEntries, record.data() + BiosBootRecord::kEntries,
                    BiosBootRecord::kEntrySize * BiosBootRecord::kEntryCount);

        saveSector(savedMbrFile, sector);
        replaceBootProgram(sector);
        std::memcpy(mbr, sector, BootSector::kSize);
        traceMessage("Done");
        return Result::success;
    });
}
