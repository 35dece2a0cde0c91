// The older content of the virtual partition: DOS, the network driver and the imaging tools taken
// from the template tree beside the host program instead of from a boot configuration.
#pragma once

#include <string>

#include "filesystem/DirectoryEntry.h"
#include "filesystem/FileBasedFilesystem.h"

namespace Varno {
namespace Service {

// The volume label that marks a virtual partition (its partition-table entry is found by it).
extern const char* const kVirtualPartitionLabel;

// Labels the filled virtual partition and writes it out: 0, or 38 with the label as last-error text.
int finishVirtualPartition(const Filesystem::FileBasedFilesystemPtr& filesystem);

// Fills `root` from the incoming template and DOS directories and the executable directory, then
// adds `registryUpdateFile` as VRREGUPD.REG and `mbrFile` as MBR.BIN. Stops at the first failure
// and returns its result code.
int createVirtualPartitionFromTemplate(const Filesystem::DirectoryEntryPtr& root, const std::string& registryUpdateFile,
                                       const std::string& mbrFile);

}  // namespace Service
}  // namespace Varno
