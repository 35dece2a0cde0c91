// Reads the DOS environment's logs back out of the virtual partition file: finds the FAT
// partition inside the file, copies the listed files to a scratch directory on the host, and
// appends them with the run's execution state to a host log file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Varno {
namespace Service {

// Fills `buffer` with up to `count` bytes; fewer only at the end of the data.
typedef std::function<size_t(uint8_t* buffer, size_t count)> ByteReader;

// The first byte position, at a non-zero byte, where 512 bytes pass the FAT boot sector check;
// its bytes go to `sector`. False when no position passes.
bool scanForFatBootSector(const ByteReader& read, uint64_t& offset, uint8_t sector[512]);

// The same over a host file; false also when it cannot be opened or read.
bool findPartitionInFile(const std::string& path, uint64_t& offset, uint8_t sector[512]);

// A partition path that stays below the directory it is taken relative to: no drive, no root,
// no empty, "." or ".." pieces.
bool isContainedPartitionPath(const std::string& name);

// The fixed log files, then the contained names of the ";"-separated `additional` list.
std::vector<std::string> buildExtractionList(const std::string& additional);

// The fixed list with the names the registry adds for the current user or the machine.
std::vector<std::string> extractionList();

// The all-users application data folder followed by "\Brelco\Varno\VarnoStartTemp\".
std::string extractionDirectory();

// Everything after the boot path: appends to `destination` what the partition inside
// `partitionFile` holds. 0 also when no partition is found or it cannot be mounted.
int extractLogFiles(const std::string& partitionFile, const std::string& destination);

}  // namespace Service
}  // namespace Varno
