// The volume-manager database of a dynamic disk: the private header at block 6, the tables of
// contents and the records of the configuration region. All numbers on disk are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"

namespace Varno {
namespace Disk {

class DynamicDiskPrivateHeader {
public:
    // Fields of the header sector.
    static const unsigned kMagic = 0;          // 8 bytes "PRIVHEAD"
    static const unsigned kChecksum = 8;       // u32, byte sum with this field zero
    static const unsigned kDiskId = 48;        // 64 bytes, text
    static const unsigned kRequired = 271;     // u32, non-zero
    static const unsigned kDataStart = 283;    // u64 blocks
    static const unsigned kDataSize = 291;     // u64 blocks
    static const unsigned kDatabaseStart = 299;  // u64 blocks
    static const unsigned kDatabaseSize = 307;   // u64 blocks
    static const unsigned kTocCount = 315;       // u64 blocks of tables of contents to search
    static const unsigned kMinimumSize = 391;

    static bool isValid(const uint8_t* sector, size_t size);
    static uint64_t dataStart(const uint8_t* s);
    static uint64_t dataSize(const uint8_t* s);
    static uint64_t databaseStart(const uint8_t* s);
    static uint64_t databaseSize(const uint8_t* s);
    static uint64_t tocCount(const uint8_t* s);
    static std::string diskId(const uint8_t* s);
};

// The byte sum over a sector with the 4-byte field at `field` taken as zero.
uint32_t dynamicDiskChecksum(const uint8_t* sector, size_t size, unsigned field);
uint32_t readBe32(const uint8_t* p);
uint64_t readBe64(const uint8_t* p);

class DynamicDiskDatabaseEntity {
public:
    virtual ~DynamicDiskDatabaseEntity();
    // The joined record as stored, from the record header on.
    std::vector<uint8_t> record;
    uint8_t type = 0;
    uint64_t id = 0;
    std::string name;
};

class DynamicDiskComponent : public DynamicDiskDatabaseEntity {
public:
    enum Layout { LayoutStriped = 1, LayoutConcatenated = 2, LayoutRaid = 3 };
    uint64_t volumeId = 0;
    uint8_t layout = 0;
    uint64_t childCount = 0;
    uint64_t stripeBlocks = 0;  // striped and RAID layouts only
    uint64_t columns = 0;
};

class DynamicDiskPartition : public DynamicDiskDatabaseEntity {
public:
    uint64_t start = 0;          // in the data area
    uint64_t volumeOffset = 0;
    uint64_t size = 0;
    uint64_t componentId = 0;
    uint64_t diskId = 0;
    uint64_t column = 0;  // position in a striped or RAID component
};

class DynamicDiskDisk : public DynamicDiskDatabaseEntity {
public:
    std::string guid;  // as the disk's private header writes it
};
class DynamicDiskDiskGroup : public DynamicDiskDatabaseEntity {};

class DynamicDiskVolume : public DynamicDiskDatabaseEntity {
public:
    std::string kind;  // the record's volume type text
    uint64_t childCount = 0;  // components, when the record could be read that far
    uint64_t size = 0;        // blocks
    uint8_t partitionType = 0;
};

class DynamicDiskDatabase {
public:
    // Null when no valid table of contents or configuration region is found. Read errors
    // count as missing blocks.
    static Core::CountedPtr<DynamicDiskDatabase> load(BlockDevicePtr area, uint64_t tocCount);

    uint64_t tocSequence = 0;
    uint64_t configStart = 0;
    uint64_t configSize = 0;
    std::vector<Core::CountedPtr<DynamicDiskComponent>> components;
    std::vector<Core::CountedPtr<DynamicDiskPartition>> partitions;
    std::vector<Core::CountedPtr<DynamicDiskDisk>> disks;
    std::vector<Core::CountedPtr<DynamicDiskDiskGroup>> diskGroups;
    std::vector<Core::CountedPtr<DynamicDiskVolume>> volumes;

private:
    bool loadTableOfContents(BlockDevice& area, uint64_t tocCount);
    bool loadVolumeManagerDatabase(BlockDevicePtr area);
    // `count` records of `recordSize` bytes from byte `firstOffset` of the region.
    void loadRecords(BlockDevice& config, uint32_t recordSize, uint64_t firstOffset, uint64_t count);
    void addEntity(const std::vector<uint8_t>& joined);
};

typedef Core::CountedPtr<DynamicDiskDatabase> DynamicDiskDatabasePtr;

}  // namespace Disk
}  // namespace Varno
