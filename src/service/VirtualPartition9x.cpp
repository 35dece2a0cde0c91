/*
 * Creates, defragments and locates the virtual partition file on Windows 9x. The constructor first
 * asks the disk compression software which drive really holds the file and rewrites the path, so
 * the later methods work on that drive. Create gives the file its size, Defragment makes it one
 * run and records its sectors, and the getters return that record. Locate asks the defragger again
 * and leaves the record alone.
 */
#include "service/VirtualPartition9x.h"

#include <cctype>
#include <iostream>

#include "core/TraceStack.h"
#include "core/XFilesystemDefraggerError.h"
#include "filesystem/FatFilesystemDefragger9x.h"
#include "platform/RealModeRegisters.h"
#include "platform/Win32File.h"

namespace {

const uint16_t kCompressionSignature = 0x444D;
// One wait lasts a second, so a single Defragment call spends at most about a minute sleeping.
const unsigned kMaxRemountWaits = 60;

typedef Varno::Filesystem::FatFilesystemDefragger9x Defragger;

// Multiplex interrupt 2Fh function 4A11h, subfunction in BX.
bool compressionQuery(uint16_t subfunction, uint8_t drive, Varno::Hal::RealModeRegisters& r) {
    r.setAx(0x4A11);
    r.setBx(subfunction);
    r.setDl(drive);
    try {
        // An exception and a false return both end up as false, so the constructor can report
        // either as its own exception type.
        return r.interrupt(0x2F);
    } catch (const Varno::Core::GeneralException&) {
        return false;
    }
}

}  // namespace

VirtualPartition9x::VirtualPartition9x(const std::string& path) : VirtualPartition(path) {
    VARNO_TRACE("VirtualPartition9x", "constructor");
    Varno::Hal::RealModeRegisters r;
    // Only a failed interrupt call throws. A call that succeeds without the expected answer in AX
    // and BX means no compression software, and the path is then used as given.
    if (!compressionQuery(0, 0, r)) throw XVirtualPartition9xException({"VirtualPartition9x", 100}, path, 0);
    compressionInstalled_ = r.ax() == 0 && r.bx() == kCompressionSignature;
    if (!compressionInstalled_ || path_.empty()) return;
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char above 7Fh may have.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path_[0])));
    Varno::Hal::RealModeRegisters map;
    // The query counts drives from 0, so A is 0 and C is 2. The Defragger below counts from 1.
    if (letter < 'A' || letter > 'Z' || !compressionQuery(1, static_cast<uint8_t>(letter - 'A'), map) || map.ax() != 0)
        throw XVirtualPartition9xException({"VirtualPartition9x", 117}, path, 2);
    // Bit 7 of BL marks a compressed drive and the low seven bits give the host drive. With BL =
    // 83h, compressed_ is set and 3 gives 'D', so "C:\VP.BIN" becomes "D:\VP.BIN". root_ was built
    // from the old letter and must follow.
    compressed_ = (map.bl() & 0x80) != 0;
    path_[0] = static_cast<char>('A' + (map.bl() & 0x7F));
    root_[0] = path_[0];
}

VirtualPartition9x::~VirtualPartition9x() { VARNO_TRACE("VirtualPartition9x", "destructor"); }

bool VirtualPartition9x::Create(unsigned sizeMegabytes) {
    VARNO_TRACE("VirtualPartition9x", "Create");
    typedef Varno::Win32::Win32File File;
    // An existing file is reused and a new one is made only if that open fails. Share mode 0 makes
    // the open fail while anyone else has the file open.
    Varno::Core::CountedPtr<File> file =
        File::attemptOpen(path_, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) file = File::attemptOpen(path_, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) return false;
    // The product is taken in 64 bits: 4096 megabytes would already wrap to 0 in 32.
    if (file->seekNoThrow(static_cast<int64_t>(uint64_t(sizeMegabytes) * 1048576), FILE_BEGIN, nullptr)) return false;
    // The file ends at the current position, so a longer existing file is cut and a shorter one
    // extended. The added bytes are not initialised.
    return SetEndOfFile(file->getHandle()) != 0;
}

