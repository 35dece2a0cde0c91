// The emulated PC behind the Win32 subset on the Linux host: what the machine file describes,
// and the hooks that let tests make chosen calls fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Varno {
namespace Emulation {

// Replaces the emulated PC by the one a machine file describes. Relative paths inside it are
// taken from the machine file's directory. On failure the PC is unchanged and `error` says why.
bool loadMachine(const std::string& path, std::string* error);
// The same from text; `baseDirectory` stands in for the machine file's directory.
bool loadMachineText(const std::string& text, const std::string& baseDirectory, std::string* error);
// Back to the default host: Windows XP, drive Z: is "/", no disks, empty registry.
void resetMachine();
// Replaces the registry by the keys of a .reg text ("REGEDIT4" or version 5.00 format).
bool loadRegistryText(const std::string& text, std::string* error);

// Fault injection: the `nth` call (1 = the next one) of the named Win32 function fails with
// `error` (GetLastError). A `filter` narrows which calls count: for DeviceIoControl the control
// code in hex ("0x00070000"), for file calls a substring of the path; empty counts every call.
// The FAT drive's own sector writes and device syncs count as "FatDriveWrite" and
// "FatDriveSync", filtered by the disk image's path; the door's copies between two host files
// as "CopyFileRange", filtered by "SOURCE|TARGET" (the paths as opened).
void failCall(const std::string& function, unsigned nth, uint32_t error, const std::string& filter = "");
void clearFaults();
// Counting without failing: the calls of `function` that the same filter would count, from now
// until clearFaults (which also ends the counting).
void countCalls(const std::string& function, const std::string& filter = "");
uint64_t countedCalls(const std::string& function, const std::string& filter = "");

// Why the machine named by VARNO_MACHINE could not be loaded at first use, or "". Such a PC has
// no drives and an empty registry, so nothing reaches host paths the user did not mean.
const std::string& machineError();

// While held, overlapped transfers stay incomplete (ERROR_IO_INCOMPLETE, timed waits time out)
// until released, or until someone waits for them without a time-out.
void holdOverlapped(bool hold);
void releaseOverlapped();

// While held, the ASPI manager's SCSI and device-reset requests return pending and stay so until
// released, until waits on their event have lasted `milliseconds` in all (0xFFFFFFFF: never), or
// until someone waits for them without a time-out; then their event is set or their post routine
// called. An abort request ends a held request with status aborted (02h), or, when the requests
// are not `abortable`, fails with status 03h and leaves it running.
void holdAspiRequests(bool hold, uint32_t milliseconds = 0xFFFFFFFFu, bool abortable = true);
void releaseAspiRequests();
size_t heldAspiRequestCount();

// Overrides the free physical memory that GlobalMemoryStatus(Ex) report (0: the host's figure).
void setFreePhysicalMemory(uint64_t bytes);

}  // namespace Emulation
}  // namespace Varno
