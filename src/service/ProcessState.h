// What one export leaves for the next in the same process: the last-error text, the prompt text
// and the virtual-partition values. Plain process-wide values; the exports run one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace Varno {
namespace Service {

// The text of the last failure: assigned at the failure points, never appended to or cleared.
const std::string& lastErrorText();
void setLastErrorText(const std::string& text);

// The DOS prompt that constructVirtualPartition1 asked for ("" for the default prompt).
const std::string& promptText();
void setPromptText(const std::string& text);

// Values carried from one step of the preparation to the next (all zero at load).
struct VirtualPartitionState {
    // Geometry of the boot disk (defragDefaultVirtualPartition).
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCylinder = 0;
    // First sector of the partition file relative to the boot volume, as the volume numbers its
    // files (defragDefaultVirtualPartition). modifyMBR only reads it, so a repeated call gives
    // the same entry.
    uint32_t fileStartSector = 0;
    // Requested size in megabytes, rounded up to whole cylinders.
    uint32_t requestedSizeMegabytes = 0;
    // Absolute, cylinder-aligned first sector of the partition and the sector after it (modifyMBR).
    uint32_t partitionStartSector = 0;
    uint32_t partitionEndSector = 0;
    // Byte offset of the partition's first sector inside the partition file (modifyMBR).
    uint32_t fileOffset = 0;
    // Partition-table entry 0..3 that findFreeSlot chose, or noSlot.
    uint32_t slot = 0;
};

constexpr uint32_t noSlot = 0xFFFFFFFFu;  // -1: no free entry

VirtualPartitionState& virtualPartitionState();

// Test hook: everything back to its value at load.
void resetProcessState();

}  // namespace Service
}  // namespace Varno
