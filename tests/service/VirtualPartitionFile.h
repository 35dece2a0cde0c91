// A virtual partition file on the emulated C: for the construction tests: 20 cylinders of 16 heads
// and 63 sectors, starting 8 sectors into the file, as modifyMBR would have left the state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "integration/fat_tools.h"
#include "service/ProcessState.h"

namespace Varno {
namespace ServiceTest {

constexpr uint64_t kPartitionOffset = 8 * 512;
constexpr uint64_t kPartitionSectors = 16 * 63 * 20;

// Writes the zero-filled file at `path` and the process state that describes its partition.
inline void makeVirtualPartitionFile(const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary) << std::string(kPartitionOffset + kPartitionSectors * 512, '\0');
    Service::VirtualPartitionState& state = Service::virtualPartitionState();
    state.bytesPerSector = 512;
    state.sectorsPerTrack = 63;
    state.heads = 16;
    state.partitionStartSector = 1008;
    state.partitionEndSector = 1008 + kPartitionSectors;
    state.fileOffset = kPartitionOffset;
}

// The partition inside `path` as an mtools image argument.
inline std::string partitionInFile(const std::filesystem::path& path) {
    return FatTools::quote(path.string() + "@@" + std::to_string(kPartitionOffset));
}

// fsck.fat reads whole images only: its verdict on the partition's bytes copied out of `path`.
inline std::string fsckPartitionInFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path copy = path.string() + ".partition";
    std::ofstream(copy, std::ios::binary) << all.substr(kPartitionOffset);
    return FatTools::fsckComplaints(copy.string());
}

}  // namespace ServiceTest
}  // namespace Varno