bool VirtualPartition9x::Defragment() {
    VARNO_TRACE("VirtualPartition9x", "Defragment");
    traceMessage("defragging %s", path_.c_str());
    try {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path_.empty() ? 0 : path_[0])));
        if (letter < 'A' || letter > 'Z') return false;
        // 'A' is 65, so C: gives 3.
        Defragger defragger(static_cast<uint32_t>(letter - 64));
        size_t slash = path_.find_first_of("\\/");
        if (slash == std::string::npos) {
            traceMessage("Can't find a forward or back slash in the fileName string\n");
            return false;
        }
        // The defragger takes the name relative to the volume, without drive and first slash:
        // "C:\VP.BIN" becomes "VP.BIN".
        const std::string name = path_.substr(slash + 1);
        traceMessage("Have filename:%s\n", name.c_str());
        // Declared outside the loop, so the limit covers all retries together and does not start
        // afresh after each remount.
        unsigned waits = 0;
        for (;;) {
            traceMessage("Calling defragfile...\n");
            int err = defragger.defragFile(name, 0);
            traceMessage("Done\n");
            switch (err) {
            case Defragger::ok:
                // The sectors are recorded only on success; a failed run leaves the earlier values
                // in place.
                startSector_ = static_cast<unsigned>(defragger.getStartSector());
                endSector_ = static_cast<unsigned>(defragger.getEndSector());
                traceMessage("Quitting Defragment()\n");
                return true;
            case Defragger::fileNotFound:
                traceMessage("Error DFG_ERROR_FILE_NOT_FOUND");
                return false;
            case Defragger::noUnlock:
                traceMessage("Error DFG_ERROR_NO_UNLOCK");
                return false;
            case Defragger::diskError:
                traceMessage("Error DFG_ERROR_DISK");
                return false;
            case Defragger::empty:
                traceMessage("Error DFG_ERROR_EMPTY");
                return false;
            case Defragger::noRoom:
                traceMessage("Error DFG_ERROR_NO_ROOM");
                return false;
            default:
                traceMessage("err = %d", err);
                // Someone else is using the volume: give them time, then look at it afresh.
                for (;;) {
                    if (waits >= kMaxRemountWaits) return false;
                    ++waits;
                    Sleep(1000);
                    // defragFile is tried again only after a successful remount. A failed one
                    // costs another wait from the same budget.
                    if (defragger.remount() == Defragger::ok) break;
                }
            }
        }
    } catch (const Varno::Core::XFilesystemDefraggerMountError&) {
        return false;
    } catch (const Varno::Core::XRuntimeGeneric& error) {
        error.print(std::cout);
        return false;
    }
}

bool VirtualPartition9x::Locate(unsigned& startSector) {
    VARNO_TRACE("VirtualPartition9x", "Locate");
    // The defragger walks the file's FAT chain under the volume lock; a file in one run is left
    // where it is, so only its place is read.
    try {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path_.empty() ? 0 : path_[0])));
        const size_t slash = path_.find_first_of("\\/");
        if (letter < 'A' || letter > 'Z' || slash == std::string::npos) return false;
        Defragger defragger(static_cast<uint32_t>(letter - 64));
        // Unlike Defragment this makes a single attempt, so a busy volume gives false at once.
        if (defragger.defragFile(path_.substr(slash + 1), 0) != Defragger::ok) return false;
        // Checked before narrowing, since a larger sector number would be cut to a wrong but
        // plausible one. startSector is left unchanged on failure.
        if (defragger.getStartSector() > 0xFFFFFFFFu) return false;
        startSector = static_cast<unsigned>(defragger.getStartSector());
        return true;
    } catch (const Varno::Core::GeneralException&) {
        return false;
    }
}

// Zero until Defragment has succeeded; Locate does not update it.
unsigned VirtualPartition9x::GetStartSector() {
    VARNO_TRACE("VirtualPartition9x", "GetStartSector");
    return startSector_;
}

unsigned VirtualPartition9x::GetEndSector() {
    VARNO_TRACE("VirtualPartition9x", "GetEndSector");
    return endSector_;
}
