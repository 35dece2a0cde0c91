// The step of makeVirtualPartition that fills the virtual partition file from a DOS boot
// configuration file. Runs in a call frame of its own.
#pragma once

#include <string>

#include "filesystem/DirectoryEntry.h"

namespace Varno {
namespace Service {

// The host path of the saved sector 0: the system's temporary directory followed by "MBR.BIN".
std::string savedMbrPath();

// MBR.BIN in the partition's root, read back, holds exactly the 512 bytes of `hostFile`: 0, or
// 13 when the host copy cannot be read as one sector, 17 when the partition's copy differs.
int checkSavedSector(const Filesystem::DirectoryEntryPtr& root, const std::string& hostFile);

// Formats the virtual partition inside its file, writes the configuration's files, MBR.BIN from
// the temporary directory and the label. A result code; a caught failure is 12.
int constructVirtualPartitionFromFile(const std::string& configurationFile);

}  // namespace Service
}  // namespace Varno
