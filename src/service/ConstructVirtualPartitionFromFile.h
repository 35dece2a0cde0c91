// The step of makeVirtualPartition that fills the virtual partition file from a DOS boot
// configuration file. Runs in a call frame of its own.
#pragma once

#include <string>

namespace Varno {
namespace Service {

// The host path of the saved sector 0: the system's temporary directory followed by "MBR.BIN".
std::string savedMbrPath();

// Formats the virtual partition inside its file, writes the configuration's files, MBR.BIN from
// the temporary directory and the label. A result code; a caught failure is 12.
int constructVirtualPartitionFromFile(const std::string& configurationFile);

}  // namespace Service
}  // namespace Varno
