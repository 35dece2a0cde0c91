// Builds the FAT filesystem the DOS environment boots from, inside a host file (the virtual
// partition file or a floppy image), and fills it. Every operation returns a result code
// (Service::Result) and sets the last-error text where it fails; filesystem exceptions pass on
// to the export's call frame.
#pragma once

#include <cstdint>
#include <string>

#include "filesystem/DirectoryEntry.h"
#include "filesystem/FileBasedFilesystem.h"

namespace Varno {

class DosBootConfiguration;

namespace Service {

// Formats the file at `partitionFile` (FAT12 floppy layout when `floppy`, else FAT16 for the
// virtual partition described by the process state, starting `fileOffset` bytes into the file)
// with the boot code of `bootSectorFile` when that file exists, and mounts it writable.
int createAndMountFileSystem(const std::string& partitionFile, Filesystem::FileBasedFilesystemPtr& filesystem,
                             uint64_t fileOffset, const std::string& bootSectorFile, bool floppy);

// Copies and writes every file the configuration lists, then AUTOEXEC.BAT and CONFIG.SYS.
int writeConfigurationToPartition(const DosBootConfiguration& configuration,
                                  const Filesystem::DirectoryEntryPtr& root);

// Copies a host file into `directory` as `name`, replacing a file of that name.
int copyHostFileToPartition(const Filesystem::DirectoryEntryPtr& directory, const std::string& hostFile,
                            const std::string& name);
// The same with the host path and the name in UTF-16, for names beyond the ANSI code page.
int copyHostFileToPartition(const Filesystem::DirectoryEntryPtr& directory, const WString& hostFile,
                            const WString& name);

// Writes `text` with CR LF line ends as `name`; with `append`, after an existing file's content.
int writeTextFileToPartition(const Filesystem::DirectoryEntryPtr& directory, const std::string& text,
                             const std::string& name, bool append);

int createPartitionDirectory(const Filesystem::DirectoryEntryPtr& directory, const std::string& name);

// The subdirectory `name` of `directory`; fails when it is missing or not a directory.
int openPartitionDirectory(const Filesystem::DirectoryEntryPtr& directory, const std::string& name,
                           Filesystem::DirectoryEntryPtr& entry);

// Walks the partition path `path` ("\A\B\FILE") from `root`, creating missing directories;
// leaves the directory in `parent` and the last component in `path`.
int getFilesParentDir(const Filesystem::DirectoryEntryPtr& root, std::string& path,
                      Filesystem::DirectoryEntryPtr& parent);

// Every line feed not preceded by a carriage return becomes CR LF.
std::string withCrLfLineEnds(const std::string& text);

}  // namespace Service
}  // namespace Varno
